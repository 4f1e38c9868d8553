// The suggestion center: today's digest, threads waiting on the user and
// senders worth unsubscribing from. Its host supplies them and answers
// every action; the view calls no command. Every text it shows, the
// digest included, is a text node.
import { Button } from "../components/Button";
import { useT } from "../i18n/LocaleProvider";
import styles from "./smart.module.css";

export interface DigestInput {
  text?: string | null;
  egressChars?: number;
}

export interface FollowUpRow {
  threadKey: string;
  subject?: string | null;
  withAddr: string;
  waitingDays: number;
  pendingCommitments?: number;
}

export interface UnsubscribeRow {
  fromAddr: string;
  unread: number;
}

export interface SuggestionCenterProps {
  enabled?: boolean;
  digest?: DigestInput | null;
  followUp: readonly FollowUpRow[];
  partial?: boolean;
  unsubscribe: readonly UnsubscribeRow[];
  onOpenMail?: (address: string) => void;
  onOpenProfile?: (address: string) => void;
  onBulkUnsubscribe?: (addresses: string[]) => void;
  onRefresh?: () => void;
}

export function SuggestionCenter({
  enabled = true,
  digest,
  followUp,
  partial = false,
  unsubscribe,
  onOpenMail,
  onOpenProfile,
  onBulkUnsubscribe,
  onRefresh,
}: SuggestionCenterProps) {
  const t = useT();
  if (!enabled) return null;

  return (
    <section className={styles.view} data-testid="suggestion-center" aria-label={t("ai.suggest.title")}>
      <div className={styles.header}>
        <h3 className={styles.title}>{t("ai.suggest.title")}</h3>
        <Button size="sm" data-testid="sug-refresh" onClick={() => onRefresh?.()}>
          {t("ai.schedule.refresh")}
        </Button>
      </div>
      {partial && (
        <p role="status" className={styles.partial} data-testid="sug-partial">
          {t("ai.suggest.partial")}
        </p>
      )}

      <div className={styles.card} data-testid="sug-digest">
        <h4 className={styles.groupTitle}>{t("ai.suggest.digest")}</h4>
        {digest?.text ? (
          <>
            <p className={styles.digest} data-testid="sug-digest-text">
              {digest.text}
            </p>
            <p className={styles.muted} data-testid="sug-digest-egress">
              {t("ai.suggest.egress", { n: Number(digest.egressChars ?? 0) })}
            </p>
          </>
        ) : (
          <p className={styles.muted} data-testid="sug-digest-empty">
            {t("ai.suggest.partial")}
          </p>
        )}
      </div>

      <div className={styles.card} data-testid="sug-followup">
        <h4 className={styles.groupTitle}>{t("ai.suggest.followUp")}</h4>
        {followUp.length === 0 ? (
          <p className={styles.muted} data-testid="sug-followup-empty">
            {t("ai.suggest.noFollowUp")}
          </p>
        ) : (
          followUp.map((row) => (
            <div key={row.threadKey} className={styles.row} data-testid={`sug-fu-${row.threadKey}`}>
              <span className={styles.oneLine}>{row.subject ? row.subject : row.withAddr}</span>
              <span className={styles.muted} data-testid={`sug-fu-wait-${row.threadKey}`}>
                {t("ai.suggest.waiting", { days: row.waitingDays })}
              </span>
              {(row.pendingCommitments ?? 0) > 0 && (
                <button
                  type="button"
                  className={styles.badgeButton}
                  title={t("ai.suggest.promiseHint")}
                  data-testid={`sug-fu-promise-${row.threadKey}`}
                  onClick={() => onOpenProfile?.(row.withAddr)}
                >
                  {t("ai.suggest.promiseBadge", { count: row.pendingCommitments ?? 0 })}
                </button>
              )}
              <Button size="sm" data-testid={`sug-fu-open-${row.threadKey}`} onClick={() => onOpenMail?.(row.withAddr)}>
                {t("actions.reply")}
              </Button>
            </div>
          ))
        )}
      </div>

      <div className={styles.card} data-testid="sug-unsub">
        <h4 className={styles.groupTitle}>{t("ai.suggest.unsub")}</h4>
        {unsubscribe.length === 0 ? (
          <p className={styles.muted} data-testid="sug-unsub-empty">
            {t("ai.suggest.noUnsub")}
          </p>
        ) : (
          <>
            {unsubscribe.map((row) => (
              <div key={row.fromAddr} className={styles.row} data-testid={`sug-unsub-${row.fromAddr}`}>
                <span className={styles.oneLine}>{row.fromAddr}</span>
                <span className={styles.count}>{row.unread}</span>
              </div>
            ))}
            <Button size="sm" data-testid="sug-unsub-bulk" onClick={() => onBulkUnsubscribe?.(unsubscribe.map((row) => row.fromAddr))}>
              {t("ai.suggest.bulkUnsub")}
            </Button>
          </>
        )}
      </div>
    </section>
  );
}
