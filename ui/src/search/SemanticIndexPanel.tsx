// State of the semantic index, with rebuild and cancel. The progress is
// polled only while a rebuild runs.
import { useEffect, useState } from "react";
import { Button } from "../components/Button";
import { useT } from "../i18n/LocaleProvider";
import {
  cancelRebuild as defaultCancel,
  fetchRebuildProgress as defaultProgress,
  fetchSemanticStatus as defaultStatus,
  IDLE_REBUILD,
  startRebuild as defaultStart,
  type RebuildStatus,
  type SemanticStatus,
} from "./semanticIndex";
import styles from "./SemanticIndexPanel.module.css";

export interface SemanticIndexPanelProps {
  enabled?: boolean;
  fetchStatus?: () => Promise<SemanticStatus | null>;
  startRebuild?: () => Promise<RebuildStatus | null>;
  cancelRebuild?: () => Promise<RebuildStatus | null>;
  fetchProgress?: () => Promise<RebuildStatus | null>;
  pollMs?: number;
}

export function SemanticIndexPanel({
  enabled = true,
  fetchStatus = defaultStatus,
  startRebuild = defaultStart,
  cancelRebuild = defaultCancel,
  fetchProgress = defaultProgress,
  pollMs = 1000,
}: SemanticIndexPanelProps) {
  const t = useT();
  const [status, setStatus] = useState<SemanticStatus | null>(null);
  const [progress, setProgress] = useState<RebuildStatus>(IDLE_REBUILD);

  useEffect(() => {
    if (!enabled) return;
    let live = true;
    void fetchStatus()
      .catch(() => null)
      .then((s) => {
        if (live) setStatus(s);
      });
    return () => {
      live = false;
    };
    // Fetched when first shown and whenever the panel is enabled again.
  }, [enabled]);

  useEffect(() => {
    if (!enabled || !progress.running) return;
    let live = true;
    const timer = window.setInterval(() => {
      void fetchProgress()
        .catch(() => null)
        .then((p) => {
          if (live && p) setProgress(p);
        });
    }, pollMs);
    return () => {
      live = false;
      window.clearInterval(timer);
    };
  }, [enabled, progress.running, pollMs, fetchProgress]);

  if (!enabled) return null;

  const apply = (pending: Promise<RebuildStatus | null>) =>
    void pending
      .catch(() => null)
      .then((p) => {
        if (p) setProgress(p);
      });

  const noEndpoint = !status || status.state === "noEndpoint";
  let line: string;
  if (noEndpoint) line = t("search.semanticOff");
  else if (status.state === "empty") line = t("search.semanticEmpty");
  else if (status.state === "partial") line = t("search.semanticPartial", { done: status.indexed, total: status.total });
  else if (status.state === "ready") line = t("search.semanticReady", { total: status.total });
  else line = t("search.semanticStale");

  return (
    <section className={styles.root} data-testid="semantic-index" aria-label={t("search.semanticIndex")}>
      <div className={styles.head}>
        <span className={styles.title}>{t("search.semanticIndex")}</span>
        {status?.model && <code className={styles.model}>{status.model}</code>}
      </div>
      <div className={styles.line} data-testid="semantic-index-line">
        {line}
      </div>
      {noEndpoint ? (
        <div className={styles.hint}>{t("search.semanticUnavailable")}</div>
      ) : (
        <div className={styles.actions}>
          <Button size="sm" data-testid="semantic-rebuild" onClick={() => apply(startRebuild())}>
            {t("search.semanticRebuild")}
          </Button>
          {progress.running && (
            <>
              <span className={styles.progress} data-testid="semantic-progress">
                {t("search.semanticRebuilding", { done: progress.done, total: progress.total })}
              </span>
              <Button size="sm" data-testid="semantic-cancel" onClick={() => apply(cancelRebuild())}>
                {t("search.semanticCancel")}
              </Button>
            </>
          )}
        </div>
      )}
      {progress.cancelled && (
        <div className={styles.hint} data-testid="semantic-cancelled">
          {t("search.semanticPartial", { done: progress.done, total: progress.total })}
        </div>
      )}
      {progress.lastError && (
        <div className={styles.error} data-testid="semantic-error">
          {progress.lastError}
        </div>
      )}
    </section>
  );
}
