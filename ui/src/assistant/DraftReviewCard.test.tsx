import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { deferred, fail, installCommands, ok, type Answer } from "../test/commandAnswers";
import { enT, wrapper } from "../test/english";
import type { AssistantAccount, AutonomyLevelShown, DraftView } from "./conversation";
import { DraftReviewCard } from "./DraftReviewCard";

const ACCOUNTS: AssistantAccount[] = [
  { id: "acc1", email: "me@example.test" },
  { id: "acc2", email: "other@example.test" },
];

const DRAFT: DraftView = {
  id: "d1",
  inReplyTo: "acc1:INBOX:7",
  to: "ann@example.test",
  subject: "Re: Plan",
  body: "Friday works.",
  quoted: "> Can we meet?",
  accountId: "acc1",
  createdAt: 1_766_000_000,
};

function renderCard(
  answers: Record<string, Answer>,
  props: { draft?: DraftView; level?: AutonomyLevelShown; accounts?: AssistantAccount[] } = {},
) {
  const commands = installCommands({
    ai_confirm_draft: ok("7d6f9f8e-4c1b-4a57-9a53-2f0f1f9d6a10"),
    ai_draft_discard: ok(true),
    ...answers,
  });
  const onClose = vi.fn();
  const onSent = vi.fn();
  const view = render(
    <DraftReviewCard
      draft={props.draft ?? DRAFT}
      level={props.level ?? "L2"}
      accounts={props.accounts ?? ACCOUNTS}
      onClose={onClose}
      onSent={onSent}
    />,
    { wrapper },
  );
  return { commands, onClose, onSent, view };
}

const field = (testid: string) => screen.getByTestId(testid) as HTMLInputElement;
const press = (testid: string) => act(async () => fireEvent.click(screen.getByTestId(testid)));

