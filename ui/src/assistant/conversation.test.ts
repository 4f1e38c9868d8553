import { describe, expect, it } from "vitest";
import {
  applyChatEvent,
  belongsToTurn,
  effectiveMailbox,
  levelOf,
  markStopped,
  newClientId,
  pendingDraftsOf,
  pointsToSettings,
  type ChatMessage,
} from "./conversation";

const user = (text: string): ChatMessage => ({ role: "user", text });
const reply = (text: string, extra: Partial<ChatMessage> = {}): ChatMessage => ({ role: "assistant", text, ...extra });
const draft = (id: string, accountId: string, extra: Record<string, unknown> = {}) => ({
  id,
  inReplyTo: "acc1:inbox:1",
  to: "ann@example.test",
  subject: `Re: ${id}`,
  body: "Hi",
  quoted: "",
  accountId,
  createdAt: 1_700_000_000,
  ...extra,
});

describe("newClientId", () => {
  it("is s-, the time in milliseconds, - and six base-36 characters, different each time", () => {
    expect(newClientId(1_766_000_000_123)).toMatch(/^s-1766000000123-[0-9a-z]{6}$/);
    expect(newClientId()).toMatch(/^s-\d+-[0-9a-z]{6}$/);
    const ids = new Set(Array.from({ length: 200 }, () => newClientId(5)));
    expect(ids.size).toBe(200);
  });
});

describe("applyChatEvent", () => {
  it.each<[string, ChatMessage[], unknown, ChatMessage[]]>([
    ["a delta after the user's message starts a reply", [user("q")], { kind: "delta", text: "He" }, [user("q"), reply("He")]],
    ["a delta grows the reply", [user("q"), reply("He")], { kind: "delta", text: "llo" }, [user("q"), reply("Hello")]],
    ["a delta without text adds nothing but still starts a reply", [user("q")], { kind: "delta" }, [user("q"), reply("")]],
    ["a delta into an empty conversation starts a reply", [], { kind: "delta", text: "x" }, [reply("x")]],
    [
      "egress lands on the reply, counting the ids read",
      [user("q"), reply("A")],
      { kind: "egress", readMessageIds: ["m1", "m2"], injectedChars: 120, toolCalls: 3 },
      [user("q"), reply("A", { egress: { read: 2, chars: 120, tools: 3 } })],
    ],
    [
      "egress with its fields missing counts zeros",
      [reply("A")],
      { kind: "egress" },
      [reply("A", { egress: { read: 0, chars: 0, tools: 0 } })],
    ],
    ["egress before any reply is dropped", [user("q")], { kind: "egress", readMessageIds: ["m1"], injectedChars: 5, toolCalls: 1 }, [user("q")]],
    ["a tool event changes nothing", [user("q")], { kind: "tool", name: "search_mail", summary: "s" }, [user("q")]],
    ["a done event changes nothing", [user("q"), reply("A")], { kind: "done", interrupted: false, text: "A" }, [user("q"), reply("A")]],
    ["an unknown kind changes nothing", [user("q")], { kind: "html", text: "<b>x</b>" }, [user("q")]],
    ["no event object changes nothing", [user("q")], "delta", [user("q")]],
  ])("%s", (_name, before, event, after) => {
    const step = applyChatEvent(before, event);
    expect(step.messages).toEqual(after);
    expect(step.draft).toBeUndefined();
  });

  it("a created draft goes to review and leaves the conversation as it was", () => {
    const before = [user("q"), reply("Drafting")];
    const step = applyChatEvent(before, { kind: "draftCreated", draft: draft("d1", "acc1") });
    expect(step.messages).toBe(before);
    expect(step.draft).toEqual(draft("d1", "acc1"));
    expect(applyChatEvent(before, { kind: "draftCreated", draft: { id: "d1" } }).draft).toBeUndefined();
  });

  it("a reply that is markup stays the text it was", () => {
    const hostile = '<img src="http://127.0.0.1:9/x"> ![m](http://127.0.0.1:9/y) [l](http://127.0.0.1:9/z)';
    expect(applyChatEvent([user("q")], { kind: "delta", text: hostile }).messages.at(-1)).toEqual(reply(hostile));
  });
});

