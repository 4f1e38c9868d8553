// The composer's code loads on its first use. An opening waits for it as
// for the drafts, so the dialog that says a composer is open always holds
// one, and a New Message pressed while the code still loads joins that
// opening. A file of its own: the window's modules are fresh here, so the
// composer's code has not been loaded by another test.
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { envelopes } from "../test/mailFixtures";
import { renderApp } from "../test/renderApp";
import { account, ok, scriptedMailbox } from "../test/scriptedMailbox";

const gate = vi.hoisted(() => {
  let release: () => void = () => {};
  const held = new Promise<void>((resolve) => {
    release = resolve;
  });
  return { held, release: () => release() };
});
vi.mock("./Composer", async (original) => {
  await gate.held;
  return original();
});

describe("a composer whose code is still loading", () => {
  it("is not reported open until it is there, and a second New Message joins its opening", async () => {
    const box = scriptedMailbox({
      accounts: [account("acc1")],
      folders: { acc1: [{ id: "acc1-inbox", accountId: "acc1", name: "INBOX", specialUse: "inbox", unreadCount: 1, totalCount: 1 }] },
      messages: { "acc1-inbox": envelopes(1, () => ({ subject: "Plan", folderId: "acc1-inbox" })) },
    });
    box.on.draft_list = () => ok([]);
    // Whether the dialog ever stood without its composer, even for a moment.
    let emptyDialog = false;
    const observer = new MutationObserver(() => {
      const dialog = screen.queryByRole("dialog", { name: "New Message" });
      if (dialog && !dialog.querySelector('[data-testid="composer"]')) emptyDialog = true;
    });
    observer.observe(document.body, { childList: true, subtree: true });
    renderApp();
    await act(async () => {});
    const newMessage = screen.getByRole("button", { name: "New Message" });
    await act(async () => fireEvent.click(newMessage));
    // The drafts have answered; the code has not.
    for (let i = 0; i < 20; i++) await act(async () => {});
    expect(box.callsOf("draft_list")).toHaveLength(1);
    expect(screen.queryByRole("dialog", { name: "New Message" })).toBeNull();
    await act(async () => fireEvent.click(newMessage));

    await act(async () => gate.release());
    // The code itself takes a while to load: the composer is waited for.
    await waitFor(() => expect(screen.getByTestId("composer")).toBeInTheDocument(), { timeout: 15_000 });
    const dialog = screen.getByRole("dialog", { name: "New Message" });
    expect(within(dialog).getByLabelText("To")).toBeInTheDocument();
    expect(box.callsOf("draft_list")).toHaveLength(1);
    expect(screen.getAllByTestId("composer")).toHaveLength(1);
    observer.disconnect();
    expect(emptyDialog).toBe(false);
  });
});
