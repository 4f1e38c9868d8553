import { useT } from "../i18n/LocaleProvider";
import styles from "./Misc.module.css";

export function UnreadBadge({ count }: { count: number }) {
  const t = useT();
  if (!(count > 0)) return null;
  return (
    <span className={styles.badge} role="img" aria-label={t("mail.unread", { n: count })}>
      {count > 99 ? "99+" : count}
    </span>
  );
}
