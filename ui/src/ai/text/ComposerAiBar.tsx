// The composer's AI buttons: rewrite, shorten, polish or translate the body
// or its selected part, and show the answer beside the text it was given
// before anything is replaced. Without a selection the user's own text is
// worked on and the quoted earlier message below it is kept as it is. The
// answer is model output, so it is shown and handed on as plain text only.
import { useRef, useState, type MouseEvent } from "react";
import { invokeCommand } from "../../commands";
import { quoteStart } from "../../compose/quote";
import { Button } from "../../components/Button";
import { Modal } from "../../components/Modal";
import { useLocale } from "../../i18n/LocaleProvider";
import styles from "./ComposerAiBar.module.css";
import { readGlossary } from "./glossary";
import { aiTextOps, type AiTextOp, type TextScope } from "./textScope";
import { useStaleGuard } from "./useStaleGuard";
import { useTranslationPreference } from "./useTranslationPreference";

export interface ComposerAiBarProps {
  /** The body as plain text. */
  text: string;
  /** Given the new body text. */
  onApply: (text: string) => void;
  enabled?: boolean;
  scope?: TextScope | null;
}

interface Range {
  start: number;
  end: number;
}

interface Result {
  op: AiTextOp;
  before: string;
  after: string;
}

// The user's own text when the body quotes an earlier message: from the
// start to the last character before the quote's head; none otherwise.
function ownText(text: string): Range | null {
  const quote = quoteStart(text);
  if (quote === null) return null;
  return { start: 0, end: text.slice(0, quote).trimEnd().length };
}

export function ComposerAiBar({ text, onApply, enabled = true, scope }: ComposerAiBarProps) {
  const { locale, t } = useLocale();
  const root = useRef<HTMLDivElement>(null);
  const [running, setRunningState] = useState(false);
  const runningRef = useRef(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<Result | null>(null);
  const recorded = useRef<Range | null>(null);
  const shown = enabled && !!scope;
  const { preference } = useTranslationPreference(shown);
  const translateOn = preference.enabled && preference.online;

  const setRunning = (value: boolean) => {
    runningRef.current = value;
    setRunningState(value);
  };

  // Typing in the body, another scope or another identity drops what runs.
  const textCheck = useStaleGuard(`${text}\u0000${JSON.stringify(scope ?? null)}`, () => {
    setRunning(false);
    setError(null);
    setResult(null);
    recorded.current = null;
  });
  const translateCheck = useStaleGuard(translateOn, () => {
    setResult((shownResult) => (shownResult?.op === "translate" ? null : shownResult));
  });

  // The plain body field of this composer; rich mode has none, and then the whole body counts.
  const currentSelection = (): Range | null => {
    const composer = root.current?.closest('[data-testid="composer"]');
    const field = composer?.querySelector("textarea");
    if (!field) return null;
    const { selectionStart: start, selectionEnd: end } = field;
    return start !== null && end !== null && start !== end ? { start: Math.min(start, end), end: Math.max(start, end) } : null;
  };

  const run = async (op: AiTextOp) => {
    if (runningRef.current || !scope) return;
    const range = recorded.current ?? currentSelection() ?? ownText(text);
    const source = range ? text.slice(range.start, range.end) : text;
    if (source.trim() === "") {
      setError(t("ai.bar.emptyText"));
      return;
    }
    const stillText = textCheck();
    const stillTranslate = translateCheck();
    setRunning(true);
    setError(null);
    const glossary = await readGlossary();
    const answer = await invokeCommand<{ text?: unknown }>("ai_text_transform", {
      scope,
      req: { op, text: source, targetLang: op === "translate" ? locale : null, glossary },
    });
    if (!stillText()) return;
    setRunning(false);
    if (op === "translate" && !stillTranslate()) return;
    if (!answer.ok) {
      setError(String(answer.error?.message ?? ""));
      return;
    }
    const after = typeof answer.data?.text === "string" ? answer.data.text : "";
    setResult({ op, before: source, after });
  };

  const adopt = () => {
    if (!result) return;
    const range = recorded.current ?? currentSelection() ?? ownText(text);
    const next = range ? text.slice(0, range.start) + result.after + text.slice(range.end) : result.after;
    setResult(null);
    recorded.current = null;
    onApply(next);
  };

  const discard = () => {
    setResult(null);
    recorded.current = null;
  };

  // Pressing the button would clear the selection before the click; keep it first.
  const record = (event: MouseEvent) => {
    if (event.button === 0) recorded.current = currentSelection();
  };

  if (!shown) return null;
  return (
    <div ref={root} className={styles.bar} data-testid="composer-ai-bar">
      {aiTextOps
        .filter((op) => op !== "translate" || translateOn)
        .map((op) => (
          <Button key={op} size="sm" data-testid={`ai-op-${op}`} disabled={running} onMouseDown={record} onClick={() => void run(op)}>
            {t(`ai.bar.${op}`)}
          </Button>
        ))}
      {error && (
        <p role="alert" data-testid="ai-bar-error" className={styles.error}>
          {error}
        </p>
      )}
      <Modal open={result !== null} wide title={t("ai.bar.diffTitle")} onClose={discard}>
        {result && (
          <div data-testid="ai-diff">
            <div className={styles.diff}>
              <div className={styles.column}>
                <span className={styles.heading}>{t("ai.bar.before")}</span>
                <pre className={styles.text} data-testid="ai-diff-before">
                  {result.before}
                </pre>
              </div>
              <div className={styles.column}>
                <span className={styles.heading}>{t("ai.bar.after")}</span>
                <pre className={styles.text} data-testid="ai-diff-after">
                  {result.after}
                </pre>
              </div>
            </div>
            <div className={styles.actions}>
              <Button onClick={discard}>{t("ai.bar.discard")}</Button>
              <Button variant="primary" data-testid="ai-diff-adopt" onClick={adopt}>
                {t("ai.bar.adopt")}
              </Button>
            </div>
          </div>
        )}
      </Modal>
    </div>
  );
}