describe("DraftReviewCard", () => {
  it.each([
    ["L1", "ai.review.levelL1", false],
    ["L2", "ai.review.levelL2", false],
    ["L3", "ai.review.levelL3", true],
  ] as const)("at %s shows its level line; the risk note only at L3, its ** literal", (level, key, risk) => {
    renderCard({}, { level });
    expect(screen.getByRole("dialog", { name: enT("ai.review.title") })).toBeInTheDocument();
    expect(screen.getByTestId("draft-review")).toHaveAttribute("data-level", level);
    expect(screen.getByTestId("review-level-hint")).toHaveTextContent(enT(key));
    const note = screen.queryByRole("note");
    expect(note !== null).toBe(risk);
    if (note) {
      expect(note).toHaveAttribute("data-testid", "review-l3-risk");
      expect(note.textContent).toBe(enT("ai.review.l3Irreversible"));
      expect(note.textContent).toContain("**");
      expect(note.querySelector("strong, b, em")).toBeNull();
    }
  });

  it("sends an untouched body as the draft has it, its CRLF line breaks included", async () => {
    const body = "Friday works.\r\n\r\nAnn Lee:\r\nCan we meet?\r\n";
    const { commands } = renderCard({ ai_send_draft: ok({ kind: "approved", audit: "human" }) }, { draft: { ...DRAFT, body } });
    await press("review-send-direct");
    expect((commands.of("ai_confirm_draft")[0].args.req as { body: string }).body).toBe(body);
    expect((commands.of("ai_send_draft")[0].args.req as { body: string }).body).toBe(body);
  });

  it("confirms exactly what it shows, then sends with the token; an approved auto send reports (true, false) and closes", async () => {
    const { commands, onClose, onSent } = renderCard(
      { ai_send_draft: ok({ kind: "approved", audit: "auto" }) },
      { level: "L3" },
    );
    fireEvent.change(field("review-subject"), { target: { value: "Re: Plan (Friday)" } });
    fireEvent.change(field("review-body"), { target: { value: "Friday 10:00 works." } });
    expect(screen.getByTestId("review-send-direct")).toBeEnabled();
    await press("review-send-direct");
    const req = {
      draftId: "d1",
      accountId: "acc1",
      to: "ann@example.test",
      subject: "Re: Plan (Friday)",
      body: "Friday 10:00 works.",
      humanApproved: true,
      clientClaim: "whitelistAuto",
    };
    expect(commands.calls.map((c) => c.name)).toEqual(["ai_confirm_draft", "ai_send_draft"]);
    expect(commands.of("ai_confirm_draft")[0].args).toEqual({ req });
    expect(commands.of("ai_send_draft")[0].args).toEqual({
      req: { ...req, confirmationToken: "7d6f9f8e-4c1b-4a57-9a53-2f0f1f9d6a10" },
    });
    expect(onSent).toHaveBeenCalledWith(true, false);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(onSent.mock.invocationCallOrder[0]).toBeLessThan(onClose.mock.invocationCallOrder[0]);
  });

  it.each([
    [{ kind: "queued", reference: "center-d1" }, [false, true]],
    [{ kind: "approved", audit: "human" }, [false, false]],
    [{ kind: "approved", audit: "strange" }, [false, false]],
  ])("a decision %j reports %j and closes", async (decision, sent) => {
    const { onClose, onSent } = renderCard({ ai_send_draft: ok(decision) });
    await press("review-send-edited");
    expect(onSent).toHaveBeenCalledWith(...sent);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("a failed confirmation sends nothing and shows the back end's message", async () => {
    const { commands, onClose, onSent } = renderCard({ ai_confirm_draft: fail("AI_SEND_SCOPE", "发件账户不可用") });
    await press("review-send-direct");
    expect(commands.of("ai_send_draft")).toHaveLength(0);
    expect(screen.getByTestId("review-error")).toHaveTextContent("发件账户不可用");
    expect(screen.getByTestId("review-error")).toHaveAttribute("role", "alert");
    expect(onSent).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByTestId("review-send-direct")).toBeEnabled();
  });

  it("a failed send keeps the card open with its message", async () => {
    const { onClose } = renderCard({ ai_send_draft: fail("AI_SEND_PENDING", "原发送结果仍未确认，请勿重发") });
    await press("review-send-edited");
    expect(screen.getByTestId("review-error")).toHaveTextContent("原发送结果仍未确认，请勿重发");
    expect(onClose).not.toHaveBeenCalled();
  });

  it.each([
    ["emptyRecipients", "ai.review.blockedEmpty"],
    ["draftNotFound", "ai.review.blockedMissing"],
    ["other", "ai.review.blockedEmpty"],
  ])("a blocked decision (%s) shows its text and stays open", async (reason, key) => {
    const { onClose, onSent } = renderCard({ ai_send_draft: ok({ kind: "blocked", reason }) });
    await press("review-send-direct");
    expect(screen.getByTestId("review-error")).toHaveTextContent(enT(key));
    expect(onClose).not.toHaveBeenCalled();
    expect(onSent).not.toHaveBeenCalled();
  });

  it("requireHuman notWhitelisted replaces the fields by the returned draft and says why", async () => {
    const returned = { ...DRAFT, to: "boss@partner.test", subject: "Re: Plan", body: "Stored body" };
    renderCard({ ai_send_draft: ok({ kind: "requireHuman", reason: "notWhitelisted", draft: returned }) });
    fireEvent.change(field("review-body"), { target: { value: "my edit" } });
    await press("review-send-direct");
    expect(screen.getByTestId("review-notice")).toHaveTextContent(enT("ai.review.reasonNotWhitelisted"));
    expect(screen.getByTestId("review-notice")).toHaveAttribute("role", "status");
    expect(field("review-to")).toHaveValue("boss@partner.test");
    expect(field("review-body")).toHaveValue("Stored body");
    expect(screen.queryByTestId("review-recipient-changed")).toBeNull();
    expect(screen.getByTestId("review-send-direct")).toBeEnabled();
  });

  it("an unknown decision is one to confirm under L1; recipientChanged sets the flag for good", async () => {
    let decision: unknown = ok({ kind: "mystery" });
    renderCard({ ai_send_draft: () => decision });
    await press("review-send-direct");
    expect(screen.getByTestId("review-notice")).toHaveTextContent(enT("ai.review.reasonFullConfirm"));
    expect(field("review-to")).toHaveValue("");
    fireEvent.change(field("review-to"), { target: { value: "ann@example.test" } });
    decision = ok({ kind: "requireHuman", reason: "recipientChanged", draft: DRAFT });
    await press("review-send-edited");
    expect(screen.getByTestId("review-recipient-changed")).toHaveTextContent(enT("ai.review.recipientChanged"));
    expect(screen.getByTestId("review-notice")).toHaveTextContent(enT("ai.review.recipientChanged"));
    expect(screen.getByTestId("review-send-direct")).toBeDisabled();
  });

  it("editing the recipient disables the direct send for the card's life; the edited send stays", async () => {
    renderCard({});
    fireEvent.change(field("review-subject"), { target: { value: "other subject" } });
    fireEvent.change(field("review-body"), { target: { value: "other body" } });
    expect(screen.queryByTestId("review-recipient-changed")).toBeNull();
    expect(screen.getByTestId("review-send-direct")).toBeEnabled();
    fireEvent.change(field("review-to"), { target: { value: "carl@example.test" } });
    expect(screen.getByTestId("review-recipient-changed")).toHaveAttribute("role", "alert");
    fireEvent.change(field("review-to"), { target: { value: "ann@example.test" } });
    expect(screen.getByTestId("review-send-direct")).toBeDisabled();
    expect(screen.getByTestId("review-send-edited")).toBeEnabled();
  });

  it("changing the sending mailbox is a recipient change and sends from the chosen one", async () => {
    const { commands } = renderCard({ ai_send_draft: ok({ kind: "approved", audit: "human" }) });
    const select = screen.getByRole("combobox", { name: enT("composer.from") });
    expect(select).toHaveValue("acc1");
    fireEvent.change(select, { target: { value: "acc2" } });
    expect(screen.getByTestId("review-send-direct")).toBeDisabled();
    await press("review-send-edited");
    expect((commands.of("ai_confirm_draft")[0].args.req as { accountId: string }).accountId).toBe("acc2");
  });

  it("a blank recipient disables both sends", () => {
    renderCard({}, { draft: { ...DRAFT, to: "  " } });
    expect(screen.getByTestId("review-send-direct")).toBeDisabled();
    expect(screen.getByTestId("review-send-edited")).toBeDisabled();
    expect(screen.getByRole("button", { name: enT("ai.review.discard") })).toBeEnabled();
  });

  it.each([
    ["one account", [ACCOUNTS[1]], { ...DRAFT, accountId: "" }, "other@example.test", "acc2"],
    ["none", [], { ...DRAFT, accountId: "" }, "-", ""],
  ])("with %s the sending mailbox is a fixed line", async (_name, accounts, draft, shown, sent) => {
    const { commands } = renderCard({ ai_send_draft: ok({ kind: "approved", audit: "human" }) }, { accounts, draft });
    expect(screen.queryByRole("combobox")).toBeNull();
    expect(screen.getByTestId("review-from-fixed").textContent).toBe(`${enT("composer.from")}：${shown}`);
    await press("review-send-direct");
    expect((commands.of("ai_confirm_draft")[0].args.req as { accountId: string }).accountId).toBe(sent);
  });

  it("every action waits while busy; a second click sends nothing more", async () => {
    const token = deferred();
    const { commands } = renderCard({ ai_confirm_draft: () => token.promise, ai_send_draft: ok({ kind: "approved", audit: "human" }) });
    await press("review-send-direct");
    expect(screen.getByTestId("review-send-direct")).toBeDisabled();
    expect(screen.getByTestId("review-send-edited")).toBeDisabled();
    expect(screen.getByRole("button", { name: enT("ai.review.discard") })).toBeDisabled();
    await press("review-send-edited");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: enT("ai.review.discard") })));
    expect(commands.of("ai_confirm_draft")).toHaveLength(1);
    expect(commands.of("ai_draft_discard")).toHaveLength(0);
    await act(async () => token.resolve(ok("tok")));
    expect(commands.of("ai_send_draft")).toHaveLength(1);
  });

  it("discard closes the card whatever the answer", async () => {
    const { commands, onClose, onSent } = renderCard({ ai_draft_discard: fail("AI_DRAFT_STORAGE", "x") });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: enT("ai.review.discard") })));
    expect(commands.of("ai_draft_discard")[0].args).toEqual({ draftId: "d1" });
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(onSent).not.toHaveBeenCalled();
  });

  it("the quote opens and closes as plain text; a draft without one has no toggle", async () => {
    const hostile = '<img src="http://127.0.0.1:9/q.png"> [x](http://127.0.0.1:9/l)';
    const view = renderCard({}, { draft: { ...DRAFT, quoted: hostile } });
    const toggle = screen.getByTestId("review-quote-toggle");
    expect(toggle).toHaveTextContent(enT("ai.review.showQuote"));
    expect(screen.queryByTestId("review-quote")).toBeNull();
    fireEvent.click(toggle);
    expect(toggle).toHaveTextContent(enT("ai.review.hideQuote"));
    expect(screen.getByTestId("review-quote").textContent).toBe(hostile);
    expect(screen.getByTestId("draft-review").querySelectorAll("img, a, iframe")).toHaveLength(0);
    fireEvent.click(toggle);
    expect(screen.queryByTestId("review-quote")).toBeNull();
    view.view.unmount();
    renderCard({}, { draft: { ...DRAFT, quoted: "" } });
    expect(screen.queryByTestId("review-quote-toggle")).toBeNull();
  });

  it("model text in the fields stays a value of plain inputs", () => {
    const hostile = '<img src="http://127.0.0.1:9/b.png"> ![i](http://127.0.0.1:9/i.png) [l](http://127.0.0.1:9/l)';
    renderCard({}, { draft: { ...DRAFT, subject: hostile, body: hostile, to: hostile } });
    expect(field("review-body")).toHaveValue(hostile);
    expect(field("review-subject").tagName).toBe("INPUT");
    expect(field("review-body").tagName).toBe("TEXTAREA");
    expect(field("review-body")).toHaveAttribute("rows", "10");
    expect(screen.getByTestId("draft-review").querySelectorAll("img, a, iframe")).toHaveLength(0);
  });

  it("a card closed while its confirmation runs sends nothing and tells its host nothing", async () => {
    const token = deferred();
    const { commands, onClose, onSent, view } = renderCard({ ai_confirm_draft: () => token.promise, ai_send_draft: ok({ kind: "approved", audit: "auto" }) });
    await press("review-send-direct");
    view.unmount();
    await act(async () => token.resolve(ok("tok")));
    expect(commands.of("ai_send_draft")).toHaveLength(0);
    expect(onSent).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
  });
});
