// Reads the first page of a folder view: the newest 100 for "all"; for
// "unread" the page of the unread view at the given place, read on the back
// end, so the view never has to hold the whole folder.
import { errorText } from "../commands";
import { mailList } from "./api";
import { WINDOW_PAGE_SIZE } from "./messageWindow";
import { filterMessages, type ListFilter, type MessageEnvelope } from "./types";

export const ALL_PAGE_SIZE = 100;

export interface LoadFolderPagesOptions {
  accountId: string;
  folderId: string;
  filter: ListFilter;
  isCurrent: () => boolean;
  /** Where the unread page starts (view index) and how many rows it asks for. */
  offset?: number;
  limit?: number;
}

/** Thrown with the user's text when a page cannot be read. */
export class ListLoadError extends Error {}

export async function loadFolderPages({
  accountId,
  folderId,
  filter,
  isCurrent,
  offset = 0,
  limit,
}: LoadFolderPagesOptions): Promise<MessageEnvelope[] | null> {
  const unread = filter === "unread";
  const reply = unread
    ? await mailList(accountId, folderId, offset, limit ?? WINDOW_PAGE_SIZE, true)
    : await mailList(accountId, folderId, 0, ALL_PAGE_SIZE);
  if (!isCurrent()) return null;
  if (!reply.ok) throw new ListLoadError(errorText(reply.error));
  const page = Array.isArray(reply.data) ? reply.data : [];
  // A repeated id keeps its first position and takes the later record.
  const byId = new Map<string, MessageEnvelope>();
  for (const message of filterMessages(page, filter)) byId.set(message.id, message);
  return [...byId.values()];
}
