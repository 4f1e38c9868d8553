import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { enT, wrapper } from "../test/english";
import { installFakeBridge } from "../test/fakeBridge";
import { JournalNotice } from "./JournalNotice";

const file = "/home/u/.local/share/kiv-mail/ai-execution/production.sqlite";
const damaged = { file, reason: "file is not a database" };

function bridgeAnswering(answers: Record<string, unknown[]>) {
  const calls: string[] = [];
  installFakeBridge(async (name) => {
    calls.push(name);
    const queue = answers[name] ?? [];
    return (queue.length > 1 ? queue.shift() : queue[0]) ?? { ok: true, data: null };
  });
  return calls;
}

describe("JournalNotice", () => {
  it("shows nothing while the journal is in use", async () => {
    const calls = bridgeAnswering({ ai_journal_status: [{ ok: true, data: null }] });
    const { container } = render(<JournalNotice />, { wrapper });
    await waitFor(() => expect(calls).toContain("ai_journal_status"));
    expect(container.textContent).toBe("");
  });

  it("names the file and the reason, and moves the file aside on request", async () => {
    const moved = `${file}.damaged-20261201-101500`;
    const calls = bridgeAnswering({
      ai_journal_status: [{ ok: true, data: damaged }],
      ai_journal_move_aside: [{ ok: true, data: { movedTo: moved } }],
    });
    render(<JournalNotice />, { wrapper });
    const problem = await screen.findByTestId("journal-problem");
    expect(problem.textContent).toBe(enT("ai.journal.problem", damaged));
    expect(screen.getByRole("alert").textContent).toContain(enT("ai.journal.moveHint"));

    fireEvent.click(screen.getByTestId("journal-move-aside"));
    expect((await screen.findByTestId("journal-moved")).textContent).toBe(enT("ai.journal.moved", { path: moved }));
    expect(screen.getByRole("status").textContent).toContain(enT("ai.journal.checkSends"));
    expect(calls.filter((c) => c === "ai_journal_move_aside")).toHaveLength(1);

    fireEvent.click(screen.getByTestId("journal-notice-close"));
    expect(screen.queryByTestId("journal-notice")).toBeNull();
  });

  it("keeps the notice with the back end's error when the file cannot be moved", async () => {
    const refusal = { ok: false, error: { code: "INTERNAL", message: "无法移开损坏的 AI 执行记录文件：production.sqlite: Permission denied" } };
    bridgeAnswering({
      ai_journal_status: [{ ok: true, data: damaged }],
      ai_journal_move_aside: [refusal],
    });
    render(<JournalNotice />, { wrapper });
    fireEvent.click(await screen.findByTestId("journal-move-aside"));
    expect((await screen.findByTestId("journal-error")).textContent).toBe(refusal.error.message);
    expect(screen.getByTestId("journal-problem").textContent).toContain(file);
  });
});
