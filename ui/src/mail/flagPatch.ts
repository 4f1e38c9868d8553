// Marks and moves go to the back end in chunks, and the list changes only for
// chunks the back end confirmed.
import { errorText } from "../commands";
import { mailList, mailMark, mailMove } from "./api";
import type { FlagPatch, MessageEnvelope } from "./types";

export const CHUNK_SIZE = 1000;
export const FOLDER_PAGE_SIZE = 500;

export interface ListOperations {
  mark?: (ids: string[], patch: FlagPatch) => Promise<number>;
  markFolderRead?: () => Promise<number>;
  restore?: (ids: string[]) => Promise<number>;
}

/** A bulk action that stopped; `message` is the text for the user. */
export class BulkActionError extends Error {}

export interface ApplyPatchHooks {
  mark?: ListOperations["mark"];
  /** Called after each confirmed chunk that is not a deletion. */
  onConfirmed: (ids: string[], patch: FlagPatch) => void;
  /** Called after each confirmed chunk. */
  onChunkDone: (ids: string[]) => void;
  messagesChanged: string;
}

async function sendChunk(chunk: string[], patch: FlagPatch, mark: ListOperations["mark"]): Promise<number> {
  if (mark) return mark(chunk, patch);
  const reply = patch.deleted === true ? await mailMove(chunk, "trash") : await mailMark(chunk, patch);
  if (!reply.ok) throw new BulkActionError(errorText(reply.error));
  return Number(reply.data);
}

export async function applyFlagPatch(ids: string[], patch: FlagPatch, hooks: ApplyPatchHooks): Promise<number> {
  for (let start = 0; start < ids.length; start += CHUNK_SIZE) {
    const chunk = ids.slice(start, start + CHUNK_SIZE);
    let count: number;
    try {
      count = await sendChunk(chunk, patch, hooks.mark);
    } catch (err) {
      throw err instanceof BulkActionError ? err : new BulkActionError(err instanceof Error ? err.message : String(err));
    }
    if (count !== chunk.length) throw new BulkActionError(hooks.messagesChanged);
    if (patch.deleted !== true) hooks.onConfirmed(chunk, patch);
    hooks.onChunkDone(chunk);
  }
  return ids.length;
}

export function patchMessages(messages: MessageEnvelope[], ids: string[], patch: FlagPatch): MessageEnvelope[] {
  const set = new Set(ids);
  return messages.map((m) => (set.has(m.id) ? { ...m, flags: { ...m.flags, ...patch } } : m));
}

/** Ids of every unseen message of the folder, loaded in the list or not. */
export async function collectUnreadIds(accountId: string, folderId: string): Promise<string[]> {
  const ids: string[] = [];
  for (let offset = 0; ; offset += FOLDER_PAGE_SIZE) {
    const reply = await mailList(accountId, folderId, offset, FOLDER_PAGE_SIZE);
    if (!reply.ok) throw new BulkActionError(errorText(reply.error));
    const page = Array.isArray(reply.data) ? reply.data : [];
    for (const message of page) if (!message.flags.seen) ids.push(message.id);
    if (page.length < FOLDER_PAGE_SIZE) return ids;
  }
}
