import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { announceIdentityChange } from "../ai/account/status";
import type { FakeBridge } from "../test/fakeBridge";
import { deferred, fail, installCommands, ok, type Answer } from "../test/commandAnswers";
import { enT, wrapper } from "../test/english";
import { AssistantPanel, CHAT_EVENT, type AssistantPanelProps } from "./AssistantPanel";

const settle = () => act(async () => {});

const ACCOUNTS = [
  { id: "acc1", email: "me@example.test" },
  { id: "center:c1", email: "box@kiv.test" },
];

interface ChatCall {
  request: { turn: { userMessage: string; sessionId: string; operationId: string }; accountId: string };
  answer: ReturnType<typeof deferred>;
}

const draft = (id: string, accountId = "acc1", subject = `Re: ${id}`) => ({
  id,
  inReplyTo: "acc1:inbox:1",
  to: "ann@example.test",
  subject,
  body: "Hello Ann",
  quoted: "",
  accountId,
  createdAt: 1_766_000_000,
});

/** A back end whose ai_chat answers wait for the test; the other commands answer at once unless replaced. */
function backend(answers: Record<string, Answer> = {}) {
  const chats: ChatCall[] = [];
  const commands = installCommands({
    ai_chat: (args: Record<string, unknown>) => {
      const answer = deferred();
      chats.push({ request: args.request as ChatCall["request"], answer });
      return answer.promise;
    },
    ai_execution_cancel: ok(true),
    ai_pending_drafts: ok([]),
    ai_autonomy_get: ok({ level: null, whitelist: [] }),
    ...answers,
  });
  const bridge = window.__KIV_BRIDGE__ as FakeBridge;
  /** Emits an event of `chat`'s turn; `ids` replaces any of its three ids. */
  const emit = (chat: ChatCall, event: unknown, ids: Record<string, string> = {}) =>
    act(async () =>
      bridge.emit(CHAT_EVENT, {
        sessionId: chat.request.turn.sessionId,
        operationId: chat.request.turn.operationId,
        accountId: chat.request.accountId,
        event,
        ...ids,
      }),
    );
  return { chats, commands, emit, bridge };
}

function renderPanel(props: Partial<AssistantPanelProps> = {}) {
  const all: AssistantPanelProps = {
    open: true,
    onClose: vi.fn(),
    onOpenSettings: vi.fn(),
    accounts: ACCOUNTS,
    accountId: "acc1",
    accountEmail: "me@example.test",
    ...props,
  };
  const view = render(<AssistantPanel {...all} />, { wrapper });
  return {
    ...all,
    rerender: (next: Partial<AssistantPanelProps>) => {
      Object.assign(all, next);
      view.rerender(<AssistantPanel {...all} />);
    },
  };
}

const input = () => screen.getByRole("textbox", { name: enT("ai.panel.inputLabel") });
const log = () => screen.getByRole("log", { name: enT("ai.panel.conversation") });

async function ask(text: string) {
  fireEvent.change(input(), { target: { value: text } });
  await act(async () => fireEvent.keyDown(input(), { key: "Enter" }));
}

