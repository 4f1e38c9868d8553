import { Button } from "../components/Button";
import { useT } from "../i18n/LocaleProvider";
import styles from "./MessageList.module.css";

export interface BatchBarProps {
  count: number;
  disabled: boolean;
  onMarkRead?: () => void;
  onMarkUnread?: () => void;
  onStar?: () => void;
  onUnstar?: () => void;
  onDelete: () => void;
}

export function BatchBar({ count, disabled, onMarkRead, onMarkUnread, onStar, onUnstar, onDelete }: BatchBarProps) {
  const t = useT();
  if (!(count > 0)) return null;
  const optional: [string, (() => void) | undefined][] = [
    ["mail.markRead", onMarkRead],
    ["mail.markUnread", onMarkUnread],
    ["actions.star", onStar],
    ["mail.unstar", onUnstar],
  ];
  return (
    <div className={styles.bar} role="toolbar" aria-label={t("mail.batchAria")}>
      <div className={styles.count}>{t("mail.selected", { n: count })}</div>
      {optional.map(([key, action]) =>
        action ? (
          <Button key={key} size="sm" disabled={disabled} onClick={action}>
            {t(key)}
          </Button>
        ) : null,
      )}
      <Button size="sm" variant="danger" disabled={disabled} onClick={onDelete}>
        {t("common.delete")}
      </Button>
    </div>
  );
}
