// The title bar's account button and its popover with the sign-in panel.
// A session change starts a short poll that adopts the managed models.
import { useCallback, useEffect, useRef, useState } from "react";
import { useDismissable } from "../../components/useDismissable";
import { Avatar } from "../../components/Avatar";
import { Button } from "../../components/Button";
import { User } from "../../components/icons";
import { cx } from "../../components/cx";
import { useT } from "../../i18n/LocaleProvider";
import styles from "./account.module.css";
import { AccountSignInPanel } from "./AccountSignInPanel";
import { adoptManagedModels } from "./adoptManagedModels";
import { useVendorIdentity } from "./useVendorIdentity";

const ADOPTION_TICK_MS = 2000;
const ADOPTION_TICKS = 30;

export function AccountMenu() {
  const t = useT();
  const identity = useVendorIdentity();
  const [open, setOpen] = useState(false);
  const closeMenu = useCallback(() => setOpen(false), []);
  const [pictureFailed, setPictureFailed] = useState<string | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const polls = useRef(new Set<ReturnType<typeof setInterval>>());

  useEffect(() => {
    void adoptManagedModels();
    const running = polls.current;
    return () => {
      for (const timer of running) clearInterval(timer);
      running.clear();
    };
  }, []);

  const startAdoption = useCallback(() => {
    let tick = 0;
    const timer = setInterval(() => {
      tick += 1;
      if (tick > ADOPTION_TICKS) {
        clearInterval(timer);
        polls.current.delete(timer);
        return;
      }
      void adoptManagedModels().then((adopted) => {
        if (adopted) {
          clearInterval(timer);
          polls.current.delete(timer);
        }
      });
    }, ADOPTION_TICK_MS);
    polls.current.add(timer);
  }, []);

  useDismissable(open, closeMenu, root, button);

  const emailPart =
    identity?.email && identity.email !== identity.name ? t("ai.account.emailSuffix", { email: identity.email }) : "";
  const label = identity ? t("ai.account.signedInAs", { name: identity.name, email: emailPart }) : t("ai.account.title");
  const picture = identity?.avatarUrl && identity.avatarUrl !== pictureFailed ? identity.avatarUrl : null;

  return (
    <div className={styles.menu} ref={root}>
      <Button
        ref={button}
        size="sm"
        iconOnly
        aria-label={label}
        title={label}
        aria-expanded={open}
        aria-haspopup="dialog"
        className={cx(open && styles.menuButtonOpen)}
        onClick={() => setOpen((o) => !o)}
        data-testid="kiv-account-button"
      >
        {picture ? (
          <img
            className={styles.menuPicture}
            src={picture}
            alt=""
            referrerPolicy="no-referrer"
            onError={() => setPictureFailed(picture)}
          />
        ) : identity ? (
          <Avatar name={identity.name} size="sm" />
        ) : (
          <User size={18} />
        )}
      </Button>
      {open && (
        <div className={styles.popover} role="dialog" aria-label={t("ai.account.title")} data-testid="kiv-account-panel">
          <div className={styles.popoverTitle}>{t("ai.account.title")}</div>
          <AccountSignInPanel onSessionChange={startAdoption} />
        </div>
      )}
    </div>
  );
}
