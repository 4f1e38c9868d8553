// How mail-center items look to the shared message list, and how replies
// and forwards of a received message are addressed.
import type { MessageEnvelope } from "../mail/types";
import type { CenterAccount, CenterMessageDetail, CenterMessageItem, CenterOutboundItem } from "./client";
import { newCenterDraft, type CenterDraft } from "./drafts";

export type CenterListItem =
  | { kind: "in"; value: CenterMessageItem }
  | { kind: "out"; value: CenterOutboundItem }
  | { kind: "local"; value: CenterDraft };

export const PREVIEW_CHARS = 160;

/** The text inside the first pair of angle brackets, else the trimmed text. */
export function extractAddress(text: string): string {
  const match = /<([^>]*)>/.exec(text);
  return (match ? match[1] : text).trim();
}

/**
 * A sender text, a bare address or "Name <addr>", as the reader's header
 * shows it: the display name and the address apart, so the header's own
 * brackets never wrap a text that already has them. A quoted name is
 * unquoted, and brackets inside it are part of the name.
 */
export function senderParts(text: string): { name: string; address: string } {
  const trimmed = text.trim();
  const quoted = /^"((?:[^"\\]|\\.)*)"/.exec(trimmed);
  const rest = quoted ? trimmed.slice(quoted[0].length) : trimmed;
  const open = rest.indexOf("<");
  const close = open < 0 ? -1 : rest.indexOf(">", open);
  if (close < 0) return { name: "", address: trimmed };
  const lead = rest.slice(0, open);
  const name = quoted ? quoted[1].replace(/\\(.)/g, "$1") + lead : lead;
  return { name: name.trim(), address: rest.slice(open + 1, close).trim() };
}

export function centerEnvelope(item: CenterListItem, account: Pick<CenterAccount, "id" | "email">, view: string): MessageEnvelope {
  const incoming = item.kind === "in";
  const out = item.kind === "out" ? item.value : null;
  const local = item.kind === "local" ? item.value : null;
  const text = out?.payload?.text ?? local?.text ?? "";
  const attachments = out ? (out.payload?.attachments ?? []) : (local?.attachments ?? []);
  const date = item.kind === "in" ? item.value.received_at : out?.created_at;
  return {
    id: item.value.id,
    accountId: account.id,
    folderId: `${account.id}:${view}`,
    uid: 0,
    messageId: null,
    size: 0,
    oversized: false,
    fromName: "",
    subject: (out ? out.payload?.subject : (item.value as { subject?: string }).subject) ?? "",
    fromAddr: item.kind === "in" ? (item.value.sender ?? "") : account.email,
    to: incoming ? account.email : (out?.payload?.to ?? local?.to ?? []).join(", "),
    date: date ?? null,
    flags: {
      seen: !(item.kind === "in" && item.value.is_read !== true),
      flagged: item.kind === "in" && item.value.starred === true,
      deleted: view === "trash",
      draft: view === "drafts",
    },
    hasAttachments: !incoming && attachments.length > 0,
    preview: incoming ? "" : text.slice(0, PREVIEW_CHARS),
  };
}

const ANSWERED = /^(re|fw|fwd):/i;

export function answerSubject(subject: string, forward: boolean): string {
  if (ANSWERED.test(subject)) return subject;
  return `${forward ? "Fw" : "Re"}: ${subject}`;
}

/** The draft of a reply, reply all or forward of an opened message. */
export function answerDraft(
  account: Pick<CenterAccount, "email">,
  detail: CenterMessageDetail,
  mode: "reply" | "reply_all" | "forward",
): CenterDraft {
  const message = detail.message;
  const own = account.email.toLowerCase();
  const replyTo = message.reply_to ?? [];
  const targets = (replyTo.length > 0 ? replyTo : message.sender ? [message.sender] : [])
    .map(extractAddress)
    .filter((a) => a !== "" && a.toLowerCase() !== own);
  const cc: string[] = [];
  if (mode === "reply_all") {
    const taken = new Set([own, ...targets.map((a) => a.toLowerCase())]);
    for (const address of [...(message.recipients ?? []), ...(message.cc ?? [])].map(extractAddress)) {
      const key = address.toLowerCase();
      if (address === "" || taken.has(key)) continue;
      taken.add(key);
      cc.push(address);
    }
  }
  const forward = mode === "forward";
  return {
    ...newCenterDraft(account.email),
    mode,
    parent: message.id,
    to: forward ? [] : targets,
    cc,
    subject: answerSubject(message.subject ?? "", forward),
    include_attachments: forward && (detail.attachments?.length ?? 0) > 0,
  };
}
