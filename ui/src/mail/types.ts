// Records the mailbox views exchange with the back end, as far as they read them.

export interface MessageFlags {
  seen: boolean;
  flagged: boolean;
  deleted: boolean;
  draft?: boolean;
}

export interface MessageEnvelope {
  id: string;
  accountId: string;
  folderId?: string;
  uid: number;
  messageId?: string | null;
  subject: string;
  fromName: string;
  fromAddr: string;
  to?: string;
  date?: string | null;
  size?: number;
  preview?: string;
  hasAttachments?: boolean;
  oversized?: boolean;
  flags: MessageFlags;
}

export interface FolderInfo {
  id: string;
  accountId: string;
  name: string;
  path?: string;
  specialUse?: string | null;
  unreadCount: number;
  totalCount: number;
}

export interface AttachmentInfo {
  id?: string;
  filename: string;
  size: number;
  dangerous: boolean;
  mime: string;
  cid?: string | null;
}

export interface MailBody {
  text: string | null;
  html: string | null;
  truncated: boolean;
  remoteImagesBlocked: boolean;
  attachments: AttachmentInfo[];
}

export type FlagPatch = Partial<Pick<MessageFlags, "seen" | "flagged" | "deleted">>;

export type ListFilter = "all" | "unread";

export type Density = "compact" | "comfortable" | "relaxed";

export const ROW_HEIGHTS: Record<Density, number> = { compact: 56, comfortable: 72, relaxed: 88 };

export interface FocusTarget {
  id: string;
  request: number;
}

/** The unread view keeps the messages that are neither seen nor deleted. */
export function filterMessages(messages: MessageEnvelope[], filter: ListFilter): MessageEnvelope[] {
  if (filter === "all") return messages;
  return messages.filter((m) => !m.flags.seen && !m.flags.deleted);
}
