import type { ReactNode } from "react";
import { cx } from "./cx";
import { Mail } from "./icons";
import styles from "./Misc.module.css";

export interface EmptyStateProps {
  icon?: ReactNode;
  title: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
  size?: "md" | "lg";
}

export function EmptyState({ icon, title, description, action, size = "md" }: EmptyStateProps) {
  return (
    <div className={cx(styles.empty, size === "lg" && styles.lg)} role="status">
      <div className={styles.art}>{icon ?? <Mail size={size === "lg" ? 48 : 36} />}</div>
      <div className={styles.emptyTitle}>{title}</div>
      {description !== undefined && <div className={styles.emptyDesc}>{description}</div>}
      {action !== undefined && <div className={styles.emptyAction}>{action}</div>}
    </div>
  );
}
