// The UI's side of the mail center: every call goes through the back end's
// center_* commands, whose failures reach the caller as a thrown
// `CenterError`. Mailboxes of the mail center are read request by request,
// never synchronised, so this module also holds the records the views read.
import { documentLocale, invokeCommand, type CommandArgs } from "../commands";
import { hasKey, translate } from "../i18n/translate";
import type { FolderInfo } from "../mail/types";
import type { CenterDraft } from "./drafts";

/** A connected mailbox of the mail center. */
export interface CenterAccount {
  id: string;
  connectionId: string;
  origin?: string;
  subject?: string;
  email: string;
  displayName: string;
  disabled?: boolean;
  blocked?: boolean;
}

export interface CenterRequest {
  method: "GET" | "POST" | "PATCH";
  path: string;
  query?: Record<string, string>;
  body?: unknown;
}

/** The answer of `center_request`: live, or the cached one when the mail center could not be reached. */
export interface Cached<T = unknown> {
  data: T;
  offline: boolean;
  cachedAt: string;
}

export class CenterError extends Error {
  constructor(
    readonly code: string,
    message?: string,
  ) {
    super(message || code);
    this.name = "CenterError";
  }
}

export async function centerCall<T = unknown>(name: string, args?: CommandArgs): Promise<T> {
  const reply = await invokeCommand<T>(name, args);
  if (!reply.ok) throw new CenterError(String(reply.error?.code ?? "INTERNAL"), String(reply.error?.message ?? ""));
  return reply.data;
}

export function centerRequest<T = unknown>(accountId: string, request: CenterRequest): Promise<Cached<T>> {
  return centerCall<Cached<T>>("center_request", {
    accountId,
    request: { method: request.method, path: request.path, query: request.query ?? {}, body: request.body ?? null },
  });
}

/** A path below "/messages" or another collection; ids from the mail center are encoded per segment. */
export const centerPath = (...segments: (string | number)[]) =>
  `/${segments.map((s, i) => (i === 0 ? String(s) : encodeURIComponent(String(s)))).join("/")}`;

export const listCenterDrafts = async (accountId: string): Promise<CenterDraft[]> => {
  const list = await centerCall<unknown>("center_local_draft", { accountId, action: "list", value: null });
  return Array.isArray(list) ? (list as CenterDraft[]) : [];
};

export const putCenterDraft = (accountId: string, draft: CenterDraft) =>
  centerCall("center_local_draft", { accountId, action: "put", value: draft });

export const removeCenterDraft = (accountId: string, id: string) =>
  centerCall("center_local_draft", { accountId, action: "remove", value: { id } });

export const isCenterAccessError = (err: unknown): err is CenterError =>
  err instanceof CenterError && (err.code === "MAIL_AUTH_REQUIRED" || err.code === "MAIL_ACCESS_DENIED");

export function centerErrorText(err: unknown): string {
  if (err instanceof CenterError) {
    const key = `center.errors.${err.code}`;
    const locale = documentLocale();
    return hasKey(locale, key) ? translate(locale, key) : err.message;
  }
  if (err instanceof Error) return err.message;
  return String(err);
}

export const centerViews = ["inbox", "sent", "drafts", "archive", "spam", "trash"] as const;
export type CenterView = (typeof centerViews)[number];

export const isCenterView = (value: string): value is CenterView => (centerViews as readonly string[]).includes(value);

/** Views that list received mail: flags, the unread filter and marking the folder read. */
export const isIncomingView = (view: string) => view !== "sent" && view !== "drafts";

export interface CenterFolder extends FolderInfo {
  uidValidity: number;
  lastSeenUid: number;
  subscribed: boolean;
}

export type UnreadCounts = Record<string, number>;

/** The sidebar's folders of one mailbox; counts unknown (-1) until they have been read. */
export function centerFolders(account: Pick<CenterAccount, "id">, counts?: UnreadCounts | null): CenterFolder[] {
  return centerViews.map((view) => ({
    id: `${account.id}:${view}`,
    accountId: account.id,
    name: view,
    path: view,
    specialUse: view === "spam" ? "junk" : view,
    uidValidity: 0,
    lastSeenUid: 0,
    unreadCount: counts ? (Number.isFinite(counts[view]) ? counts[view] : 0) : -1,
    totalCount: -1,
    subscribed: true,
  }));
}

// Records of the answers, as far as the views read them.

export interface CenterMessageItem {
  id: string;
  subject?: string;
  sender?: string;
  received_at?: string;
  is_read?: boolean;
  starred?: boolean;
  parse_state?: string;
}

export interface CenterAttachmentPart {
  part_index: number;
  filename?: string;
  byte_size?: number;
  content_type?: string;
  scan_status?: string;
}

export interface CenterMessageDetail {
  message: {
    id: string;
    subject?: string;
    sender?: string;
    recipients?: string[];
    cc?: string[];
    reply_to?: string[];
    received_at?: string;
    text_body?: string;
  };
  attachments?: CenterAttachmentPart[];
}

export interface CenterOutboundItem {
  id: string;
  status?: string;
  mailbox?: string;
  created_at?: string;
  last_error?: unknown;
  payload?: {
    subject?: string;
    to?: string[];
    text?: string;
    attachments?: { filename?: string; content_type?: string; byte_size?: number }[];
  };
  compose?: CenterDraft;
}

/** Items of a list answer; anything that is not a list counts as none. */
export function itemsOf<T>(data: unknown): T[] {
  const items = (data as { items?: unknown } | null | undefined)?.items;
  return Array.isArray(items) ? (items as T[]) : [];
}
