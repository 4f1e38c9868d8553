// Envelopes and folders for the mailbox tests.
import type { FolderInfo, MessageEnvelope } from "../mail/types";

export function envelope(n: number, extra: Partial<MessageEnvelope> = {}): MessageEnvelope {
  return {
    id: `acc1:inbox:${n}`,
    accountId: "acc1",
    folderId: "inbox",
    uid: n,
    messageId: null,
    subject: `Subject ${n}`,
    fromName: `Sender ${n}`,
    fromAddr: `s${n}@example.test`,
    to: "me@example.test",
    date: new Date(Date.UTC(2026, 0, 1) + n * 60_000).toISOString(),
    size: 1000,
    preview: `Preview ${n}`,
    hasAttachments: false,
    oversized: false,
    flags: { seen: false, flagged: false, deleted: false },
    ...extra,
  };
}

/** n messages, newest (highest uid) first. */
export function envelopes(count: number, extra: (n: number) => Partial<MessageEnvelope> = () => ({})) {
  return Array.from({ length: count }, (_, i) => envelope(count - i, extra(count - i)));
}

export function folder(extra: Partial<FolderInfo> = {}): FolderInfo {
  return { id: "inbox", accountId: "acc1", name: "INBOX", specialUse: "inbox", unreadCount: 3, totalCount: 10, ...extra };
}

/** A promise and the function that settles it. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((ok) => (resolve = ok));
  return { promise, resolve };
}
