import { useEffect, useId, useRef, type ReactNode } from "react";
import { useT } from "../i18n/LocaleProvider";
import { cx } from "./cx";
import styles from "./Modal.module.css";

export interface ModalProps {
  open: boolean;
  title: ReactNode;
  onClose: () => void;
  children?: ReactNode;
  wide?: boolean;
  stickyHeader?: boolean;
}

/** The one dialog of the UI. */
export function Modal({ open, title, onClose, children, wide = false, stickyHeader = false }: ModalProps) {
  const t = useT();
  const titleId = useId();
  const panelRef = useRef<HTMLDivElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useEffect(() => {
    if (!open) return;
    panelRef.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      // A dialog opened from inside another (the composer's AI preview) is
      // drawn after it; Escape closes only the one on top.
      const open = document.querySelectorAll('[role="dialog"][aria-modal="true"]');
      if (open.length > 0 && open[open.length - 1] !== panelRef.current) return;
      onCloseRef.current();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [open]);

  if (!open) return null;
  return (
    <div className={styles.overlay} data-testid="modal-overlay" onClick={() => onClose()}>
      <div
        ref={panelRef}
        className={cx(styles.panel, wide && styles.wide)}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        onClick={(event) => event.stopPropagation()}
      >
        <div className={cx(styles.header, stickyHeader && styles.sticky)}>
          <h2 id={titleId} className={styles.title}>
            {title}
          </h2>
          <button type="button" className={styles.close} aria-label={t("common.close")} onClick={() => onClose()}>
            ×
          </button>
        </div>
        <div className={styles.body}>{children}</div>
      </div>
    </div>
  );
}
