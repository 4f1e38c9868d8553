import { act, fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { deferred, envelope, envelopes } from "../test/mailFixtures";
import { renderApp } from "../test/renderApp";
import { account, fail, ok, scriptedMailbox, type ScriptedMailbox } from "../test/scriptedMailbox";
import { accountForPayload, accountIdOfMessage } from "./accountOf";

const settle = () => act(async () => {});

function inboxOf(accountId: string, unread = 0, total = 0) {
  return { id: `${accountId}-inbox`, accountId, name: "INBOX", specialUse: "inbox", unreadCount: unread, totalCount: total };
}

function oneAccount(messages = envelopes(3)) {
  return scriptedMailbox({
    accounts: [account("acc1")],
    folders: { acc1: [inboxOf("acc1", 2, messages.length), { ...inboxOf("acc1"), id: "acc1-trash", name: "Trash", specialUse: "trash" }] },
    messages: { "acc1-inbox": messages.map((m) => ({ ...m, folderId: "acc1-inbox" })) },
  });
}

const rows = () => screen.queryAllByRole("option");

describe("accountForPayload", () => {
  const accounts = [{ id: "a" }, { id: "a1" }, { id: "a:b" }];
  it.each([
    ["a1:inbox:7", "a1"],
    ["a:inbox:7", "a"],
    ["a:b:inbox:7", "a:b"],
    ["a:b", "a"],
    ["b:inbox:1", undefined],
    ["a", undefined],
  ])("%j belongs to %j", (payload, id) => {
    expect(accountForPayload(accounts, payload)?.id).toBe(id);
  });

  it("a message id of an unknown account falls back to the text before the first colon", () => {
    expect(accountIdOfMessage(accounts, "zz:1:2")).toBe("zz");
    expect(accountIdOfMessage(accounts, "a:b:inbox:3")).toBe("a:b");
  });
});

describe("frame", () => {
  it("with no accounts shows onboarding with the provider chips and no body or status bar", async () => {
    scriptedMailbox();
    renderApp();
    await settle();
    const card = screen.getByTestId("onboarding-card");
    expect(within(card).getByRole("list", { name: "Supported providers" }).textContent).toBe(
      "Gmail (App Password)OutlookiCloud MailQQ Mail163 Mail126 MailGeneric IMAP",
    );
    expect(screen.queryByTestId("status-bar")).toBeNull();
    // With no account to send from, compose asks for one and opens the add-account dialog.
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "New Message" })));
    expect(screen.getByText("Add a sending account first")).toBeInTheDocument();
    expect(screen.getByRole("dialog", { name: "Add Account" })).toBeInTheDocument();
    expect(screen.queryByRole("dialog", { name: "New Message" })).toBeNull();
  });

  it("a disabled account alone still counts: no onboarding", async () => {
    scriptedMailbox({ accounts: [account("acc1", { disabled: true })] });
    renderApp();
    await settle();
    expect(screen.queryByTestId("onboarding-card")).toBeNull();
    expect(screen.getByText("Disabled")).toBeInTheDocument();
    expect(screen.getByTestId("status-bar")).toBeInTheDocument();
  });

  it("selects the first account's inbox and shows header and status counts", async () => {
    oneAccount();
    renderApp();
    await settle();
    expect(rows()).toHaveLength(3);
    expect(document.querySelector(".listTitle")).toHaveTextContent("Inbox");
    expect(screen.getByText("2 unread")).toBeInTheDocument();
    expect(screen.getByTestId("status-bar")).toHaveTextContent("Ready2 unread of 3");
  });

  it("a folder whose total is below the loaded count shows the loaded count and no suffix", async () => {
    const box = oneAccount(envelopes(5));
    box.folders.acc1[0] = inboxOf("acc1", 0, 2);
    renderApp();
    await settle();
    expect(screen.getByTestId("status-bar")).toHaveTextContent("0 unread of 5");
    expect(screen.getByTestId("status-bar")).not.toHaveTextContent("showing");
  });

  it("a folder with more than is loaded says how many are shown", async () => {
    const box = oneAccount(envelopes(5));
    box.folders.acc1[0] = inboxOf("acc1", 1, 400);
    renderApp();
    await settle();
    expect(screen.getByTestId("status-bar")).toHaveTextContent("1 unread of 400 · showing 5 messages");
  });
});

