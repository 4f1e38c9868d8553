// The areas the inbox's first paint does not show load on first use, so the
// start parses and keeps less script; each still opens where it did.
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { envelopes } from "../test/mailFixtures";
import { account, ok, scriptedMailbox } from "../test/scriptedMailbox";

const { loaded, track } = vi.hoisted(() => {
  const loaded = new Set<string>();
  // A module's mock factory runs when the module is first imported.
  const track = (name: string) => async (original: () => Promise<unknown>) => {
    loaded.add(name);
    return original();
  };
  return { loaded, track };
});
vi.mock("../reader/ReaderPane", track("reader"));
vi.mock("../compose/Composer", track("composer"));
vi.mock("../assistant/AssistantPanel", track("assistant"));
vi.mock("../center/CenterMailbox", track("center mailbox"));
vi.mock("../center/CenterConnect", track("center connect"));
vi.mock("../accounts/AccountWizard", track("account wizard"));
vi.mock("../ai/contacts/ContactProfilePanel", track("contact profile"));
vi.mock("../ai/settings/AiSettingsPanel", track("ai settings"));

describe("the first bundle", () => {
  it("paints the inbox without the areas it does not show, and loads each on its first use", async () => {
    const box = scriptedMailbox({
      accounts: [account("acc1")],
      folders: {
        acc1: [{ id: "acc1-inbox", accountId: "acc1", name: "INBOX", specialUse: "inbox", unreadCount: 1, totalCount: 1 }],
      },
      messages: { "acc1-inbox": envelopes(1, () => ({ subject: "Plan", folderId: "acc1-inbox" })) },
    });
    box.on.draft_list = () => ok([]);
    box.on.compose_reply = () => ok({ to: "s1@example.test", cc: "" });
    // The window's modules afresh, so no earlier test file has loaded an area for it.
    vi.resetModules();
    const { renderApp } = await import("../test/renderApp");
    renderApp();
    await waitFor(() => expect(screen.getAllByRole("option")).toHaveLength(1));
    expect([...loaded]).toEqual([]);

    await act(async () => fireEvent.click(screen.getAllByRole("option")[0]));
    await screen.findByRole("button", { name: "Reply" });
    expect([...loaded]).toEqual(["reader"]);

    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Reply" })));
    await screen.findByRole("dialog", { name: "New Message" });
    expect(loaded.has("composer")).toBe(true);

    await act(async () => fireEvent.click(screen.getByRole("button", { name: "AI Assistant" })));
    await screen.findByTestId("assistant-panel");
    expect(loaded.has("assistant")).toBe(true);
    expect(loaded.has("center mailbox")).toBe(false);
  });
});