describe("AssistantPanel", () => {
  it("renders nothing while closed, and the panel with its welcome when open", async () => {
    backend();
    const view = renderPanel({ open: false });
    expect(screen.queryByTestId("assistant-panel")).toBeNull();
    view.rerender({ open: true });
    await settle();
    const panel = screen.getByRole("complementary", { name: enT("ai.panel.aria") });
    expect(panel).toHaveAttribute("id", "mail-assistant");
    expect(panel).toHaveAttribute("data-testid", "assistant-panel");
    expect(within(panel).getByRole("heading")).toHaveTextContent(enT("ai.panel.title"));
    expect(screen.getByTestId("assistant-welcome")).toHaveTextContent(enT("ai.panel.welcome"));
    expect(screen.getByRole("combobox", { name: enT("ai.panel.selectMailbox") })).toHaveValue("acc1");
    expect(input()).toHaveFocus();
    expect(log()).toHaveAttribute("aria-live", "polite");
  });

  it("streams a turn: deltas of its three ids grow one reply, others are dropped, egress follows, the answer ends it", async () => {
    const { chats, commands, emit } = backend();
    renderPanel();
    await settle();
    await ask("  Summarize my mail  ");
    expect(chats).toHaveLength(1);
    const turn = chats[0].request;
    expect(turn.accountId).toBe("acc1");
    expect(turn.turn.userMessage).toBe("Summarize my mail");
    expect(turn.turn.sessionId).toMatch(/^s-\d+-[0-9a-z]{6}$/);
    expect(turn.turn.operationId).toMatch(/^s-\d+-[0-9a-z]{6}$/);
    expect(turn.turn.operationId).not.toBe(turn.turn.sessionId);
    expect(input()).toHaveValue("");
    expect(screen.getByTestId("assistant-user")).toHaveTextContent("Summarize my mail");
    expect(screen.getByTestId("assistant-thinking")).toHaveTextContent(enT("ai.panel.thinking"));
    expect(screen.getByTestId("assistant-stop")).toBeInTheDocument();
    expect(screen.getByRole("combobox", { name: enT("ai.panel.selectMailbox") })).toBeDisabled();

    // An egress before any reply has nothing to land on.
    await emit(chats[0], { kind: "egress", readMessageIds: ["x"], injectedChars: 1, toolCalls: 1 });
    await emit(chats[0], { kind: "delta", text: "Two " });
    await emit(chats[0], { kind: "delta", text: "late" }, { operationId: "s-1-oldold" });
    await emit(chats[0], { kind: "delta", text: "other" }, { sessionId: "s-1-oldold" });
    await emit(chats[0], { kind: "delta", text: "box" }, { accountId: "center:c1" });
    await emit(chats[0], { kind: "tool", name: "search_mail", summary: "found 2" });
    await emit(chats[0], { kind: "delta", text: "mails." });
    await emit(chats[0], { kind: "egress", readMessageIds: ["acc1:inbox:1", "acc1:inbox:2"], injectedChars: 812, toolCalls: 3 });
    await emit(chats[0], { kind: "done", interrupted: false, text: "ignored" });
    expect(screen.getAllByTestId("assistant-reply-text").map((e) => e.textContent)).toEqual(["Two mails."]);
    expect(screen.getByTestId("assistant-egress")).toHaveTextContent(enT("ai.panel.egress", { read: 2, chars: 812, tools: 3 }));

    const pendingLoads = commands.of("ai_pending_drafts").length;
    await act(async () => chats[0].answer.resolve(ok(true)));
    expect(screen.queryByTestId("assistant-thinking")).toBeNull();
    expect(screen.getByTestId("assistant-send")).toBeDisabled();
    // The turn's end reloads the pending drafts.
    expect(commands.of("ai_pending_drafts").length).toBe(pendingLoads + 1);

    // The next turn's delta starts a reply of its own after the new question.
    await ask("And the third?");
    await emit(chats[1], { kind: "delta", text: "None." });
    expect(screen.getAllByTestId("assistant-reply-text").map((e) => e.textContent)).toEqual(["Two mails.", "None."]);
    expect(chats[1].request.turn.sessionId).toBe(turn.turn.sessionId);
    expect(chats[1].request.turn.operationId).not.toBe(turn.turn.operationId);
  });

  it("sends nothing on Enter while an input method composes, nor on Shift+Enter, nor a blank text", async () => {
    const { chats } = backend();
    renderPanel();
    await settle();
    fireEvent.change(input(), { target: { value: "你好" } });
    await act(async () => fireEvent.keyDown(input(), { key: "Enter", isComposing: true }));
    await act(async () => fireEvent.keyDown(input(), { key: "Enter", keyCode: 229 }));
    await act(async () => fireEvent.keyDown(input(), { key: "Enter", shiftKey: true }));
    expect(chats).toHaveLength(0);
    fireEvent.change(input(), { target: { value: "  \n " } });
    expect(screen.getByTestId("assistant-send")).toBeDisabled();
    await act(async () => fireEvent.keyDown(input(), { key: "Enter" }));
    expect(chats).toHaveLength(0);
    fireEvent.change(input(), { target: { value: "你好" } });
    await act(async () => fireEvent.click(screen.getByTestId("assistant-send")));
    expect(chats.map((c) => c.request.turn.userMessage)).toEqual(["你好"]);
  });

  it("a suggestion fills the box and does not send; without a mailbox the suggestions are off", async () => {
    const { chats } = backend();
    renderPanel();
    await settle();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: enT("ai.panel.example2") })));
    expect(input()).toHaveValue(enT("ai.panel.example2"));
    expect(input()).toHaveFocus();
    expect(chats).toHaveLength(0);
  });

  it("shows a model answer of markup, Markdown and links as its literal text", async () => {
    const { chats, emit } = backend();
    renderPanel();
    await settle();
    await ask("q");
    const hostile =
      '<img src="http://127.0.0.1:9/img.png" onerror="window.__pwned=1"> ![m](http://127.0.0.1:9/md.png) ' +
      '[详情](http://127.0.0.1:9/link) <script>window.__pwned=2</script>';
    await emit(chats[0], { kind: "delta", text: hostile });
    const text = screen.getByTestId("assistant-reply-text");
    expect(text.textContent).toBe(hostile);
    expect(text.children).toHaveLength(0);
    expect(screen.getByTestId("assistant-panel").querySelectorAll("img, a, script, iframe")).toHaveLength(0);
    expect((window as { __pwned?: unknown }).__pwned).toBeUndefined();
  });

  it("a created draft opens the review while the reply still streams, with the level the back end has", async () => {
    const { chats, emit } = backend({ ai_autonomy_get: ok({ level: "whitelistAuto", whitelist: [] }) });
    renderPanel();
    await settle();
    await ask("Draft a reply");
    await emit(chats[0], { kind: "delta", text: "Drafting" });
    await emit(chats[0], { kind: "draftCreated", draft: draft("d-7") });
    const card = screen.getByTestId("draft-review");
    expect(card).toHaveAttribute("data-level", "L3");
    expect(screen.getByRole("dialog", { name: enT("ai.review.title") })).toBeInTheDocument();
    expect(screen.getByTestId("review-subject")).toHaveValue("Re: d-7");
    expect(screen.getByTestId("review-l3-risk")).toHaveTextContent(enT("ai.review.l3Irreversible"));
    expect(screen.getAllByTestId("assistant-reply-text").map((e) => e.textContent)).toEqual(["Drafting"]);
    expect(screen.getByTestId("assistant-thinking")).toBeInTheDocument();
  });

  it("a failed turn is an error card: the sign-in text and the settings for an expired sign-in, edit puts the question back", async () => {
    const { chats } = backend();
    const view = renderPanel();
    await settle();
    await ask("Where is the invoice?");
    await act(async () => chats[0].answer.resolve(fail("NEEDS_REAUTH", "token expired")));
    const card = screen.getByRole("alert");
    expect(card).toHaveTextContent(enT("ai.panel.errorTitle"));
    expect(card).toHaveTextContent(enT("ai.panel.checkSignIn"));
    await act(async () => fireEvent.click(within(card).getByRole("button", { name: enT("ai.panel.openSettings") })));
    expect(view.onOpenSettings).toHaveBeenCalledTimes(1);
    await act(async () => fireEvent.click(within(card).getByRole("button", { name: enT("ai.panel.editQuestion") })));
    expect(input()).toHaveValue("Where is the invoice?");
    expect(input()).toHaveFocus();
  });

  it.each([
    [fail("INVALID_ARGUMENT", "请先在 AI 设置中选择模型"), true],
    [fail("AI_CLOUD_DATA_CONSENT", "x"), true],
    [fail("NOT_FOUND", "邮件不存在"), false],
    [fail("AI_BUSY", "busy"), false],
  ])("the error card of %j shows its code's text; the settings button: %s", async (answer, settings) => {
    const { chats } = backend();
    renderPanel();
    await settle();
    await ask("q");
    await act(async () => chats[0].answer.resolve(answer));
    const card = screen.getByRole("alert");
    const error = answer.error;
    const expected =
      error.code === "INVALID_ARGUMENT" || error.code === "NOT_FOUND"
        ? enT(`errors.${error.code}`, { msg: error.message })
        : error.code === "AI_CLOUD_DATA_CONSENT"
          ? enT("errors.AI_CLOUD_DATA_CONSENT")
          : enT("errors.fallback");
    expect(card).toHaveTextContent(expected);
    expect(within(card).queryByRole("button", { name: enT("ai.panel.openSettings") }) !== null).toBe(settings);
  });

  it("stopping with an empty reply adds an empty stopped message; a late delta and the late answer are dropped", async () => {
    const { chats, commands, emit } = backend();
    renderPanel();
    await settle();
    await ask("Long task");
    const old = chats[0];
    await act(async () => fireEvent.click(screen.getByTestId("assistant-stop")));
    expect(commands.of("ai_execution_cancel").map((c) => c.args)).toEqual([{ operationId: old.request.turn.operationId }]);
    expect(screen.queryByTestId("assistant-thinking")).toBeNull();
    expect(screen.getAllByTestId("assistant-reply-text").map((e) => e.textContent)).toEqual([""]);
    expect(screen.getByTestId("assistant-stopped")).toHaveTextContent(enT("ai.panel.stopped"));
    await emit(old, { kind: "delta", text: "late" });
    await act(async () => old.answer.resolve(fail("CANCELLED", "cancelled")));
    expect(screen.getAllByTestId("assistant-reply-text").map((e) => e.textContent)).toEqual([""]);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByTestId("assistant-send")).toBeInTheDocument();
  });

  it("a stop the back end does not confirm says so and the turn runs on; a failed one shows its error", async () => {
    let cancel: unknown = ok(false);
    const { chats, emit } = backend({ ai_execution_cancel: () => cancel });
    renderPanel();
    await settle();
    await ask("Long task");
    await emit(chats[0], { kind: "delta", text: "Part" });
    await act(async () => fireEvent.click(screen.getByTestId("assistant-stop")));
    expect(screen.getAllByTestId("assistant-reply-text").map((e) => e.textContent)).toEqual(["Part", enT("ai.panel.stopUnconfirmed")]);
    expect(screen.getByTestId("assistant-thinking")).toBeInTheDocument();
    expect(screen.queryByTestId("assistant-stopped")).toBeNull();
    cancel = fail("INTERNAL", "cancel failed");
    await act(async () => fireEvent.click(screen.getByTestId("assistant-stop")));
    expect(screen.getByRole("alert")).toHaveTextContent(enT("errors.INTERNAL"));
    expect(screen.getByTestId("assistant-stop")).toBeInTheDocument();
    // The turn's own answer still ends it.
    await act(async () => chats[0].answer.resolve(ok(true)));
    expect(screen.queryByTestId("assistant-thinking")).toBeNull();
  });

  it("closing during a turn stops it first and stays open when the stop fails", async () => {
    let cancel: unknown = ok(false);
    backend({ ai_execution_cancel: () => cancel });
    const view = renderPanel();
    await settle();
    await ask("Long task");
    const close = () => screen.getByRole("button", { name: enT("common.close") });
    await act(async () => fireEvent.click(close()));
    expect(view.onClose).not.toHaveBeenCalled();
    cancel = ok(true);
    await act(async () => fireEvent.click(close()));
    expect(view.onClose).toHaveBeenCalledTimes(1);
  });

  it("a mailbox switch during a turn cancels it on the back end and empties the conversation", async () => {
    const { chats, commands, emit } = backend();
    const view = renderPanel();
    await settle();
    await ask("Long task");
    await emit(chats[0], { kind: "delta", text: "Work" });
    const old = chats[0];
    view.rerender({ accountId: "center:c1", accountEmail: "box@kiv.test" });
    await settle();
    expect(commands.of("ai_execution_cancel").map((c) => c.args)).toEqual([{ operationId: old.request.turn.operationId }]);
    expect(screen.getByTestId("assistant-welcome")).toBeInTheDocument();
    expect(screen.queryByTestId("assistant-thinking")).toBeNull();
    expect(input()).toHaveFocus();
    await emit(old, { kind: "delta", text: "late" });
    await act(async () => old.answer.resolve(ok(true)));
    expect(screen.queryAllByTestId("assistant-reply-text")).toHaveLength(0);

    await ask("Next");
    expect(chats[1].request.accountId).toBe("center:c1");
    expect(chats[1].request.turn.sessionId).not.toBe(old.request.turn.sessionId);
  });

  it("a frame mailbox the assistant may not use shows the unavailability line and no mailbox until one is chosen", async () => {
    const { chats } = backend();
    renderPanel({ accountId: "gmail1", accountEmail: "me@gmail.com" });
    await settle();
    expect(screen.getByTestId("assistant-unavailable")).toHaveTextContent(
      enT("ai.panel.mailboxUnavailable", { email: "me@gmail.com" }),
    );
    const select = screen.getByRole("combobox", { name: enT("ai.panel.selectMailbox") });
    expect(select).toHaveValue("");
    expect(within(select).getByRole("option", { name: enT("ai.panel.noMailbox") })).toBeDisabled();
    expect(input()).toBeDisabled();
    expect(input()).toHaveAttribute("placeholder", enT("ai.panel.noMailbox"));
    expect(screen.getByRole("button", { name: enT("ai.panel.example1") })).toBeDisabled();

    fireEvent.change(select, { target: { value: "center:c1" } });
    await settle();
    expect(screen.queryByTestId("assistant-unavailable")).toBeNull();
    expect(input()).toBeEnabled();
    expect(input()).toHaveFocus();
    await ask("hello");
    expect(chats[0].request.accountId).toBe("center:c1");
  });

  it("without a list shows the frame's address, or the current or no mailbox", async () => {
    backend();
    const view = renderPanel({ accounts: [], accountId: "acc1", accountEmail: "" });
    await settle();
    expect(screen.getByTestId("assistant-mailbox")).toHaveTextContent(enT("ai.panel.currentMailbox"));
    view.rerender({ accountId: null });
    await settle();
    expect(screen.getByTestId("assistant-mailbox")).toHaveTextContent(enT("ai.panel.noMailbox"));
    view.rerender({ accountId: "x", accountEmail: "x@example.test" });
    await settle();
    expect(screen.getByTestId("assistant-mailbox")).toHaveTextContent("x@example.test");
  });

  it("offers the mailbox's pending drafts; a button opens its review; a failed load shows the recovery line", async () => {
    let drafts: unknown = ok([draft("d1", "acc1", 'Re: "Plan"'), draft("d2", "center:c1"), draft("d3", "acc1", "Re: Budget")]);
    backend({ ai_pending_drafts: () => drafts });
    const view = renderPanel();
    await settle();
    const buttons = screen.getAllByTestId("assistant-pending-draft");
    expect(buttons.map((b) => b.textContent)).toEqual([
      enT("ai.panel.recoverDraft", { subject: 'Re: "Plan"' }),
      enT("ai.panel.recoverDraft", { subject: "Re: Budget" }),
    ]);
    await act(async () => fireEvent.click(buttons[1]));
    expect(screen.getByTestId("review-subject")).toHaveValue("Re: Budget");

    drafts = fail("AI_DRAFT_STORAGE", "Cannot read or save private draft");
    view.rerender({ accountId: "center:c1", accountEmail: "box@kiv.test" });
    await settle();
    expect(screen.queryAllByTestId("assistant-pending-draft")).toHaveLength(0);
    expect(screen.getByTestId("assistant-recovery-error")).toHaveTextContent(enT("ai.panel.recoveryError"));
    expect(screen.queryByTestId("draft-review")).toBeNull();
  });

  it("drops a pending-draft answer that a newer request overtook", async () => {
    const first = deferred();
    const answers = [first.promise, Promise.resolve(ok([draft("new", "center:c1")]))];
    backend({ ai_pending_drafts: () => answers.shift() });
    const view = renderPanel();
    await settle();
    view.rerender({ accountId: "center:c1", accountEmail: "box@kiv.test" });
    await settle();
    await act(async () => first.resolve(ok([draft("old", "acc1")])));
    expect(screen.getAllByTestId("assistant-pending-draft").map((b) => b.textContent)).toEqual([
      enT("ai.panel.recoverDraft", { subject: "Re: new" }),
    ]);
  });

  it("another vendor identity starts a fresh conversation and reloads the drafts, leaving the turn to the back end", async () => {
    const { chats, commands, emit } = backend();
    renderPanel();
    await settle();
    await ask("q");
    await emit(chats[0], { kind: "delta", text: "A" });
    await emit(chats[0], { kind: "draftCreated", draft: draft("d1") });
    const loads = commands.of("ai_pending_drafts").length;
    await act(async () => announceIdentityChange());
    expect(screen.getByTestId("assistant-welcome")).toBeInTheDocument();
    expect(screen.queryByTestId("draft-review")).toBeNull();
    expect(screen.queryByTestId("assistant-thinking")).toBeNull();
    expect(commands.of("ai_pending_drafts").length).toBe(loads + 1);
    expect(commands.of("ai_execution_cancel")).toHaveLength(0);
    await emit(chats[0], { kind: "delta", text: "late" });
    expect(screen.queryAllByTestId("assistant-reply-text")).toHaveLength(0);
  });

  it("a listener whose registration completes after the panel closed is released at once", async () => {
    const { bridge } = backend();
    const registered = deferred<void>();
    const listen = bridge.listen;
    let released = 0;
    bridge.listen = (async (event: string, handler: never) => {
      await registered.promise;
      const unlisten = await listen(event, handler);
      return () => {
        released += 1;
        unlisten();
      };
    }) as typeof bridge.listen;
    const view = renderPanel();
    await settle();
    view.rerender({ open: false });
    await act(async () => registered.resolve());
    expect(released).toBe(1);
    expect(bridge.listeners.get(CHAT_EVENT)?.size).toBe(0);
  });

  it("listens only while open, and a closed panel forgets the chosen mailbox", async () => {
    const { bridge } = backend();
    const view = renderPanel();
    await settle();
    expect(bridge.listeners.get(CHAT_EVENT)?.size).toBe(1);
    fireEvent.change(screen.getByRole("combobox", { name: enT("ai.panel.selectMailbox") }), { target: { value: "center:c1" } });
    view.rerender({ open: false });
    await settle();
    expect(bridge.listeners.get(CHAT_EVENT)?.size).toBe(0);
    view.rerender({ open: true });
    await settle();
    expect(screen.getByRole("combobox", { name: enT("ai.panel.selectMailbox") })).toHaveValue("acc1");
  });

  it.each([
    ["", "你好", "你好"],
    ["Please  \n", "你好", "Please 你好"],
    ["   ", "你好", "你好"],
  ])("a transcript joins the box %j as %j", async (typed, said, joined) => {
    backend({
      ai_voice_disclosures: ok([{ reviewId: "r", provider: "P", termsUrl: "", retention: "", deletion: "", processingRegion: "" }]),
      ai_voice_finish: ok(said),
    });
    renderPanel();
    await settle();
    fireEvent.change(input(), { target: { value: typed } });
    const mic = screen.getByTestId("voice-button");
    await act(async () => fireEvent.click(mic));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: enT("ai.voice.accept") })));
    // While the dictation runs the box cannot send.
    expect(screen.getByTestId("assistant-send")).toBeDisabled();
    mic.blur();
    await act(async () => fireEvent.click(mic));
    expect(input()).toHaveValue(joined);
    expect(input()).toHaveFocus();
    expect(screen.getByTestId("assistant-send")).toBeEnabled();
  });

  it("the microphone waits while a turn runs, is gone without a mailbox, and closing cancels the dictation", async () => {
    const { commands } = backend({
      ai_voice_disclosures: ok([{ reviewId: "r", provider: "P", termsUrl: "", retention: "", deletion: "", processingRegion: "" }]),
    });
    const view = renderPanel();
    await settle();
    await ask("q");
    expect(screen.getByTestId("voice-button")).toBeDisabled();
    view.rerender({ accountId: "gmail1", accountEmail: "me@gmail.com" });
    await settle();
    expect(screen.queryByTestId("voice-button")).toBeNull();
    view.rerender({ accountId: "acc1", accountEmail: "me@example.test" });
    await settle();
    await act(async () => fireEvent.click(screen.getByTestId("voice-button")));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: enT("ai.voice.accept") })));
    const [start] = commands.of("ai_voice_start");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: enT("common.close") })));
    expect(view.onClose).toHaveBeenCalledTimes(1);
    expect(commands.of("ai_voice_cancel").map((c) => c.args)).toEqual([{ id: start.args.id }]);
  });

  it("the task history reads the mailbox's facts and reloads after a turn and after a closed review", async () => {
    const { chats, commands, emit } = backend({ ai_execution_facts: ok([]) });
    renderPanel();
    await settle();
    expect(screen.getByTestId("execution-receipts")).toBeInTheDocument();
    expect(commands.of("ai_execution_facts").map((c) => c.args)).toEqual([{ accountId: "acc1" }]);
    await ask("Draft a reply");
    await emit(chats[0], { kind: "draftCreated", draft: draft("d-9") });
    await act(async () => chats[0].answer.resolve(ok(true)));
    expect(commands.of("ai_execution_facts")).toHaveLength(2);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: enT("ai.review.discard") })));
    expect(screen.queryByTestId("draft-review")).toBeNull();
    expect(commands.of("ai_execution_facts")).toHaveLength(3);
  });

  it.each([
    [{ kind: "queued", reference: "center-d1" }, "ai.panel.sendQueued"],
    [{ kind: "approved", audit: "auto" }, null],
  ])("a review that ends with %j closes the card; the scope notice: %s", async (decision, notice) => {
    const { chats, emit } = backend({ ai_confirm_draft: ok("tok"), ai_send_draft: ok(decision) });
    renderPanel();
    await settle();
    await ask("Draft a reply");
    await emit(chats[0], { kind: "draftCreated", draft: draft("d-1") });
    await act(async () => fireEvent.click(screen.getByTestId("review-send-direct")));
    expect(screen.queryByTestId("draft-review")).toBeNull();
    const line = screen.queryByTestId("assistant-scope-notice");
    if (notice) expect(line).toHaveTextContent(enT(notice));
    else expect(line).toBeNull();
  });
});
