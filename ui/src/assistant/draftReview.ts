// The readers of the draft review and the task history: a draft as the
// card edits it, the back end's send decision, the journal's facts and the
// texts shown for reasons and states. Everything here is plain data; the
// draft and the facts come from model output or the journal and stay text.
import { hasKey, translate } from "../i18n/translate";
import type { Locale, TFunction } from "../i18n/types";
import type { AutonomyLevelShown, DraftView } from "./conversation";

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");

/** A draft view with every text present (missing ones empty) and createdAt a number (missing 0). */
export function normalizeDraftView(value: unknown): DraftView {
  const v = isRecord(value) ? value : {};
  const createdAt = typeof v.createdAt === "number" && Number.isFinite(v.createdAt) ? v.createdAt : 0;
  return {
    id: text(v.id),
    inReplyTo: text(v.inReplyTo),
    to: text(v.to),
    subject: text(v.subject),
    body: text(v.body),
    quoted: text(v.quoted),
    accountId: text(v.accountId),
    createdAt,
  };
}

export type ReviewReason = "autonomyFullConfirm" | "autonomySendConfirm" | "notWhitelisted" | "recipientChanged";

export type SendDecision =
  | { kind: "queued"; reference: string }
  | { kind: "approved"; audit: "auto" | "human" }
  | { kind: "blocked"; reason: "emptyRecipients" | "draftNotFound" }
  | { kind: "requireHuman"; reason: string; draft: DraftView };

/** The decision of an `ai_send_draft` answer; an unknown kind must be confirmed by the user. */
export function normalizeSendDecision(value: unknown): SendDecision {
  const v = isRecord(value) ? value : {};
  switch (v.kind) {
    case "queued":
      return { kind: "queued", reference: text(v.reference) };
    case "approved":
      return { kind: "approved", audit: v.audit === "auto" ? "auto" : "human" };
    case "blocked":
      return { kind: "blocked", reason: v.reason === "draftNotFound" ? "draftNotFound" : "emptyRecipients" };
    default:
      return {
        kind: "requireHuman",
        reason: typeof v.reason === "string" && v.reason !== "" ? v.reason : "autonomyFullConfirm",
        draft: normalizeDraftView(v.draft),
      };
  }
}

const REASON_KEYS: Record<string, string> = {
  recipientChanged: "ai.review.recipientChanged",
  notWhitelisted: "ai.review.reasonNotWhitelisted",
  autonomySendConfirm: "ai.review.reasonSendConfirm",
};

/** The notice for a decision that waits for the user; unknown reasons read as full confirmation. */
export function reviewReasonText(reason: string, t: TFunction): string {
  return t(Object.hasOwn(REASON_KEYS, reason) ? REASON_KEYS[reason] : "ai.review.reasonFullConfirm");
}

/** The level the user saw, as the request's clientClaim. */
export function clientClaimOf(level: AutonomyLevelShown): string {
  if (level === "L3") return "whitelistAuto";
  if (level === "L2") return "confirmSend";
  return "confirmAll";
}

/** A journal record as the task history reads it. */
export interface ExecutionFact {
  request_ref: string;
  effect_id?: string;
  state: string;
  kind: string;
  prompt_tokens?: number;
  completion_tokens?: number;
  authorization: string;
}

const optionalCount = (value: unknown): number | undefined =>
  typeof value === "number" && Number.isFinite(value) ? value : undefined;

/** The facts of an `ai_execution_facts` answer, or null when it is no list. */
export function factsOf(data: unknown): ExecutionFact[] | null {
  if (!Array.isArray(data)) return null;
  const facts: ExecutionFact[] = [];
  for (const item of data) {
    if (!isRecord(item)) continue;
    const fact: ExecutionFact = {
      request_ref: text(item.request_ref),
      state: text(item.state),
      kind: text(item.kind),
      authorization: text(item.authorization),
    };
    if (typeof item.effect_id === "string" && item.effect_id !== "") fact.effect_id = item.effect_id;
    const prompt = optionalCount(item.prompt_tokens);
    const completion = optionalCount(item.completion_tokens);
    if (prompt !== undefined) fact.prompt_tokens = prompt;
    if (completion !== undefined) fact.completion_tokens = completion;
    facts.push(fact);
  }
  return facts;
}

/**
 * The text of a fact's state: a delivery that succeeded reads as sent; a
 * state without a text of its own is shown as it is.
 */
export function receiptStateText(fact: Pick<ExecutionFact, "state" | "kind">, locale: Locale): string {
  const state = fact.state === "succeeded" && (fact.kind === "center" || fact.kind === "smtp") ? "sent" : fact.state;
  const key = `ai.panel.receiptStates.${state}`;
  return state !== "" && !state.includes(".") && hasKey(locale, key) ? translate(locale, key) : fact.state;
}

/** Only mail-center deliveries and managed model requests can be asked about. */
export function canReconcile(fact: ExecutionFact): boolean {
  return fact.kind === "center" || (fact.kind === "model" && fact.authorization === "managed");
}
