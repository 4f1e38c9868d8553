// The reader's phishing banner: an alert with reasons and advice, or a
// warning whose reasons open on request; nothing for level "none".
import { useState } from "react";
import { cx } from "../components/cx";
import { ChevronDown, TriangleAlert } from "../components/icons";
import { useLocale } from "../i18n/LocaleProvider";
import type { PhishScore } from "./phishScore";
import styles from "./PhishingBanner.module.css";

export function PhishingBanner({ suspicion }: { suspicion: PhishScore | null | undefined }) {
  const { t } = useLocale();
  const [open, setOpen] = useState(false);
  if (!suspicion || (suspicion.level !== "alert" && suspicion.level !== "warn")) return null;
  const score = suspicion.score ?? 0;
  const hits = Array.isArray(suspicion.hits) ? suspicion.hits : [];
  const reasons = (testId?: string) => (
    <ul className={styles.list} data-testid={testId}>
      {hits.map((hit) => (
        <li key={hit.id} data-testid={`phish-reason-${hit.id}`}>
          {hit.reason}
        </li>
      ))}
    </ul>
  );

  if (suspicion.level === "alert") {
    return (
      <div className={cx(styles.banner, styles.alert)} role="alert" data-testid="phish-alert">
        <div className={styles.headline}>
          <TriangleAlert size={16} className={styles.icon} aria-hidden="true" />
          <strong className={styles.title} data-testid="phish-alert-title">
            {t("reader.phishAlertTitle", { score })}
          </strong>
        </div>
        <div className={styles.body}>
          {reasons()}
          <div className={styles.tips}>
            <div className={styles.tipsLabel}>{t("reader.phishActionsLabel")}</div>
            <ul className={styles.actions} data-testid="phish-actions">
              <li>{t("reader.phishActionNoLink")}</li>
              <li>{t("reader.phishActionCheckDomain")}</li>
              <li>{t("reader.phishActionNoTransfer")}</li>
            </ul>
          </div>
        </div>
      </div>
    );
  }
  return (
    <div className={cx(styles.banner, styles.warn)} role="status" data-testid="phish-warn">
      <button
        type="button"
        className={cx(styles.headline, styles.disclose)}
        aria-expanded={open}
        data-testid="phish-warn-toggle"
        onClick={() => setOpen((v) => !v)}
      >
        <span className={styles.title}>{t("reader.phishWarnTitle", { score })}</span>
        <ChevronDown size={16} className={cx(styles.chevron, open && styles.chevronOpen)} aria-hidden="true" />
      </button>
      {open && reasons("phish-warn-list")}
    </div>
  );
}
