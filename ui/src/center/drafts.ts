// A mail-center draft lives twice: as the mailbox's local draft in the back
// end, and as an outbound item on the mail center. Saving and sending are
// the same POST; each one is journalled in the local draft before it leaves
// and reconciled with the server copy before anything new is sent, so a
// request whose outcome is unknown is never sent twice blindly.
import { CenterError, centerRequest, itemsOf, putCenterDraft, removeCenterDraft, type CenterOutboundItem } from "./client";

export type CenterDraftMode = "new" | "reply" | "reply_all" | "forward";

export interface CenterDraftAttachment {
  filename?: string;
  content_type?: string;
  byte_size?: number;
  /** Base64 bytes of a file not yet on the server. */
  content?: string;
  /** An attachment already on the server. */
  token?: string;
  index?: number;
}

export type OutboundAttachment = { token: string } | { filename: string; content_type: string; content: string };

/** The body of POST "/outbound". */
export interface OutboundRequest extends Omit<CenterDraft, "attempt" | "conflict" | "attachments"> {
  attachments: OutboundAttachment[];
  send: boolean;
  request_id: string;
}

export interface CenterDraft {
  id: string;
  mailbox: string;
  mode: CenterDraftMode;
  parent?: string;
  to: string[];
  cc: string[];
  subject: string;
  text: string;
  include_original: boolean;
  include_attachments: boolean;
  attachments: CenterDraftAttachment[];
  revision: string;
  attempt?: { body: OutboundRequest };
  conflict?: boolean;
}

export interface SaveOutcome {
  queued: boolean;
  offline: boolean;
}

export function newCenterDraft(mailbox: string): CenterDraft {
  return {
    id: crypto.randomUUID(),
    mailbox,
    mode: "new",
    to: [],
    cc: [],
    subject: "",
    text: "",
    include_original: true,
    include_attachments: false,
    attachments: [],
    revision: "new",
  };
}

export const splitRecipients = (text: string) =>
  text
    .split(/[,;\r\n]/)
    .map((s) => s.trim())
    .filter((s) => s !== "");

/** One "@", no white space, and a "." inside the part after it. */
export function isAddressShape(address: string): boolean {
  if (/\s/.test(address)) return false;
  const parts = address.split("@");
  if (parts.length !== 2) return false;
  const domain = parts[1];
  const dot = domain.indexOf(".", 1);
  return dot > 0 && dot < domain.length - 1;
}

export function readAttachmentFile(file: File): Promise<CenterDraftAttachment> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result ?? "");
      resolve({
        filename: file.name,
        content_type: file.type || "application/octet-stream",
        byte_size: file.size,
        content: url.slice(url.indexOf(",") + 1),
      });
    };
    reader.onerror = () => reject(new Error("FILE_READ"));
    reader.readAsDataURL(file);
  });
}

const requestAttachment = (a: CenterDraftAttachment): OutboundAttachment =>
  a.token ? { token: a.token } : { filename: a.filename ?? "", content_type: a.content_type ?? "", content: a.content ?? "" };

export function outboundRequest(draft: CenterDraft, send: boolean): OutboundRequest {
  const { attempt: _attempt, conflict: _conflict, ...rest } = draft;
  return { ...rest, attachments: draft.attachments.map(requestAttachment), send, request_id: crypto.randomUUID() };
}

const sameContent = (value: CenterDraft, sent: OutboundRequest) =>
  JSON.stringify([
    value.to,
    value.cc,
    value.subject,
    value.text,
    value.include_original,
    value.include_attachments,
    value.attachments.map(requestAttachment),
  ]) ===
  JSON.stringify([sent.to, sent.cc, sent.subject, sent.text, sent.include_original, sent.include_attachments, sent.attachments]);

const conflictError = () => new CenterError("MAIL_CONFLICT");

function revisionOf(data: unknown): string {
  const revision = (data as { revision?: unknown } | null | undefined)?.revision;
  if (typeof revision !== "string" || revision === "") throw new CenterError("MAIL_PROTOCOL");
  return revision;
}

