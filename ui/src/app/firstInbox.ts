// The inbox as the document's first answers hold it: the account list, the
// first enabled account's folders and its inbox's first page, and the mail
// center's accounts (the list waits on both lists). The window's first render
// draws it from them, so the rows come with React's first commit instead of a
// render (and often a frame) later.
import type { AccountView } from "../accounts/types";
import type { CenterAccount } from "../center/client";
import { peekFirstAnswer, takeFirstAnswer, type Envelope } from "../commands";
import { folderListArgs, mailListArgs } from "../mail/api";
import { ALL_PAGE_SIZE } from "../mail/loadFolderPages";
import type { FolderInfo, MessageEnvelope } from "../mail/types";

export interface FirstMailbox {
  /** The account list as answered. */
  accounts: AccountView[];
  /** The first enabled account, whose folders and inbox these are. */
  accountId: string;
  /** Its folders, each with its `accountId`. */
  folders: FolderInfo[];
  inboxId: string;
  /** The inbox's first page, as `mail_list` answered it. */
  messages: MessageEnvelope[];
}

/** The folder with special use "inbox", else the first. */
export function pickInbox(folders: FolderInfo[]): FolderInfo | undefined {
  return folders.find((f) => f.specialUse === "inbox") ?? folders[0];
}

/** The enabled accounts after the first, whose folders the first answers do not hold. */
export const otherEnabled = (first: FirstMailbox): AccountView[] =>
  first.accounts.filter((a) => !a.disabled && a.id !== first.accountId);

const listOf = <T>(reply: Envelope | undefined): T[] | null =>
  reply?.ok && Array.isArray(reply.data) ? (reply.data as T[]) : null;

// As the mailbox's loads would have asked for them, or null with nothing taken.
function takeMailbox(): FirstMailbox | null {
  const accounts = listOf<AccountView>(peekFirstAnswer("account_list"));
  const account = accounts?.find((a) => !a.disabled);
  if (!accounts || !account) return null;
  const folderArgs = folderListArgs(account.id);
  const folders = listOf<FolderInfo>(peekFirstAnswer("folder_list", folderArgs))?.map((f) => ({ ...f, accountId: account.id }));
  const inbox = folders && pickInbox(folders);
  if (!folders || !inbox) return null;
  const pageArgs = mailListArgs(account.id, inbox.id, 0, ALL_PAGE_SIZE);
  const messages = listOf<MessageEnvelope>(peekFirstAnswer("mail_list", pageArgs));
  if (!messages) return null;
  takeFirstAnswer("account_list");
  takeFirstAnswer("folder_list", folderArgs);
  takeFirstAnswer("mail_list", pageArgs);
  return { accounts, accountId: account.id, folders, inboxId: inbox.id, messages };
}

// An answer of another shape stays for the center's own load, which reports it.
function takeCenterAccounts(): CenterAccount[] | null {
  const reply = peekFirstAnswer("center_accounts");
  const data = reply?.ok ? (reply.data as { accounts?: unknown } | null) : null;
  if (!data || typeof data !== "object" || !Array.isArray(data.accounts)) return null;
  takeFirstAnswer("center_accounts");
  return data.accounts as CenterAccount[];
}

let mailbox: FirstMailbox | null = null;
let centerAccounts: CenterAccount[] | null = null;

/** Takes from the document's answers what the first render can draw; each other answer stays for its load. */
export function takeFirstInbox(): void {
  mailbox = takeMailbox();
  centerAccounts = takeCenterAccounts();
}

/** What `takeFirstInbox` took, until the start ends. */
export const firstMailbox = (): FirstMailbox | null => mailbox;
export const firstCenterAccounts = (): CenterAccount[] | null => centerAccounts;

/** The start has ended: a later mount loads as usual. */
export function dropFirstInbox(): void {
  mailbox = null;
  centerAccounts = null;
}