describe("more menu", () => {
  it("lists its items in order, leaving out the slots that are off", async () => {
    oneAccount();
    renderApp();
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "More options" }));
    const menu = screen.getByRole("menu");
    const items = [...menu.querySelectorAll('[role="menuitem"], [role="menuitemcheckbox"]')].map((el) => el.textContent);
    expect(items).toEqual([
      "Light",
      "Dark",
      "System",
      "Compact",
      "Comfortable",
      "Relaxed",
      "简体中文",
      "English",
      "New MessageN",
      "Manage Accounts",
      "Network Settings",
      "Keyboard Shortcuts?",
      "AI Assistant",
      "AI Settings",
      "Diagnostics",
      "Check for updates",
      "About KIV Mail",
    ]);
    expect(within(menu).getByRole("menuitemcheckbox", { name: "Comfortable" })).toHaveAttribute("aria-checked", "true");
  });

  it("density changes the row height; manage accounts lists the accounts", async () => {
    oneAccount();
    renderApp();
    await settle();
    expect(rows()[0]).toHaveAttribute("data-row-height", "72");
    fireEvent.click(screen.getByRole("button", { name: "More options" }));
    fireEvent.click(screen.getByRole("menuitemcheckbox", { name: "Compact" }));
    expect(rows()[0]).toHaveAttribute("data-row-height", "56");
    fireEvent.click(screen.getByRole("button", { name: "More options" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Manage Accounts" }));
    const dialog = screen.getByRole("dialog", { name: "Manage Accounts" });
    expect(within(dialog).getByRole("listitem")).toHaveTextContent("User acc1acc1@example.test");
  });

  it("the add-account button and the onboarding card open the add-account slot", async () => {
    oneAccount();
    renderApp();
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Add Account" }));
    expect(screen.getByRole("dialog", { name: "Add Account" })).toBeInTheDocument();
  });
});

describe("controller edge cases", () => {
  it("overlapping folder_list calls for one account: only the later reply replaces the folders", async () => {
    const box = oneAccount();
    renderApp();
    await settle();
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const replies = [first, second];
    box.on.folder_list = () => replies.shift()!.promise;
    // Two focus events start two reloads.
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
      window.dispatchEvent(new Event("focus"));
    });
    await act(async () => second.resolve(ok([{ ...inboxOf("acc1", 0, 3), specialUse: undefined, name: "New" }])));
    await act(async () => first.resolve(ok([{ ...inboxOf("acc1", 0, 3), specialUse: undefined, name: "Old" }])));
    expect(screen.getByRole("treeitem", { name: /New/ })).toBeInTheDocument();
    expect(screen.queryByRole("treeitem", { name: /Old/ })).toBeNull();
  });

  it("mail://new for a1 does not refresh account a; a:b payloads belong to a:b", async () => {
    const box = scriptedMailbox({
      accounts: [account("a"), account("a1"), account("a:b")],
      folders: { a: [inboxOf("a")], a1: [inboxOf("a1")], "a:b": [inboxOf("a:b")] },
    });
    renderApp();
    await settle();
    box.calls.length = 0;
    await act(async () => box.bridge.emit("mail://new", "a1:a1-inbox:9"));
    await act(async () => box.bridge.emit("mail://new", "a:b:x:1"));
    expect(box.callsOf("folder_list").map((c) => c.accountId)).toEqual(["a1", "a:b"]);
  });

  it("mail://new in the shown folder merges the arrival", async () => {
    const box = oneAccount(envelopes(2));
    renderApp();
    await settle();
    box.messages["acc1-inbox"] = [envelope(9, { id: "acc1:acc1-inbox:9", subject: "Fresh" }), ...box.messages["acc1-inbox"]];
    await act(async () => box.bridge.emit("mail://new", "acc1:acc1-inbox:9"));
    expect(box.callsOf("mail_list").at(-1)).toMatchObject({ offset: 0, limit: 100 });
    expect(rows()[0]).toHaveAccessibleName(/Fresh/);
  });

  it("a late idle is never recorded while a new syncing arrived during its folder reload", async () => {
    const box = scriptedMailbox({ accounts: [account("acc1")], folders: {} });
    renderApp();
    await settle();
    const held = deferred<unknown>();
    box.on.folder_list = () => held.promise;
    await act(async () => box.bridge.emit("sync://state", { accountId: "acc1", state: "idle", error: null }));
    await act(async () => box.bridge.emit("sync://state", { accountId: "acc1", state: "syncing", error: null }));
    await act(async () => held.resolve(ok([])));
    expect(screen.getByText("Syncing this mailbox for the first time…")).toBeInTheDocument();
    box.on.folder_list = () => ok([]);
    await act(async () => box.bridge.emit("sync://state", { accountId: "acc1", state: "idle", error: null }));
    expect(screen.getByText("No folders")).toBeInTheDocument();
  });

  it("opening B while A's body loads shows B's body and never A's", async () => {
    const box = oneAccount();
    const bodies: Record<string, ReturnType<typeof deferred<unknown>>> = {};
    box.on.mail_get_body = (a) => {
      bodies[a.messageId as string] = deferred<unknown>();
      return bodies[a.messageId as string].promise;
    };
    renderApp();
    await settle();
    const [a, b] = rows();
    await act(async () => fireEvent.click(a));
    await act(async () => fireEvent.click(b));
    const body = (text: string) => ok({ text, html: null, truncated: false, remoteImagesBlocked: false, attachments: [] });
    await act(async () => bodies["acc1:inbox:2"].resolve(body("B body")));
    await act(async () => bodies["acc1:inbox:3"].resolve(body("A body")));
    // The reader's module loads when the first message is shown.
    const frame = await screen.findByTitle("Message body");
    expect(frame.getAttribute("srcdoc")).toContain("B body");
    expect(screen.getByRole("heading", { name: "Subject 2" })).toBeInTheDocument();
    // Opening marks it read at once.
    expect(box.callsOf("mail_mark")).toEqual([
      { messageIds: ["acc1:inbox:3"], seen: true },
      { messageIds: ["acc1:inbox:2"], seen: true },
    ]);
  });

  it("an unreadable sent-archive status counts as one pending record", async () => {
    const box = scriptedMailbox({ accounts: [account("a"), account("b"), account("c")], folders: {} });
    box.on.sent_archive_status = (args) =>
      args.accountId === "a" ? ok({ pending: 2, uncertain: 1 }) : args.accountId === "b" ? fail("STORAGE") : ok(null);
    renderApp();
    await settle();
    expect(screen.getByTestId("status-bar")).toHaveTextContent("5 outgoing records pending confirmation");
  });

  it("sync all with one failure and one success with new mail shows only the failure, for 6 s", async () => {
    // Only the fake clock moves, so a slow machine cannot age the toast.
    vi.useFakeTimers();
    const box = scriptedMailbox({
      accounts: [account("a"), account("b")],
      folders: { a: [inboxOf("a")], b: [inboxOf("b")] },
    });
    box.on.sync_account = (args) => (args.accountId === "a" ? fail("AUTH_FAILED", "secret detail") : ok({ messages: 4 }));
    renderApp();
    await settle();
    await act(async () => fireEvent.click(within(screen.getByTestId("status-bar")).getByRole("button", { name: "Sync Now" })));
    const text = "Sync failed — a@example.test：Sign-in failed: check your password/auth code, or enable IMAP/SMTP in your mail settings.";
    expect(screen.getByText(text)).toBeInTheDocument();
    expect(screen.queryByText(/Synced/)).toBeNull();
    await act(async () => vi.advanceTimersByTime(5900));
    expect(screen.queryByText(text)).toBeInTheDocument();
    await act(async () => vi.advanceTimersByTime(200));
    expect(screen.queryByText(text)).toBeNull();
    vi.useRealTimers();
  });

  it("a refused star puts the flag back and says why", async () => {
    const box = oneAccount();
    box.on.mail_mark = () => fail("STORAGE");
    renderApp();
    await settle();
    await act(async () => fireEvent.click(rows()[0]));
    await act(async () => fireEvent.keyDown(document.body, { key: "s" }));
    expect(box.callsOf("mail_mark").at(-1)).toEqual({ messageIds: ["acc1:inbox:3"], flagged: true });
    expect(rows()[0].getAttribute("aria-label")).not.toMatch(/^Star|Unread Star/);
    expect(screen.getAllByText("Connection failed: check your settings and retry.").length).toBeGreaterThan(0);
  });

  it("delete from the keyboard moves to trash and leaves the reader", async () => {
    const box = oneAccount();
    renderApp();
    await settle();
    await act(async () => fireEvent.click(rows()[1]));
    await act(async () => fireEvent.keyDown(document.body, { key: "x" }));
    expect(box.callsOf("mail_move")).toEqual([{ messageIds: ["acc1:inbox:2"], destination: "trash" }]);
    expect(rows()).toHaveLength(2);
    expect(screen.getByText("Moved to Trash")).toBeInTheDocument();
    expect(screen.getByText("Select a message to read")).toBeInTheDocument();
  });

  it("j and k move through the list; n opens the composer; ? the help", async () => {
    const box = oneAccount();
    renderApp();
    await settle();
    await act(async () => fireEvent.keyDown(document.body, { key: "j" }));
    expect(box.callsOf("mail_get_body").at(-1)).toMatchObject({ messageId: "acc1:inbox:3", allowRemote: false });
    await act(async () => fireEvent.keyDown(document.body, { key: "j" }));
    expect(box.callsOf("mail_get_body").at(-1)).toMatchObject({ messageId: "acc1:inbox:2" });
    expect(document.activeElement?.getAttribute("data-message-id")).toBe("acc1:inbox:2");
    fireEvent.keyDown(document.body, { key: "?" });
    expect(screen.getByRole("dialog", { name: "Shortcuts" })).toBeInTheDocument();
    fireEvent.keyDown(document.body, { key: "Escape" });
    fireEvent.keyDown(document.body, { key: "n" });
    expect(await screen.findByRole("dialog", { name: "New Message" })).toBeInTheDocument();
  });

  it("search shows the results, Escape returns to the folder", async () => {
    const box = oneAccount();
    box.on.ai_search_unified = (a) =>
      ok({ query: a.query, hits: [{ envelope: envelope(42, { subject: "Found" }), folderName: "Inbox", sources: ["keyword"] }], requestedSemantic: false, semanticUsed: false });
    renderApp();
    await settle();
    const boxInput = screen.getByRole("searchbox");
    fireEvent.change(boxInput, { target: { value: "发票" } });
    await act(async () => fireEvent.keyDown(boxInput, { key: "Enter" }));
    expect(box.callsOf("ai_search_unified")).toEqual([{ query: "发票", semantic: false, limit: 60 }]);
    expect(screen.getByTestId("search-results-count")).toHaveTextContent("1 found · 发票");
    expect(screen.getByTestId("search-exit")).toHaveTextContent("Back to Inbox");
    await act(async () => fireEvent.keyDown(document.body, { key: "Escape" }));
    expect(screen.queryByTestId("search-results")).toBeNull();
    expect(screen.getByRole("searchbox")).toHaveValue("");
    expect(rows()).toHaveLength(3);
  });

  it("saving an attachment reports only what was written", async () => {
    const box = oneAccount();
    box.on.mail_get_body = () =>
      ok({ text: "x", html: null, truncated: false, remoteImagesBlocked: false, attachments: [{ filename: "a.pdf", size: 10, dangerous: false, mime: "application/pdf" }] });
    const answers = [ok(null), ok("/tmp/a.pdf"), fail("NOT_FOUND", "a.pdf")];
    box.on.mail_attachment_save = () => answers.shift();
    renderApp();
    await settle();
    await act(async () => fireEvent.click(rows()[0]));
    const button = screen.getByRole("button", { name: /a\.pdf/ });
    await act(async () => fireEvent.click(button));
    expect(screen.queryByText(/saved/)).toBeNull();
    await act(async () => fireEvent.click(button));
    expect(screen.getByText("Attachment “a.pdf” saved.")).toBeInTheDocument();
    await act(async () => fireEvent.click(button));
    expect(screen.getByText("Failed to save “a.pdf”: Not found: a.pdf")).toBeInTheDocument();
  });

  it("saving an attachment names the listed part by its id, so a namesake is never saved instead", async () => {
    const box = oneAccount();
    box.on.mail_get_body = () =>
      ok({
        text: "x",
        html: null,
        truncated: false,
        remoteImagesBlocked: false,
        attachments: [
          { id: "2", filename: "shown/notes.txt", size: 14, dangerous: false, mime: "text/plain" },
          { id: "3.1", filename: "notes.txt", size: 9, dangerous: false, mime: "application/octet-stream" },
          { filename: "old.txt", size: 1, dangerous: false, mime: "text/plain" },
        ],
      });
    box.on.mail_attachment_save = () => ok("/tmp/saved");
    renderApp();
    await settle();
    await act(async () => fireEvent.click(rows()[0]));
    const messageId = box.callsOf("mail_get_body")[0].messageId;
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /shown\/notes\.txt/ })));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /^notes\.txt/ })));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /old\.txt/ })));
    expect(box.callsOf("mail_attachment_save")).toEqual([
      { messageId, filename: "shown/notes.txt", id: "2" },
      { messageId, filename: "notes.txt", id: "3.1" },
      { messageId, filename: "old.txt" },
    ]);
  });

  it("jump to unread by double-click selects the folder and focuses the target without marking", async () => {
    const box: ScriptedMailbox = oneAccount(envelopes(3));
    box.on.mail_unread_page = () => ok({ messages: box.messages["acc1-inbox"], offset: 0, targetId: "acc1:inbox:2" });
    renderApp();
    await settle();
    const inbox = screen.getByRole("treeitem", { name: /Inbox/ });
    await act(async () => fireEvent.doubleClick(inbox));
    expect(box.callsOf("mail_unread_page")).toEqual([{ accountId: "acc1", folderId: "acc1-inbox" }]);
    expect(document.activeElement?.getAttribute("data-message-id")).toBe("acc1:inbox:2");
    expect(box.callsOf("mail_mark")).toEqual([]);
  });
});