/** The saves and sends of one open draft, one after another. */
export class CenterDraftStore {
  value: CenterDraft;
  private queue: Promise<unknown> = Promise.resolve();
  // Once queued the draft is gone locally; a save still waiting must not bring it back.
  private sent = false;

  constructor(
    readonly accountId: string,
    draft: CenterDraft,
  ) {
    this.value = structuredClone(draft);
  }

  save(draft: CenterDraft, send: boolean): Promise<SaveOutcome> {
    const run = this.queue.then(() => this.runSave(draft, send));
    this.queue = run.catch(() => {});
    return run;
  }

  private store() {
    return putCenterDraft(this.accountId, this.value);
  }

  private async runSave(draft: CenterDraft, send: boolean): Promise<SaveOutcome> {
    if (this.sent) return { queued: true, offline: false };
    const { attempt: _a, conflict: _c, ...given } = structuredClone(draft);
    const next: CenterDraft = { ...given, revision: this.value.revision };
    if (this.value.attempt) next.attempt = this.value.attempt;
    if (this.value.conflict) next.conflict = true;
    this.value = next;
    await this.store();
    if (this.value.conflict) throw conflictError();
    try {
      if (await this.reconcile()) return { queued: true, offline: false };
      const body = outboundRequest(this.value, send);
      this.value.attempt = { body };
      await this.store();
      const answer = await centerRequest(this.accountId, { method: "POST", path: "/outbound", body });
      this.value.revision = revisionOf(answer.data);
      delete this.value.attempt;
      await this.store();
      if (send) await this.finishSend(body);
      return { queued: send, offline: false };
    } catch (err) {
      if (err instanceof CenterError && err.code === "MAIL_CONFLICT" && !this.value.conflict) {
        this.value.conflict = true;
        await this.store();
      }
      // Offline, a save is kept locally with its attempt; the next save reconciles first.
      if (!send && err instanceof CenterError && err.code === "MAIL_NETWORK") return { queued: false, offline: true };
      throw err;
    }
  }

  /** The server's copy of this draft, or null when it has none. */
  private async current(): Promise<CenterOutboundItem | null> {
    const queries: Record<string, string>[] = [{ id: this.value.id, status: "draft" }, { id: this.value.id }];
    for (const query of queries) {
      const answer = await centerRequest(this.accountId, { method: "GET", path: "/outbound", query });
      if (answer.offline) throw new CenterError("MAIL_NETWORK");
      const copy = itemsOf<CenterOutboundItem>(answer.data).find((item) => item.id === this.value.id);
      if (copy) return copy;
    }
    return null;
  }

  /** Settles an attempt whose outcome is unknown; true when that completed a send. */
  private async reconcile(): Promise<boolean> {
    const attempt = this.value.attempt;
    if (!attempt) return false;
    const body = attempt.body;
    const copy = await this.current();
    const isDraft = copy?.status === "draft";
    if (copy && copy.compose?.revision === body.request_id) {
      if (body.send === isDraft) throw conflictError();
      this.value.revision = body.request_id;
    } else {
      const moved = copy ? !isDraft || copy.compose?.revision !== body.revision : body.revision !== "new";
      if (moved) {
        this.value.conflict = true;
        await this.store();
        throw conflictError();
      }
      const answer = await centerRequest(this.accountId, { method: "POST", path: "/outbound", body });
      this.value.revision = revisionOf(answer.data);
    }
    delete this.value.attempt;
    await this.store();
    if (!body.send) return false;
    await this.finishSend(body);
    return true;
  }

  /** Edits made after the send began stay as a new local draft; the sent one goes. */
  private async finishSend(sent: OutboundRequest) {
    if (!sameContent(this.value, sent)) {
      const { attempt: _a, conflict: _c, ...rest } = structuredClone(this.value);
      await putCenterDraft(this.accountId, { ...rest, id: crypto.randomUUID(), revision: "new" });
    }
    await removeCenterDraft(this.accountId, sent.id);
    this.sent = true;
  }
}
