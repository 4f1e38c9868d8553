// The assistant conversation as the panel holds it: client ids, the chat
// events the back end streams during a turn and how they fold into the
// messages, the mailbox the panel works on, and the readers of the answers
// it uses. Everything here is plain data; model output stays text.
import type { CommandError } from "../commands";

export interface Egress {
  read: number;
  chars: number;
  tools: number;
}

export interface ChatMessage {
  role: "user" | "assistant";
  text: string;
  error?: CommandError;
  stopped?: boolean;
  egress?: Egress;
}

/** A pending AI draft as the back end writes it. */
export interface DraftView {
  id: string;
  inReplyTo: string;
  to: string;
  subject: string;
  body: string;
  quoted: string;
  accountId: string;
  createdAt: number;
}

export interface AssistantAccount {
  id: string;
  email: string;
}

/** Ids that an event must carry to belong to the turn in flight. */
export interface TurnIds {
  sessionId: string;
  operationId: string;
  accountId: string;
}

export type AutonomyLevelShown = "L1" | "L2" | "L3";

const BASE36 = "0123456789abcdefghijklmnopqrstuvwxyz";
// 252 is the largest multiple of 36 below 256: bytes from it up are
// redrawn, so every character is equally likely.
const UNBIASED_LIMIT = 252;

function randomBase36(count: number): string {
  let out = "";
  const bytes = new Uint8Array(16);
  while (out.length < count) {
    crypto.getRandomValues(bytes);
    for (const b of bytes) {
      if (b < UNBIASED_LIMIT && out.length < count) out += BASE36[b % 36];
    }
  }
  return out;
}

/** "s-", the time in milliseconds, "-" and six random base-36 characters. */
export function newClientId(now: number = Date.now()): string {
  return `s-${now}-${randomBase36(6)}`;
}

/**
 * The mailbox the panel works on: the one chosen in the panel while the
 * frame still offers it; else none when the frame shows a mailbox the
 * assistant may not use; else the frame's.
 */
export function effectiveMailbox(
  chosen: string | null,
  accounts: readonly AssistantAccount[],
  accountId: string | null | undefined,
  accountEmail: string | null | undefined,
): string | null {
  if (chosen !== null && accounts.some((a) => a.id === chosen)) return chosen;
  if (frameMailboxUnusable(accounts, accountId, accountEmail)) return null;
  return accountId ? accountId : null;
}

/** The frame shows a mailbox (it has an address) that is not in the assistant's list. */
export function frameMailboxUnusable(
  accounts: readonly AssistantAccount[],
  accountId: string | null | undefined,
  accountEmail: string | null | undefined,
): boolean {
  return Boolean(accountEmail) && !accounts.some((a) => a.id === accountId);
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

const count = (value: unknown): number =>
  typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : 0;

/** Whether an "ai://chat-event" payload belongs to the turn in flight: all three ids equal. */
export function belongsToTurn(payload: unknown, current: TurnIds): boolean {
  if (!isRecord(payload)) return false;
  return (
    payload.sessionId === current.sessionId &&
    payload.operationId === current.operationId &&
    payload.accountId === current.accountId
  );
}

/** A `DraftView` read from an answer or an event, or null when it is not one. */
export function asDraftView(value: unknown): DraftView | null {
  if (!isRecord(value)) return null;
  const texts = ["id", "inReplyTo", "to", "subject", "body", "quoted", "accountId"] as const;
  for (const key of texts) if (typeof value[key] !== "string") return null;
  return {
    id: value.id as string,
    inReplyTo: value.inReplyTo as string,
    to: value.to as string,
    subject: value.subject as string,
    body: value.body as string,
    quoted: value.quoted as string,
    accountId: value.accountId as string,
    createdAt: count(value.createdAt),
  };
}

export interface StreamStep {
  messages: ChatMessage[];
  /** The draft the event asks the user to review, when it carries one. */
  draft?: DraftView;
}

/**
 * Folds one accepted chat event into the conversation. Deltas grow the
 * last assistant message or start one; egress lands on the last message
 * only when that is the assistant's; a created draft goes to review and
 * leaves the conversation as it is; other kinds change nothing.
 */
export function applyChatEvent(messages: ChatMessage[], event: unknown): StreamStep {
  if (!isRecord(event)) return { messages };
  const last = messages.at(-1);
  switch (event.kind) {
    case "delta": {
      const text = typeof event.text === "string" ? event.text : "";
      if (last?.role === "assistant") return { messages: [...messages.slice(0, -1), { ...last, text: last.text + text }] };
      return { messages: [...messages, { role: "assistant", text }] };
    }
    case "egress": {
      if (last?.role !== "assistant") return { messages };
      const egress = {
        read: Array.isArray(event.readMessageIds) ? event.readMessageIds.length : 0,
        chars: count(event.injectedChars),
        tools: count(event.toolCalls),
      };
      return { messages: [...messages.slice(0, -1), { ...last, egress }] };
    }
    case "draftCreated": {
      const draft = asDraftView(event.draft);
      return draft ? { messages, draft } : { messages };
    }
    default:
      return { messages };
  }
}

/** A confirmed stop: the last assistant message is marked, or an empty stopped one is added. */
export function markStopped(messages: ChatMessage[]): ChatMessage[] {
  const last = messages.at(-1);
  if (last?.role === "assistant") return [...messages.slice(0, -1), { ...last, stopped: true }];
  return [...messages, { role: "assistant", text: "", stopped: true }];
}

/** The pending drafts of one mailbox from an `ai_pending_drafts` answer; null when it is no list. */
export function pendingDraftsOf(data: unknown, mailbox: string): DraftView[] | null {
  if (!Array.isArray(data)) return null;
  const drafts: DraftView[] = [];
  for (const item of data) {
    const draft = asDraftView(item);
    if (draft && draft.accountId === mailbox) drafts.push(draft);
  }
  return drafts;
}

/** The level the review card is told, from an `ai_autonomy_get` answer's data. */
export function levelOf(data: unknown): AutonomyLevelShown {
  const level = isRecord(data) ? data.level : undefined;
  if (level === "whitelistAuto") return "L3";
  if (level === "confirmSend") return "L2";
  return "L1";
}

/** Failures that the vendor sign-in explains. */
export function needsSignIn(error: CommandError): boolean {
  return error.code === "NEEDS_REAUTH" || error.code === "AUTH_INVALID_TOKEN";
}

/** Failures that the AI settings can mend: the sign-in, the data consent, a model not set up, a refused key. */
export function pointsToSettings(error: CommandError): boolean {
  if (needsSignIn(error) || error.code === "AI_CLOUD_DATA_CONSENT" || error.code === "AI_KEY_REJECTED") return true;
  const message = typeof error.message === "string" ? error.message : "";
  return error.code === "INVALID_ARGUMENT" && (message.includes("模型") || message.includes("AI 设置"));
}

/** The error object of a failed answer, whatever shape the failure had. */
export function errorOf(error: unknown): CommandError {
  if (isRecord(error) && typeof error.code === "string") {
    return { code: error.code, message: typeof error.message === "string" ? error.message : "" };
  }
  return { code: "INTERNAL", message: "" };
}
