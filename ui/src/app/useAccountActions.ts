// What the account dialogs do to IMAP accounts: add from the wizard's form,
// probe the servers, the Google sign-in, and the actions of the account
// list. Passwords pass straight through to the commands and are kept nowhere.
import { useCallback } from "react";
import { accountConfigOf, type AccountForm } from "../accounts/form";
import type { TestResult } from "../accounts/AccountWizard";
import type { AccountView } from "../accounts/types";
import { accountAdd, accountCheck, accountDelete, accountUpdate, errorText, invokeCommand, oauthGmailLogin, syncAccount, type CommandError } from "../commands";
import { useToast } from "../components/Toast";
import { useT } from "../i18n/LocaleProvider";
import type { Mailbox } from "./useMailbox";

export const PROBE_ACCOUNT_ID = "wizard-probe";
export const ADDED_TOAST_MS = 4000;
export const RECEIVING_ONLY_TOAST_MS = 12000;
export const SIGN_IN_SYNC_FAILED_TOAST_MS = 8000;

interface CheckSide {
  ok?: boolean;
  code?: string;
  message?: string;
}

/** One side of an `account_check` answer: null when it passed, else its error. */
function sideError(side: unknown): CommandError | null {
  if (side === null || side === undefined || side === true) return null;
  const s = side as CheckSide;
  if (s.ok === true) return null;
  if (typeof s.code === "string") return { code: s.code, message: String(s.message ?? "") };
  return null;
}

export function useAccountActions(mail: Mailbox, closeAddDialog: () => void) {
  const t = useT();
  const toast = useToast();

  const add = useCallback(
    async (form: AccountForm) => {
      const colorIndex = mail.accounts.length % 8;
      const cfg = accountConfigOf(form, `acc-${Date.now()}`, colorIndex);
      const reply = await accountAdd(cfg, form.password);
      if (!reply.ok) {
        toast.show({ message: t("account.manage.addFailed", { msg: errorText(reply.error) }) });
        return;
      }
      closeAddDialog();
      const list = Array.isArray(reply.data) ? (reply.data as AccountView[]) : [];
      const added = list.find((a) => a.id === cfg.id);
      mail.appendAccount(added ?? (cfg as AccountView));
      toast.show({ message: t("account.manage.added", { email: cfg.email }) });
      await mail.loadFolders(cfg.id, false);
    },
    [mail, closeAddDialog, t, toast],
  );

  const test = useCallback(async (form: AccountForm): Promise<TestResult> => {
    const reply = await accountCheck(accountConfigOf(form, PROBE_ACCOUNT_ID, 0), form.password);
    if (!reply.ok) return { ok: false, code: reply.error.code || "INTERNAL" };
    const data = (reply.data ?? {}) as { imap?: unknown; smtp?: unknown };
    const imap = sideError(data.imap);
    if (imap) return { ok: false, code: imap.code };
    const smtp = sideError(data.smtp);
    if (smtp) return { ok: true, smtpWarning: errorText(smtp) };
    return { ok: true };
  }, []);

  const googleSignIn = useCallback(
    async (clientId: string | null, useProxy: boolean): Promise<{ ok: boolean; message?: string }> => {
      const reply = await oauthGmailLogin(clientId, useProxy);
      if (!reply.ok) return { ok: false, message: errorText(reply.error) };
      const data = (reply.data ?? {}) as { account?: AccountView; sendingReady?: boolean };
      closeAddDialog();
      const account = data.account;
      if (account) {
        const synced = await syncAccount(account.id);
        await mail.loadAccounts();
        if (synced.ok) {
          toast.show(
            data.sendingReady
              ? { message: t("account.manage.added", { email: account.email }), duration: ADDED_TOAST_MS }
              : { message: t("account.oauth.receivingOnly", { email: account.email }), duration: RECEIVING_ONLY_TOAST_MS },
          );
        } else {
          toast.show({ message: t("actions.syncFailed", { msg: errorText(synced.error) }), duration: SIGN_IN_SYNC_FAILED_TOAST_MS });
        }
      } else await mail.loadAccounts();
      return { ok: true };
    },
    [mail, closeAddDialog, t, toast],
  );

  const toggle = useCallback(
    async (id: string) => {
      const account = mail.accounts.find((a) => a.id === id);
      if (!account) return;
      const reply = await accountUpdate({ ...account, disabled: !account.disabled });
      if (!reply.ok) {
        toast.show({ message: t("account.manage.toggleFailed", { msg: errorText(reply.error) }) });
        return;
      }
      await mail.loadAccounts();
    },
    [mail, t, toast],
  );

  const remove = useCallback(
    async (id: string) => {
      const reply = await accountDelete(id);
      if (!reply.ok) {
        toast.show({ message: t("account.manage.deleteFailed", { msg: errorText(reply.error) }) });
        return;
      }
      toast.show({ message: t("account.manage.deleted") });
      await mail.loadAccounts();
    },
    [mail, t, toast],
  );

  const reconnect = useCallback(
    async (id: string) => {
      const account = mail.accounts.find((a) => a.id === id);
      await oauthGmailLogin(null, account?.useProxy === true);
      await mail.loadAccounts();
    },
    [mail],
  );

  const reauthenticate = useCallback(
    async (id: string, password: string): Promise<string | null> => {
      const reply = await invokeCommand("account_reauthenticate", { id, password });
      if (!reply.ok) return errorText(reply.error);
      toast.show({ message: t("account.manage.reauthenticated") });
      await mail.loadAccounts();
      return null;
    },
    [mail, t, toast],
  );

  return { add, test, googleSignIn, toggle, remove, reconnect, reauthenticate };
}
