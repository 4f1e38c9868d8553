// Typed calls of the mailbox commands; each resolves to the reply envelope.
import { invokeCommand } from "../commands";
import type { FlagPatch, FolderInfo, MailBody, MessageEnvelope } from "./types";

// The arguments of the window's first loads, which the back end also runs
// before the document goes out: it writes them in this form, byte for byte.
export const folderListArgs = (accountId: string) => ({ accountId });
export const mailListArgs = (accountId: string, folderId: string, offset: number, limit: number, unread = false) => ({
  accountId,
  folderId,
  offset,
  limit,
  ...(unread ? { unread: true } : {}),
});

export const folderList = (accountId: string) => invokeCommand<FolderInfo[]>("folder_list", folderListArgs(accountId));

/** A page of the folder, newest first; `unread` pages through the unread view only. */
export const mailList = (accountId: string, folderId: string, offset: number, limit: number, unread = false) =>
  invokeCommand<MessageEnvelope[]>("mail_list", mailListArgs(accountId, folderId, offset, limit, unread));

export interface UnreadPage {
  messages: MessageEnvelope[];
  offset: number;
  targetId: string | null;
}

export const mailUnreadPage = (accountId: string, folderId: string) =>
  invokeCommand<UnreadPage>("mail_unread_page", { accountId, folderId });

export const mailGetBody = (messageId: string, allowRemote: boolean) =>
  invokeCommand<MailBody>("mail_get_body", { messageId, allowRemote });

export const mailMark = (messageIds: string[], patch: FlagPatch) =>
  invokeCommand<number>("mail_mark", { messageIds, ...patch });

export const mailMove = (messageIds: string[], destination: "trash" | "inbox") =>
  invokeCommand<number>("mail_move", { messageIds, destination });

export const sentArchiveStatus = (accountId: string) =>
  invokeCommand<{ pending: number; uncertain: number }>("sent_archive_status", { accountId });
