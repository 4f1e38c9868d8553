import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { deferred, fail, installCommands, ok, type Answer } from "../test/commandAnswers";
import { enT, wrapper } from "../test/english";
import { ExecutionReceipts } from "./ExecutionReceipts";

const settle = () => act(async () => {});

const fact = (ref: string, more: Record<string, unknown> = {}) => ({
  request_ref: ref,
  state: "succeeded",
  kind: "smtp",
  ...more,
});

function renderReceipts(answers: Record<string, Answer>, props: { accountId?: string | null; revision?: number } = {}) {
  const commands = installCommands(answers);
  const all = { accountId: "acc1" as string | null, revision: 0, ...props };
  const view = render(<ExecutionReceipts {...all} />, { wrapper });
  return {
    commands,
    view,
    rerender: (next: Partial<typeof all>) => {
      Object.assign(all, next);
      view.rerender(<ExecutionReceipts {...all} />);
    },
  };
}

const rows = () => screen.queryAllByTestId("receipt");
const summary = () => screen.getByTestId("receipts-summary").textContent;

describe("ExecutionReceipts", () => {
  it("lists the mailbox's facts with their states, tokens and the status check where it applies", async () => {
    const facts = [
      fact("smtp-d1", { effect_id: "eff-1" }),
      fact("model-1", { kind: "model", state: "succeeded", prompt_tokens: 40, completion_tokens: 10, authorization: "managed" }),
      fact("model-2", { kind: "model", state: "pending_unknown", authorization: "byok" }),
      fact("center-d2", { kind: "center", state: "queued" }),
      fact("smtp-d3", { state: "held" }),
    ];
    const { commands } = renderReceipts({ ai_execution_facts: ok(facts) });
    await settle();
    expect(commands.of("ai_execution_facts").map((c) => c.args)).toEqual([{ accountId: "acc1" }]);
    const block = screen.getByTestId("execution-receipts");
    expect(block.tagName).toBe("DETAILS");
    expect(summary()).toBe(`${enT("ai.panel.receipts")} · 5`);
    expect(block).toHaveTextContent(enT("ai.panel.receiptHint"));
    const [smtp, managed, byok, center, held] = rows();
    expect(smtp.textContent).toBe(`smtp-d1 · eff-1 · ${enT("ai.panel.receiptStates.sent")}`);
    expect(smtp.querySelectorAll("code")).toHaveLength(2);
    expect(within(smtp).queryByTestId("receipt-tokens")).toBeNull();
    expect(within(smtp).queryByTestId("receipt-reconcile")).toBeNull();
    expect(within(managed).getByTestId("receipt-state")).toHaveTextContent(enT("ai.panel.receiptStates.completed"));
    expect(within(managed).getByTestId("receipt-tokens")).toHaveTextContent(
      enT("ai.panel.receiptTokens", { input: 40, output: 10 }),
    );
    expect(within(managed).getByTestId("receipt-reconcile")).toHaveTextContent(enT("ai.panel.reconcile"));
    expect(within(byok).getByTestId("receipt-tokens")).toHaveTextContent(
      enT("ai.panel.receiptTokens", { input: "—", output: "—" }),
    );
    expect(within(byok).queryByTestId("receipt-reconcile")).toBeNull();
    expect(within(center).getByTestId("receipt-state")).toHaveTextContent(enT("ai.panel.receiptStates.queued"));
    expect(within(center).getByTestId("receipt-reconcile")).toBeInTheDocument();
    expect(within(held).getByTestId("receipt-state")).toHaveTextContent("held");
  });

  it("lists only the last 20 while the summary counts every fact", async () => {
    const facts = Array.from({ length: 23 }, (_, i) => fact(`r${i}`));
    renderReceipts({ ai_execution_facts: ok(facts) });
    await settle();
    expect(summary()).toBe(`${enT("ai.panel.receipts")} · 23`);
    expect(rows().map((r) => r.querySelector("code")?.textContent)).toEqual(facts.slice(3).map((f) => f.request_ref));
  });

  it("says there is nothing yet; without a mailbox and all tasks unchecked it asks nothing", async () => {
    const { commands } = renderReceipts({ ai_execution_facts: ok([]) }, { accountId: null });
    await settle();
    expect(commands.of("ai_execution_facts")).toHaveLength(0);
    expect(summary()).toBe(enT("ai.panel.receipts"));
    expect(screen.getByTestId("receipts-empty")).toHaveTextContent(enT("ai.panel.emptyReceipts"));
    fireEvent.click(screen.getByRole("checkbox", { name: enT("ai.panel.allTasks") }));
    await settle();
    expect(commands.of("ai_execution_facts").map((c) => c.args)).toEqual([{ accountId: null }]);
  });

  it("the all-tasks box asks for every mailbox; unchecking asks for the mailbox again", async () => {
    const { commands } = renderReceipts({
      ai_execution_facts: (args: Record<string, unknown>) => ok(args.accountId === null ? [fact("a"), fact("b")] : [fact("a")]),
    });
    await settle();
    expect(rows()).toHaveLength(1);
    const box = screen.getByRole("checkbox", { name: enT("ai.panel.allTasks") });
    fireEvent.click(box);
    await settle();
    expect(rows()).toHaveLength(2);
    fireEvent.click(box);
    await settle();
    expect(rows()).toHaveLength(1);
    expect(commands.of("ai_execution_facts").map((c) => c.args)).toEqual([
      { accountId: "acc1" },
      { accountId: null },
      { accountId: "acc1" },
    ]);
  });

  it("a raised revision or another mailbox reloads; an older load's answer is dropped", async () => {
    const first = deferred();
    const answers: unknown[] = [first.promise, ok([fact("new")])];
    const { rerender } = renderReceipts({ ai_execution_facts: () => answers.shift() ?? ok([]) });
    await settle();
    rerender({ revision: 1 });
    await settle();
    await act(async () => first.resolve(ok([fact("old")])));
    expect(rows().map((r) => r.querySelector("code")?.textContent)).toEqual(["new"]);
  });

  it("a failed load leaves the list empty and says nothing else", async () => {
    renderReceipts({ ai_execution_facts: fail("AI_FACTS", "journal unreadable") });
    await settle();
    expect(rows()).toHaveLength(0);
    expect(screen.getByTestId("receipts-empty")).toBeInTheDocument();
    expect(screen.queryByTestId("receipts-result")).toBeNull();
  });

  it("a centre check shows the answered state's text and reloads the list", async () => {
    let listed = [fact("center-d2", { kind: "center", state: "queued" })];
    const { commands } = renderReceipts({
      ai_execution_facts: () => ok(listed),
      ai_execution_reconcile: () => {
        listed = [fact("center-d2", { kind: "center", state: "succeeded" })];
        return ok({ reference: "center-d2", state: "sent" });
      },
    });
    await settle();
    await act(async () => fireEvent.click(screen.getByTestId("receipt-reconcile")));
    expect(commands.of("ai_execution_reconcile").map((c) => c.args)).toEqual([{ reference: "center-d2" }]);
    expect(screen.getByTestId("receipts-result")).toHaveTextContent(enT("ai.panel.receiptStates.sent"));
    expect(screen.getByTestId("receipt-state")).toHaveTextContent(enT("ai.panel.receiptStates.sent"));
    expect(commands.of("ai_execution_facts")).toHaveLength(2);
  });

  it.each([
    ["a centre answer without a state", "center", ok({ reference: "center-d2" }), enT("ai.panel.receiptStates.pending_unknown")],
    ["a centre answer that is no object", "center", ok("sent"), enT("ai.panel.receiptStates.pending_unknown")],
    [
      "a managed model answer, as JSON text",
      "model",
      ok({ id: "u", status: "<img src=http://127.0.0.1:9/x.png>" }),
      '{"id":"u","status":"<img src=http://127.0.0.1:9/x.png>"}',
    ],
    ["a failure, as the back end's message", "center", fail("AI_SEND_PENDING", "原发送结果仍未确认，请勿重发"), "原发送结果仍未确认，请勿重发"],
  ])("%s", async (_name, kind, answer, text) => {
    renderReceipts({
      ai_execution_facts: ok([fact("ref-1", { kind, state: "pending_unknown", authorization: "managed" })]),
      ai_execution_reconcile: answer,
    });
    await settle();
    await act(async () => fireEvent.click(screen.getByTestId("receipt-reconcile")));
    const result = screen.getByTestId("receipts-result");
    expect(result.tagName).toBe("PRE");
    expect(result.textContent).toBe(text);
    expect(screen.getByTestId("execution-receipts").querySelectorAll("img, a, iframe")).toHaveLength(0);
  });

  it("a check answered after a reload is dropped, and the reload cleared the last result", async () => {
    const check = deferred();
    const { rerender, commands } = renderReceipts({
      ai_execution_facts: ok([fact("center-d2", { kind: "center", state: "queued" })]),
      ai_execution_reconcile: () => check.promise,
    });
    await settle();
    await act(async () => fireEvent.click(screen.getByTestId("receipt-reconcile")));
    rerender({ revision: 1 });
    await settle();
    await act(async () => check.resolve(ok({ reference: "center-d2", state: "sent" })));
    expect(screen.queryByTestId("receipts-result")).toBeNull();
    expect(commands.of("ai_execution_facts")).toHaveLength(2);
  });

  it("fact texts stay text", async () => {
    const hostile = '<img src="http://127.0.0.1:9/f.png">[l](http://127.0.0.1:9/l)';
    renderReceipts({ ai_execution_facts: ok([fact(hostile, { effect_id: hostile, state: hostile })]) });
    await settle();
    expect(rows()[0].textContent).toBe(`${hostile} · ${hostile} · ${hostile}`);
    expect(screen.getByTestId("execution-receipts").querySelectorAll("img, a, iframe")).toHaveLength(0);
  });
});
