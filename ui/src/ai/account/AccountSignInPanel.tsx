// The vendor account sign-in: signed out, waiting for the browser, or
// signed in with the account's identity. The settings panel and the
// account menu both show it.
import { useCallback, useEffect, useRef, useState } from "react";
import { invokeCommand, openExternal, type CommandError } from "../../commands";
import { Avatar } from "../../components/Avatar";
import { Button } from "../../components/Button";
import { useT } from "../../i18n/LocaleProvider";
import styles from "./account.module.css";
import {
  accountErrorText,
  announceIdentityChange,
  asErrorObject,
  normalizeLoginStatus,
  type AccountProfile,
  type LoginView,
} from "./status";

const PENDING_POLL_MS = 2500;

export interface AccountSignInPanelProps {
  onSessionChange?: () => void;
}

/** The profile picture, or the initial-letter avatar once the picture failed to load. */
function Picture({ profile, failed, onFailed }: { profile: AccountProfile; failed: Set<string>; onFailed: (url: string) => void }) {
  const name = profile.display_name?.trim() || profile.email?.trim() || "";
  const url = profile.avatar_url;
  if (url && !failed.has(url)) {
    return <img className={styles.picture} src={url} alt="" referrerPolicy="no-referrer" onError={() => onFailed(url)} />;
  }
  if (!name && !url) return null;
  return <Avatar name={name || "KIV"} size="sm" />;
}

export function AccountSignInPanel({ onSessionChange }: AccountSignInPanelProps) {
  const t = useT();
  const [view, setView] = useState<LoginView>("signedOut");
  const [error, setError] = useState<CommandError | null>(null);
  const [busy, setBusy] = useState(false);
  const [profile, setProfile] = useState<AccountProfile | null>(null);
  const [loading, setLoading] = useState(false);
  const [failedPictures, setFailedPictures] = useState<Set<string>>(() => new Set());
  const signedIn = view === "signedIn";
  const previous = useRef(false);
  const sessionChange = useRef(onSessionChange);
  sessionChange.current = onSessionChange;

  const refresh = useCallback(async () => {
    const status = await invokeCommand("ai_login_status");
    if (status.ok) {
      setView(normalizeLoginStatus(status.data));
      setError(null);
    } else {
      setError(asErrorObject(status.error));
    }
  }, []);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  useEffect(() => {
    if (signedIn !== previous.current) {
      previous.current = signedIn;
      announceIdentityChange();
      sessionChange.current?.();
    }
  }, [signedIn]);

  useEffect(() => {
    if (!signedIn) {
      setProfile(null);
      return;
    }
    let live = true;
    setLoading(true);
    void invokeCommand<AccountProfile>("ai_account_me").then((answer) => {
      if (!live) return;
      setProfile(answer.ok && answer.data ? answer.data : null);
      setLoading(false);
    });
    return () => {
      live = false;
    };
  }, [signedIn]);

  useEffect(() => {
    if (view !== "pending") return;
    const timer = setInterval(() => void refresh(), PENDING_POLL_MS);
    return () => clearInterval(timer);
  }, [view, refresh]);

  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    try {
      await action();
    } catch (failure) {
      setError(asErrorObject(failure));
    } finally {
      setBusy(false);
    }
  };

  const signIn = () =>
    run(async () => {
      setError(null);
      const started = await invokeCommand<{ loginUrl: string }>("ai_login_start");
      if (!started.ok) {
        setError(asErrorObject(started.error));
        return;
      }
      announceIdentityChange();
      // A browser that cannot be opened leaves the flow waiting; the user can cancel.
      await openExternal(started.data.loginUrl);
      await refresh();
    });
  const cancel = () =>
    run(async () => {
      const done = await invokeCommand("ai_login_cancel");
      await refresh();
      if (!done.ok) setError(asErrorObject(done.error));
    });
  const signOut = () =>
    run(async () => {
      const done = await invokeCommand("ai_logout");
      if (!done.ok) {
        setError(asErrorObject(done.error));
        return;
      }
      announceIdentityChange();
      await refresh();
    });

  const errorLine = error && (
    <p className={styles.error} role="alert">
      {accountErrorText(t, error)}
    </p>
  );

  if (view === "pending") {
    return (
      <div className={styles.panel} data-testid="account-login-pending">
        <p className={styles.muted}>{t("ai.account.browserPending")}</p>
        <Button disabled={busy} onClick={() => void cancel()}>
          {t("ai.account.cancelLogin")}
        </Button>
        {errorLine}
      </div>
    );
  }
  if (!signedIn) {
    return (
      <div className={styles.panel} data-testid="account-login-signed-out">
        <Button variant="primary" disabled={busy} onClick={() => void signIn()}>
          {busy ? t("ai.account.browserOpening") : t("ai.account.login")}
        </Button>
        {errorLine}
      </div>
    );
  }
  const name = profile?.display_name?.trim() ?? "";
  const email = profile?.email?.trim() ?? "";
  const portal = profile?.portal_url ? new URL("/", profile.portal_url).toString() : null;
  return (
    <div className={styles.panel} data-testid="account-login-signed-in">
      <div className={styles.identity} aria-label={t("ai.account.identity")}>
        {profile && (
          <Picture
            profile={profile}
            failed={failedPictures}
            onFailed={(url) => setFailedPictures((set) => new Set(set).add(url))}
          />
        )}
        <div className={styles.identityText}>
          {name && <span className={styles.name}>{name}</span>}
          {email && <span className={styles.email}>{email}</span>}
          {!name && !email && (
            <span className={styles.muted}>{loading ? t("ai.account.loading") : t("ai.account.unavailable")}</span>
          )}
        </div>
      </div>
      {profile && profile.email_bound === false && (
        <>
          <p className={styles.muted}>{t("ai.account.noEmailBound")}</p>
          {portal && (
            <button type="button" className={styles.link} disabled={busy} onClick={() => void openExternal(portal)}>
              {t("ai.account.bindEmail")}
            </button>
          )}
        </>
      )}
      <Button disabled={busy} onClick={() => void signOut()}>
        {t("ai.account.logout")}
      </Button>
      {errorLine}
    </div>
  );
}
