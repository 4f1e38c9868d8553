// The notice at the top of the window while the AI features are off because
// the AI execution journal could not be used at start-up: which file, and
// SQLite's reason, and the way out: the file is renamed beside itself (never
// deleted) and a fresh journal starts, after which AI sends whose outcome the
// old journal had not confirmed must be checked by hand.
import { useEffect, useState } from "react";
import { errorText, invokeCommand } from "../commands";
import { Button } from "../components/Button";
import { TriangleAlert } from "../components/icons";
import { useT } from "../i18n/LocaleProvider";
import styles from "./JournalNotice.module.css";
import { useStartupEnded } from "./useStartupEnded";

interface JournalProblem {
  file: string;
  reason: string;
}

function problemOf(data: unknown): JournalProblem | null {
  if (typeof data !== "object" || data === null) return null;
  const { file, reason } = data as { file?: unknown; reason?: unknown };
  return typeof file === "string" && typeof reason === "string" ? { file, reason } : null;
}

export function JournalNotice() {
  const t = useT();
  const started = useStartupEnded();
  const [problem, setProblem] = useState<JournalProblem | null>(null);
  const [movedTo, setMovedTo] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // Asked once the inbox is drawn: the answer is null on every start but a
  // failed one.
  useEffect(() => {
    if (!started) return;
    let live = true;
    void invokeCommand("ai_journal_status").then((reply) => {
      if (live && reply.ok) setProblem(problemOf(reply.data));
    });
    return () => {
      live = false;
    };
  }, [started]);

  const moveAside = async () => {
    setBusy(true);
    setError(null);
    const reply = await invokeCommand<{ movedTo?: unknown }>("ai_journal_move_aside");
    setBusy(false);
    if (reply.ok) {
      setProblem(null);
      setMovedTo(typeof reply.data?.movedTo === "string" ? reply.data.movedTo : "");
      return;
    }
    setError(reply.error.message || errorText(reply.error));
    // The opening may have failed on the fresh file for a reason of its own.
    const now = await invokeCommand("ai_journal_status");
    if (now.ok) setProblem(problemOf(now.data));
  };

  if (movedTo !== null) {
    return (
      <div className={styles.notice} role="status" data-testid="journal-notice">
        <p className={styles.text} data-testid="journal-moved">
          {t("ai.journal.moved", { path: movedTo })}
        </p>
        <p className={styles.text}>{t("ai.journal.checkSends")}</p>
        <div className={styles.actions}>
          <Button size="sm" data-testid="journal-notice-close" onClick={() => setMovedTo(null)}>
            {t("ai.journal.close")}
          </Button>
        </div>
      </div>
    );
  }
  if (!problem) return null;
  return (
    <div className={styles.notice} role="alert" data-testid="journal-notice">
      <div className={styles.headline}>
        <TriangleAlert size={16} className={styles.icon} aria-hidden="true" />
        <strong className={styles.title}>{t("ai.journal.title")}</strong>
      </div>
      <p className={styles.text} data-testid="journal-problem">
        {t("ai.journal.problem", { file: problem.file, reason: problem.reason })}
      </p>
      <p className={styles.text}>{t("ai.journal.moveHint")}</p>
      {error && (
        <p className={styles.error} data-testid="journal-error">
          {error}
        </p>
      )}
      <div className={styles.actions}>
        <Button variant="danger" size="sm" disabled={busy} data-testid="journal-move-aside" onClick={() => void moveAside()}>
          {t("ai.journal.moveAside")}
        </Button>
      </div>
    </div>
  );
}
