import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { features } from "../features";
import { renderApp } from "../test/renderApp";
import { account, ok, scriptedMailbox } from "../test/scriptedMailbox";

const settle = () => act(async () => {});
const flags = features as { assistant: boolean };

function inboxOf(accountId: string) {
  return { id: `${accountId}-inbox`, accountId, name: "INBOX", specialUse: "inbox", unreadCount: 0, totalCount: 0 };
}

function mailboxes(...accounts: ReturnType<typeof account>[]) {
  const box = scriptedMailbox({
    accounts,
    folders: Object.fromEntries(accounts.map((a) => [a.id, [inboxOf(a.id)]])),
  });
  box.on.ai_pending_drafts = () => ok([]);
  box.on.ai_autonomy_get = () => ok({ level: null, whitelist: [] });
  return box;
}

const gmail = () => account("gm", { authMethod: "gmailAppPassword", email: "me@gmail.com" });

describe("the frame's assistant", () => {
  let saved = false;
  beforeEach(() => {
    saved = flags.assistant;
    flags.assistant = true;
  });
  afterEach(() => {
    flags.assistant = saved;
  });

  it("the title-bar button and the menu item open the panel on the mailboxes the assistant may use", async () => {
    const box = mailboxes(account("acc1"), gmail());
    renderApp();
    await waitFor(() => expect(box.callsOf("mail_list").length).toBeGreaterThan(0));
    const button = screen.getByRole("button", { name: "AI Assistant" });
    expect(button).toHaveAttribute("aria-controls", "mail-assistant");
    expect(button).toHaveAttribute("aria-pressed", "false");
    expect(screen.queryByTestId("assistant-panel")).toBeNull();

    await act(async () => fireEvent.click(button));
    // The panel's module loads on its first opening.
    const panel = await screen.findByTestId("assistant-panel");
    expect(button).toHaveAttribute("aria-pressed", "true");
    const select = within(panel).getByRole("combobox", { name: "Switch assistant mailbox" });
    expect(within(select).getAllByRole("option").map((o) => o.textContent)).toEqual(["acc1@example.test"]);
    expect(select).toHaveValue("acc1");

    await act(async () => fireEvent.click(within(panel).getByRole("button", { name: "Close" })));
    expect(screen.queryByTestId("assistant-panel")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "More options" }));
    await act(async () => fireEvent.click(screen.getByRole("menuitem", { name: "AI Assistant" })));
    expect(screen.getByTestId("assistant-panel")).toBeInTheDocument();
  });

  it("a Gmail app-password mailbox that AI may not read opens the AI settings instead", async () => {
    const box = mailboxes(gmail());
    renderApp();
    // Its inbox is shown, so it is the current mailbox.
    await waitFor(() => expect(box.callsOf("mail_list").length).toBeGreaterThan(0));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "AI Assistant" })));
    expect(screen.queryByTestId("assistant-panel")).toBeNull();
    expect(screen.getByRole("dialog", { name: "AI Settings" })).toBeInTheDocument();
  });

  it("with no enabled mailbox asks for an account first", async () => {
    mailboxes(account("off", { disabled: true }));
    renderApp();
    await settle();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "AI Assistant" })));
    expect(screen.queryByTestId("assistant-panel")).toBeNull();
    expect(screen.getByText("Add a sending account first")).toBeInTheDocument();
    expect(screen.getByRole("dialog", { name: "Add Account" })).toBeInTheDocument();
  });

  it("stays out of the window while the feature is off", async () => {
    flags.assistant = false;
    mailboxes(account("acc1"));
    renderApp();
    await settle();
    expect(screen.queryByRole("button", { name: "AI Assistant" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "More options" }));
    expect(screen.queryByRole("menuitem", { name: "AI Assistant" })).toBeNull();
  });
});