describe("belongsToTurn", () => {
  const current = { sessionId: "s-1-aaaaaa", operationId: "s-2-bbbbbb", accountId: " acc1 " };
  it.each([
    ["all three equal", { ...current }, true],
    ["another session", { ...current, sessionId: "s-9-zzzzzz" }, false],
    ["another operation", { ...current, operationId: "s-9-zzzzzz" }, false],
    ["another mailbox", { ...current, accountId: "acc1" }, false],
    ["a missing id", { sessionId: current.sessionId, operationId: current.operationId }, false],
    ["no payload", null, false],
  ])("%s: %s", (_name, payload, expected) => {
    expect(belongsToTurn(payload === null ? null : { ...payload, event: { kind: "delta" } }, current)).toBe(expected);
  });
});

describe("effectiveMailbox", () => {
  const accounts = [
    { id: "acc1", email: "a@example.test" },
    { id: "center:c1", email: "c@kiv.test" },
  ];
  it.each<[string, string | null, string | null, string | null, string | null]>([
    ["the frame's mailbox when nothing is chosen", null, "acc1", "a@example.test", "acc1"],
    ["the chosen one over the frame's", "center:c1", "acc1", "a@example.test", "center:c1"],
    ["a chosen one the frame no longer offers falls back to the frame", "gone", "acc1", "a@example.test", "acc1"],
    ["none while the frame shows a mailbox the assistant may not use", null, "gmail1", "g@gmail.com", null],
    ["the chosen one even then", "acc1", "gmail1", "g@gmail.com", "acc1"],
    ["the frame's id when it names no address", null, "x", null, "x"],
    ["none without any", null, null, null, null],
  ])("%s", (_name, chosen, accountId, accountEmail, expected) => {
    expect(effectiveMailbox(chosen, accounts, accountId, accountEmail)).toBe(expected);
  });
});

describe("answers", () => {
  it("keeps the pending drafts of the mailbox only, in order, and refuses what is no list", () => {
    const list = [draft("d1", "acc1"), draft("d2", "acc2"), { id: "bad" }, draft("d3", "acc1")];
    expect(pendingDraftsOf(list, "acc1")?.map((d) => d.id)).toEqual(["d1", "d3"]);
    expect(pendingDraftsOf([], "acc1")).toEqual([]);
    expect(pendingDraftsOf({ drafts: [] }, "acc1")).toBeNull();
    expect(pendingDraftsOf(null, "acc1")).toBeNull();
  });

  it.each([
    [{ level: "whitelistAuto", whitelist: [] }, "L3"],
    [{ level: "confirmSend", whitelist: [] }, "L2"],
    [{ level: "confirmAll", whitelist: [] }, "L1"],
    [{ level: null, whitelist: [] }, "L1"],
    ["whitelistAuto", "L1"],
    [null, "L1"],
  ])("the level of %j is %s", (data, level) => {
    expect(levelOf(data)).toBe(level);
  });

  it.each([
    ["NEEDS_REAUTH", "x", true],
    ["AUTH_INVALID_TOKEN", "", true],
    ["AI_CLOUD_DATA_CONSENT", "", true],
    ["AI_KEY_REJECTED", "", true],
    ["AI_TOOL_PROTOCOL", "", false],
    ["INVALID_ARGUMENT", "请先配置模型", true],
    ["INVALID_ARGUMENT", "请检查 AI 设置", true],
    ["INVALID_ARGUMENT", "消息不能为空", false],
    ["AI_BUSY", "模型", false],
    ["NETWORK", "", false],
  ])("%s %j points to the AI settings: %s", (code, message, expected) => {
    expect(pointsToSettings({ code, message })).toBe(expected);
  });

  it("a stop marks the reply, or adds an empty stopped one", () => {
    expect(markStopped([user("q"), reply("Hal")])).toEqual([user("q"), reply("Hal", { stopped: true })]);
    expect(markStopped([user("q")])).toEqual([user("q"), reply("", { stopped: true })]);
  });
});
