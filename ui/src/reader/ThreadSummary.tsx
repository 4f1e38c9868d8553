// The reader's thread summary: made by the AI on request for the message
// shown. The answer is model output: it is shown as plain text only, so
// nothing in it can load, link or run.
import { useRef, useState } from "react";
import { errorTextFor, invokeCommand } from "../commands";
import { Button } from "../components/Button";
import { useStaleGuard } from "../ai/text/useStaleGuard";
import { useLocale } from "../i18n/LocaleProvider";
import styles from "./ThreadSummary.module.css";

export interface ThreadSummaryProps {
  messageId: string;
  enabled?: boolean;
}

interface Summary {
  text: string;
  messageCount: number;
}

function asSummary(data: unknown): Summary {
  const d = (data ?? {}) as { text?: unknown; messageCount?: unknown };
  return {
    text: typeof d.text === "string" ? d.text : "",
    messageCount: typeof d.messageCount === "number" && Number.isFinite(d.messageCount) ? d.messageCount : 0,
  };
}

export function ThreadSummary({ messageId, enabled = true }: ThreadSummaryProps) {
  const { locale, t } = useLocale();
  const [busy, setBusyState] = useState(false);
  const busyRef = useRef(false);
  const [error, setError] = useState<string | null>(null);
  const [summary, setSummary] = useState<Summary | null>(null);

  const setBusy = (value: boolean) => {
    busyRef.current = value;
    setBusyState(value);
  };

  // Another message or another vendor identity drops what runs and what was shown.
  const guard = useStaleGuard(messageId, () => {
    setBusy(false);
    setError(null);
    setSummary(null);
  });

  const run = async () => {
    if (busyRef.current) return;
    const still = guard();
    setBusy(true);
    setError(null);
    const answer = await invokeCommand<unknown>("ai_thread_summary", { messageId });
    if (!still()) return;
    setBusy(false);
    if (answer.ok) setSummary(asSummary(answer.data));
    else setError(errorTextFor(answer.error, locale));
  };

  if (!enabled) return null;
  return (
    <div className={styles.wrap} data-testid="thread-summary">
      <Button size="sm" data-testid="thread-summary-run" disabled={busy} onClick={() => void run()}>
        {busy ? t("ai.threadSummary.busy") : t("ai.threadSummary.action")}
      </Button>
      {error !== null && (
        <span className={styles.err} role="alert" data-testid="thread-summary-error">
          {error}
        </span>
      )}
      {summary && (
        <div className={styles.card} data-testid="thread-summary-card">
          <span className={styles.meta} data-testid="thread-summary-meta">
            {t("ai.threadSummary.meta", { count: summary.messageCount })}
          </span>
          <pre className={styles.text} data-testid="thread-summary-text">
            {summary.text}
          </pre>
        </div>
      )}
    </div>
  );
}
