import styles from "../App.module.css";
import { cx } from "../components/cx";
import { RefreshCw } from "../components/icons";
import { useT } from "../i18n/LocaleProvider";

export interface StatusBarProps {
  syncing: boolean;
  archivePending: number;
  countsText: string;
  onSync: () => void;
}

export function StatusBar({ syncing, archivePending, countsText, onSync }: StatusBarProps) {
  const t = useT();
  return (
    <footer className={styles.statusbar} data-testid="status-bar">
      <span className={cx(styles.statusDot, syncing ? styles.statusDotSync : styles.statusDotOk)} aria-hidden="true" />
      <span>{syncing ? t("actions.syncing") : t("actions.ready")}</span>
      {archivePending > 0 && <span role="status">{t("composer.archivePendingCount", { n: archivePending })}</span>}
      <span className={styles.statusSpacer} />
      <span>{countsText}</span>
      <button
        type="button"
        className={styles.syncBtn}
        aria-label={t("actions.syncNow")}
        title={t("actions.syncNow")}
        disabled={syncing}
        onClick={onSync}
      >
        <RefreshCw size={14} className={cx(syncing && styles.spin)} />
      </button>
    </footer>
  );
}
