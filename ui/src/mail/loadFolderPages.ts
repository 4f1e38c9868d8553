// Reads a folder page by page: the newest 100 for "all", the whole folder
// 500 at a time for "unread".
import { errorText } from "../commands";
import { mailList } from "./api";
import { filterMessages, type ListFilter, type MessageEnvelope } from "./types";

export const ALL_PAGE_SIZE = 100;
export const UNREAD_PAGE_SIZE = 500;

export interface LoadFolderPagesOptions {
  accountId: string;
  folderId: string;
  filter: ListFilter;
  isCurrent: () => boolean;
}

/** Thrown with the user's text when a page cannot be read. */
export class ListLoadError extends Error {}

export async function loadFolderPages({
  accountId,
  folderId,
  filter,
  isCurrent,
}: LoadFolderPagesOptions): Promise<MessageEnvelope[] | null> {
  const pageSize = filter === "unread" ? UNREAD_PAGE_SIZE : ALL_PAGE_SIZE;
  const byId = new Map<string, MessageEnvelope>();
  for (let offset = 0; ; offset += pageSize) {
    const reply = await mailList(accountId, folderId, offset, pageSize);
    if (!isCurrent()) return null;
    if (!reply.ok) throw new ListLoadError(errorText(reply.error));
    const page = Array.isArray(reply.data) ? reply.data : [];
    // A repeated id keeps its first position and takes the later record.
    for (const message of filterMessages(page, filter)) byId.set(message.id, message);
    if (filter === "all" || page.length < pageSize) return [...byId.values()];
  }
}
