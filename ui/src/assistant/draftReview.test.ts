import { describe, expect, it } from "vitest";
import { translate } from "../i18n/translate";
import {
  canReconcile,
  clientClaimOf,
  factsOf,
  normalizeDraftView,
  normalizeSendDecision,
  receiptStateText,
  reviewReasonText,
} from "./draftReview";

const zh = (key: string) => translate("zh-CN", key);
const EMPTY_DRAFT = { id: "", inReplyTo: "", to: "", subject: "", body: "", quoted: "", accountId: "", createdAt: 0 };

describe("normalizeDraftView", () => {
  it.each([
    ["nothing", undefined, EMPTY_DRAFT],
    ["an array", ["d1"], EMPTY_DRAFT],
    ["wrong types", { id: 7, to: null, subject: ["x"], createdAt: "1766" }, EMPTY_DRAFT],
    ["a non-finite time", { createdAt: Number.NaN }, EMPTY_DRAFT],
    [
      "a whole draft",
      { id: "d1", inReplyTo: "m1", to: "a@x", subject: "S", body: "B", quoted: "Q", accountId: "acc1", createdAt: 5 },
      { id: "d1", inReplyTo: "m1", to: "a@x", subject: "S", body: "B", quoted: "Q", accountId: "acc1", createdAt: 5 },
    ],
    ["some fields", { id: "d2", to: "b@y" }, { ...EMPTY_DRAFT, id: "d2", to: "b@y" }],
  ])("%s", (_name, value, expected) => {
    expect(normalizeDraftView(value)).toEqual(expected);
  });
});

describe("normalizeSendDecision", () => {
  const draft = { id: "d1", to: "a@x", subject: "S", body: "B" };
  it.each([
    ["queued", { kind: "queued", reference: "center-d1" }, { kind: "queued", reference: "center-d1" }],
    ["queued without a reference", { kind: "queued" }, { kind: "queued", reference: "" }],
    ["approved auto", { kind: "approved", audit: "auto" }, { kind: "approved", audit: "auto" }],
    ["approved human", { kind: "approved", audit: "human" }, { kind: "approved", audit: "human" }],
    ["approved with another audit", { kind: "approved", audit: "blocked" }, { kind: "approved", audit: "human" }],
    ["blocked, missing draft", { kind: "blocked", reason: "draftNotFound" }, { kind: "blocked", reason: "draftNotFound" }],
    ["blocked, other reason", { kind: "blocked", reason: "x" }, { kind: "blocked", reason: "emptyRecipients" }],
    [
      "requireHuman",
      { kind: "requireHuman", reason: "notWhitelisted", draft },
      { kind: "requireHuman", reason: "notWhitelisted", draft: { ...EMPTY_DRAFT, ...draft } },
    ],
    [
      "requireHuman without a reason",
      { kind: "requireHuman", draft },
      { kind: "requireHuman", reason: "autonomyFullConfirm", draft: { ...EMPTY_DRAFT, ...draft } },
    ],
    ["an unknown kind", { kind: "sentLater" }, { kind: "requireHuman", reason: "autonomyFullConfirm", draft: EMPTY_DRAFT }],
    ["no object", "approved", { kind: "requireHuman", reason: "autonomyFullConfirm", draft: EMPTY_DRAFT }],
  ])("%s", (_name, value, expected) => {
    expect(normalizeSendDecision(value)).toEqual(expected);
  });
});

describe("reviewReasonText", () => {
  const t = (key: string) => zh(key);
  it.each([
    ["recipientChanged", "收件人已被改动。改动收件人属于人工编辑行为，请确认后再发送。"],
    ["notWhitelisted", "后端判定：收件人不在自动发送白名单中，请确认后发送。"],
    ["autonomySendConfirm", "后端判定：需要你在发送前确认一次。"],
    ["autonomyFullConfirm", "后端判定：L1 全程确认，需要你确认后才会发送。"],
    ["somethingNew", "后端判定：L1 全程确认，需要你确认后才会发送。"],
    ["toString", "后端判定：L1 全程确认，需要你确认后才会发送。"],
  ])("%s", (reason, text) => {
    expect(reviewReasonText(reason, t)).toBe(text);
  });
});

describe("clientClaimOf", () => {
  it.each([
    ["L1", "confirmAll"],
    ["L2", "confirmSend"],
    ["L3", "whitelistAuto"],
  ] as const)("%s claims %s", (level, claim) => {
    expect(clientClaimOf(level)).toBe(claim);
  });
});

describe("receiptStateText", () => {
  it.each([
    ["dispatched", "model", "已提交"],
    ["response_received", "model", "已收到回执"],
    ["completed", "model", "已完成"],
    ["rejected", "model", "已拒绝"],
    ["cancelled", "model", "已取消"],
    ["pending_unknown", "smtp", "结果待确认"],
    ["failed", "smtp", "发送失败"],
    ["succeeded", "model", "已完成"],
    ["succeeded", "smtp", "已发送"],
    ["succeeded", "center", "已发送"],
    ["queued", "center", "已排队"],
    ["pending", "center", "已排队"],
    ["sending", "center", "正在发送"],
    ["sent", "center", "已发送"],
    ["unknown", "center", "结果待确认"],
    ["held_for_review", "smtp", "held_for_review"],
    ["", "smtp", ""],
    ["toString", "model", "toString"],
    ["sent.extra", "model", "sent.extra"],
  ])("%s of a %s fact reads %j", (state, kind, text) => {
    expect(receiptStateText({ state, kind }, "zh-CN")).toBe(text);
  });

  it("speaks the locale", () => {
    expect(receiptStateText({ state: "succeeded", kind: "smtp" }, "en-US")).toBe("Sent");
  });
});

describe("factsOf", () => {
  it("reads the fields the history uses and skips what is no record", () => {
    expect(factsOf({ facts: [] })).toBeNull();
    expect(
      factsOf([
        null,
        "x",
        { request_ref: "r1", effect_id: "e1", state: "succeeded", kind: "smtp", extra: 1 },
        { request_ref: "r2", effect_id: "", state: 3, kind: "model", prompt_tokens: 40, completion_tokens: "10", authorization: "managed" },
      ]),
    ).toEqual([
      { request_ref: "r1", effect_id: "e1", state: "succeeded", kind: "smtp", authorization: "" },
      { request_ref: "r2", state: "", kind: "model", prompt_tokens: 40, authorization: "managed" },
    ]);
  });
});

describe("canReconcile", () => {
  it.each([
    ["center", "", true],
    ["center", "byok", true],
    ["model", "managed", true],
    ["model", "byok", false],
    ["model", "", false],
    ["smtp", "managed", false],
    ["tool", "managed", false],
  ])("a %s fact authorised %j: %s", (kind, authorization, offered) => {
    expect(canReconcile({ request_ref: "r", state: "pending_unknown", kind, authorization })).toBe(offered);
  });
});
