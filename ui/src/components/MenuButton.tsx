import { useCallback, useId, useRef, useState, type ReactNode } from "react";
import { useDismissable } from "./useDismissable";
import { cx } from "./cx";
import { Check } from "./icons";
import styles from "./MenuButton.module.css";

export interface MenuItem {
  id: string;
  label: ReactNode;
  header?: boolean;
  separator?: boolean;
  checked?: boolean;
  shortcut?: string;
  danger?: boolean;
}

export interface MenuButtonProps {
  label?: ReactNode;
  trigger?: ReactNode;
  triggerLabel: string;
  items: MenuItem[];
  onSelect: (id: string) => void;
  align?: "right" | "left";
}

export function MenuButton({ label, trigger, triggerLabel, items, onSelect, align = "right" }: MenuButtonProps) {
  const [open, setOpen] = useState(false);
  const closeMenu = useCallback(() => setOpen(false), []);
  const wrapRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const menuId = useId();

  useDismissable(open, closeMenu, wrapRef, buttonRef);

  return (
    <div className={styles.wrap} ref={wrapRef}>
      <button
        ref={buttonRef}
        type="button"
        className={cx(styles.trigger, !trigger && styles.textTrigger)}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? menuId : undefined}
        aria-label={triggerLabel}
        title={triggerLabel}
        onClick={() => setOpen((value) => !value)}
      >
        {trigger ?? label}
      </button>
      {open && (
        <div id={menuId} role="menu" className={cx(styles.menu, align === "left" && styles.alignLeft)}>
          {items.map((item) => {
            if (item.separator) return <div key={item.id} role="separator" className={styles.separator} />;
            if (item.header)
              return (
                <div key={item.id} role="presentation" className={styles.header}>
                  {item.label}
                </div>
              );
            return (
              <button
                key={item.id}
                type="button"
                role={item.checked === undefined ? "menuitem" : "menuitemcheckbox"}
                aria-checked={item.checked === undefined ? undefined : item.checked}
                className={cx(styles.item, item.danger && styles.danger)}
                onClick={() => {
                  onSelect(item.id);
                  setOpen(false);
                }}
              >
                <span className={styles.itemLabel}>{item.label}</span>
                {item.checked ? (
                  <Check size={16} className={styles.check} aria-hidden="true" />
                ) : item.shortcut ? (
                  <span className={styles.shortcut}>{item.shortcut}</span>
                ) : null}
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
