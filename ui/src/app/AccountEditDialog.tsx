// The small edit dialog of an account: display name, the outgoing route of
// app-password accounts, the proxy switch of IMAP accounts; a mail-center
// mailbox has its name only. While it saves it cannot close.
import { useEffect, useState } from "react";
import type { SmtpRoute } from "../accounts/form";
import { authMethodIs } from "../accounts/rules";
import { SmtpRouteSelect } from "../accounts/SmtpRouteSelect";
import type { AccountView } from "../accounts/types";
import { accountUpdate, errorText } from "../commands";
import { Button } from "../components/Button";
import { Modal } from "../components/Modal";
import { TextField } from "../components/TextField";
import { useT } from "../i18n/LocaleProvider";
import { AccountProxySwitch } from "../settings/AccountProxySwitch";
import styles from "./AccountEditDialog.module.css";

export interface AccountEditDialogProps {
  account: AccountView | null;
  onClose: () => void;
  onSaved: () => Promise<void>;
  /** Given for a mail-center mailbox: stores the new name; a failure throws. */
  saveCenter?: (displayName: string) => Promise<void>;
}

export function AccountEditDialog({ account, onClose, onSaved, saveCenter }: AccountEditDialogProps) {
  const t = useT();
  const [displayName, setDisplayName] = useState("");
  const [smtpRoute, setSmtpRoute] = useState<SmtpRoute>("system");
  const [useProxy, setUseProxy] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const accountId = account?.id ?? null;
  useEffect(() => {
    if (!account) return;
    setDisplayName(account.displayName ?? "");
    setSmtpRoute(account.smtpRoute === "gmailDirect" ? "gmailDirect" : "system");
    setUseProxy(account.useProxy === true);
    setError(null);
    // Filled once per opening, not on every account reload.
  }, [accountId]);

  const appPassword = account ? authMethodIs(account, "gmailAppPassword") : false;

  const close = () => {
    if (!busy) onClose();
  };

  const save = async () => {
    if (!account) return;
    setBusy(true);
    setError(null);
    try {
      if (saveCenter) {
        await saveCenter(displayName);
        await onSaved();
        onClose();
        return;
      }
      const cfg: AccountView = { ...account, displayName, useProxy };
      if (appPassword) cfg.smtpRoute = smtpRoute;
      const reply = await accountUpdate(cfg);
      if (!reply.ok) {
        setError(errorText(reply.error));
        return;
      }
      await onSaved();
      onClose();
    } catch {
      setError(t("account.manage.updateFailed"));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal open={account !== null} title={t("common.edit")} onClose={close}>
      <div className={styles.fields}>
        <TextField
          label={t("account.wizard.displayName")}
          value={displayName}
          disabled={busy}
          onChange={(e) => setDisplayName(e.target.value)}
        />
        {appPassword && <SmtpRouteSelect value={smtpRoute} disabled={busy} onChange={setSmtpRoute} />}
        {!saveCenter && <AccountProxySwitch enabled={useProxy} disabled={busy} onChange={setUseProxy} onSaved={() => setError(null)} />}
        {error && (
          <p role="alert" className={styles.error}>
            {error}
          </p>
        )}
      </div>
      <div className={styles.actions}>
        <Button disabled={busy} onClick={close}>
          {t("common.cancel")}
        </Button>
        <Button variant="primary" disabled={busy} onClick={() => void save()}>
          {t("common.save")}
        </Button>
      </div>
    </Modal>
  );
}
