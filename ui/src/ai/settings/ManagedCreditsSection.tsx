// The managed service's credit balance, its state and the next expiry and grant.
import { Button } from "../../components/Button";
import { useLocale } from "../../i18n/LocaleProvider";
import styles from "./settings.module.css";
import { formatCredits } from "./types";
import type { ManagedStatusState } from "./useManagedStatus";

const time = (text: string) => new Date(text).getTime();

export function ManagedCreditsSection({ status, error, loading, refresh }: ManagedStatusState) {
  const { locale, t } = useLocale();
  const credits = (micro: number | undefined) => formatCredits(micro ?? 0, locale);
  const date = (text: string) => new Date(text).toLocaleString(locale);
  const now = Date.now();
  const bucket = (status?.buckets ?? [])
    .filter((b) => b.remainingMicro > 0 && time(b.expiresAt) > now)
    .sort((a, b) => time(a.expiresAt) - time(b.expiresAt))[0];
  const grant = (status?.nextGrants ?? []).filter((g) => time(g.at) > now).sort((a, b) => time(a.at) - time(b.at))[0];
  let stateLine: string | null = null;
  if (status) {
    if (status.enabled !== true) stateLine = t("ai.managed.closed");
    else if ((status.models ?? []).length === 0) stateLine = t("ai.managed.noModels");
    else if ((status.availableMicro ?? 0) === 0) stateLine = t("ai.managed.exhausted");
  }
  return (
    <section className={styles.section} aria-label={t("ai.managed.title")} data-testid="managed-credits">
      <p className={styles.title}>{t("ai.managed.title")}</p>
      {loading && <p className={styles.muted}>{t("ai.managed.loading")}</p>}
      {error && (
        <p className={styles.error} role="alert">
          {error}
        </p>
      )}
      {status && (
        <>
          <p className={styles.line}>
            {t("ai.managed.balance", {
              available: credits(status.availableMicro),
              reserved: credits(status.reservedMicro),
              debt: credits(status.debtMicro),
            })}
          </p>
          {stateLine && <p className={styles.muted}>{stateLine}</p>}
          {bucket && (
            <p className={styles.muted}>
              {t("ai.managed.expiry", { amount: credits(bucket.remainingMicro), date: date(bucket.expiresAt) })}
            </p>
          )}
          {grant && (
            <p className={styles.muted}>{t("ai.managed.grant", { date: date(grant.at), amount: credits(grant.creditsMicro) })}</p>
          )}
        </>
      )}
      <div className={styles.actions}>
        <Button size="sm" disabled={loading} onClick={refresh}>
          {t("ai.managed.refresh")}
        </Button>
      </div>
    </section>
  );
}
