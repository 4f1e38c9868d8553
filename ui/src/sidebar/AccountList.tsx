// The manage-accounts list: per-account actions and the credential and
// delete dialogs. The account actions perform what the callbacks name.
import { useState, type FormEvent } from "react";
import { authMethodIs, canReconnectAccount } from "../accounts/rules";
import type { AccountView } from "../accounts/types";
import { Avatar } from "../components/Avatar";
import { Button } from "../components/Button";
import { cx } from "../components/cx";
import { Modal } from "../components/Modal";
import { TextField } from "../components/TextField";
import { useT } from "../i18n/LocaleProvider";
import styles from "./AccountList.module.css";

export interface AccountListProps {
  accounts: readonly AccountView[];
  onEdit: (id: string) => void;
  onToggle: (id: string) => void;
  onDelete: (id: string) => void;
  /** Resolves to null on success, or to the error text to show. */
  onReauthenticate?: (id: string, password: string) => Promise<string | null>;
  onReconnect?: (id: string) => void;
}

export function AccountList({ accounts, onEdit, onToggle, onDelete, onReauthenticate, onReconnect }: AccountListProps) {
  const t = useT();
  const [credentialFor, setCredentialFor] = useState<AccountView | null>(null);
  const [password, setPassword] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [deleteFor, setDeleteFor] = useState<AccountView | null>(null);

  const openCredential = (account: AccountView) => {
    setCredentialFor(account);
    setPassword("");
    setError(null);
  };
  const closeCredential = () => {
    if (submitting) return;
    setCredentialFor(null);
    setPassword("");
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!credentialFor || !password || !onReauthenticate || submitting) return;
    setSubmitting(true);
    setError(null);
    try {
      const result = await onReauthenticate(credentialFor.id, password);
      if (result === null) {
        setCredentialFor(null);
        setPassword("");
      } else setError(result);
    } catch {
      setError(t("account.manage.reauthenticateFailed"));
    } finally {
      setSubmitting(false);
    }
  };

  const appPassword = credentialFor ? authMethodIs(credentialFor, "gmailAppPassword") : false;

  return (
    <>
      <div className={styles.list} role="list">
        {accounts.map((account) => {
          const oauth2 = authMethodIs(account, "oauth2");
          const reconnectable = canReconnectAccount(account);
          const toggleLabel = account.disabled ? t("common.enable") : t("common.disable");
          return (
            <div
              key={account.id}
              role="listitem"
              className={cx(styles.row, account.disabled && styles.rowDisabled)}
              data-color-index={account.colorIndex ?? 0}
            >
              <div className={styles.identity}>
                <Avatar name={account.displayName} />
                <div className={styles.meta}>
                  <div className={styles.name}>{account.displayName}</div>
                  <div className={styles.email}>{account.email}</div>
                </div>
              </div>
              <div className={styles.actions}>
                <Button size="sm" aria-label={`${t("common.edit")} ${account.displayName}`} onClick={() => onEdit(account.id)}>
                  {t("common.edit")}
                </Button>
                <Button size="sm" aria-label={`${toggleLabel} ${account.displayName}`} onClick={() => onToggle(account.id)}>
                  {toggleLabel}
                </Button>
                {onReconnect && oauth2 && reconnectable && (
                  <Button size="sm" onClick={() => onReconnect(account.id)}>
                    {t("account.manage.reconnect")}
                  </Button>
                )}
                {onReauthenticate && !oauth2 && reconnectable && (
                  <Button size="sm" onClick={() => openCredential(account)}>
                    {t("account.manage.reauthenticate")}
                  </Button>
                )}
                <Button
                  size="sm"
                  className={styles.deleteAction}
                  aria-label={`${t("common.delete")} ${account.displayName}`}
                  onClick={() => setDeleteFor(account)}
                >
                  {t("common.delete")}
                </Button>
              </div>
            </div>
          );
        })}
      </div>
      <Modal open={credentialFor !== null} title={t("account.manage.reauthenticate")} onClose={closeCredential}>
        <p>{appPassword ? t("account.wizard.gmailAppPasswordHelp") : t("account.manage.credentialRecovery")}</p>
        <form onSubmit={(event) => void submit(event)}>
          <TextField
            type="password"
            label={appPassword ? t("account.wizard.gmailAppPassword") : t("account.wizard.password")}
            autoComplete={appPassword ? "off" : "current-password"}
            value={password}
            disabled={submitting}
            onChange={(event) => setPassword(event.target.value)}
          />
          {error && <p role="alert">{error}</p>}
          <div className={styles.modalActions}>
            <Button disabled={submitting} onClick={closeCredential}>
              {t("common.cancel")}
            </Button>
            <Button type="submit" variant="primary" disabled={!password || submitting}>
              {t("account.manage.reauthenticate")}
            </Button>
          </div>
        </form>
      </Modal>
      <Modal open={deleteFor !== null} title={t("account.manage.deleteTitle")} onClose={() => setDeleteFor(null)}>
        <p>{t("account.manage.deleteConfirm")}</p>
        <p>{t("account.manage.localRemovalNotice")}</p>
        <div className={styles.modalActions}>
          <Button onClick={() => setDeleteFor(null)}>{t("common.cancel")}</Button>
          <Button
            variant="danger"
            onClick={() => {
              if (deleteFor) onDelete(deleteFor.id);
              setDeleteFor(null);
            }}
          >
            {t("account.manage.confirmDelete")}
          </Button>
        </div>
      </Modal>
    </>
  );
}
