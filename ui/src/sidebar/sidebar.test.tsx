import { act, fireEvent, render, screen, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import { canReconnectAccount, isAiMailboxEligible, isGmailMailbox } from "../accounts/rules";
import type { AccountView } from "../accounts/types";
import { LocaleProvider } from "../i18n/LocaleProvider";
import type { Locale } from "../i18n/types";
import { AccountList } from "./AccountList";
import { sortFolders, type FolderEntry } from "./folderOrder";
import { FolderTree } from "./FolderTree";
import { SidebarAccountGroup } from "./SidebarAccountGroup";

const inLocale =
  (locale: Locale) =>
  ({ children }: { children?: ReactNode }) => <LocaleProvider initial={locale}>{children}</LocaleProvider>;

const f = (id: string, name: string, specialUse?: string, unreadCount = 0, totalCount = 0): FolderEntry => ({
  id,
  name,
  specialUse,
  unreadCount,
  totalCount,
});

describe("folder order", () => {
  it("special uses in order, then plain folders by name, then other special uses", () => {
    const folders = [
      f("x", "Zeta"),
      f("odd", "Important", "important"),
      f("arch", "Archive", "archive"),
      f("a", "alpha"),
      f("junk", "Spam", "junk"),
      f("trash", "Deleted", "trash"),
      f("drafts", "Drafts", "drafts"),
      f("sent", "Sent", "sent"),
      f("inbox", "INBOX", "inbox"),
      f("b", "Beta"),
    ];
    const input = [...folders];
    expect(sortFolders(folders, "en-US").map((x) => x.id)).toEqual([
      "inbox",
      "sent",
      "drafts",
      "trash",
      "junk",
      "arch",
      "a",
      "b",
      "x",
      "odd",
    ]);
    expect(folders).toEqual(input);
  });

  it("orders names by the locale's collation", () => {
    const names = ["工作", "Work", "äpfel", "Apple"];
    const sorted = sortFolders(names.map((n) => f(n, n)), "en-US").map((x) => x.name);
    expect(sorted).toEqual([...names].sort(new Intl.Collator("en-US").compare));
  });
});

describe("FolderTree", () => {
  it.each([
    [f("inbox", "INBOX", "inbox", 0, 0), "Inbox, 0 unread, 0 messages in total"],
    [f("w", "Work", undefined, 3, 12), "Work, 3 unread, 12 messages in total"],
    [f("c", "Center", undefined, -1, -1), "Center"],
  ])("names %j %j", (folder, name) => {
    render(<FolderTree folders={[folder]} onSelect={() => {}} />, { wrapper: inLocale("en-US") });
    expect(screen.getByRole("treeitem")).toHaveAccessibleName(name);
  });

  it("names folders in zh-CN", () => {
    render(<FolderTree folders={[f("inbox", "INBOX", "inbox", 2, 9)]} onSelect={() => {}} />, { wrapper: inLocale("zh-CN") });
    expect(screen.getByRole("tree", { name: "文件夹" })).toBeInTheDocument();
    expect(screen.getByRole("treeitem")).toHaveAccessibleName("收件箱，2 封未读，共 9 封");
  });

  it.each([
    [0, null],
    [-3, null],
    [150, "99+"],
    [7, "7"],
  ])("unread %d shows badge %j", (unread, text) => {
    render(<FolderTree folders={[f("w", "Work", undefined, unread, 200)]} onSelect={() => {}} />, { wrapper: inLocale("en-US") });
    const badge = screen.queryByRole("img");
    if (text === null) expect(badge).toBeNull();
    else expect(badge).toHaveTextContent(text);
  });

  it("with jump offered, a double-click selects once then jumps; without, every click selects", () => {
    const onSelect = vi.fn();
    const onJumpUnread = vi.fn();
    const { rerender } = render(
      <FolderTree folders={[f("w", "Work")]} selectedId="w" onSelect={onSelect} onJumpUnread={onJumpUnread} />,
      { wrapper: inLocale("en-US") },
    );
    const item = screen.getByRole("treeitem");
    expect(item).toHaveAttribute("aria-selected", "true");
    expect(item.title).toContain("Double-click to find the newest local unread message");
    fireEvent.click(item, { detail: 1 });
    fireEvent.click(item, { detail: 2 });
    fireEvent.doubleClick(item);
    expect(onSelect).toHaveBeenCalledTimes(1);
    expect(onJumpUnread).toHaveBeenCalledWith("w");
    rerender(<FolderTree folders={[f("w", "Work")]} onSelect={onSelect} />);
    fireEvent.click(screen.getByRole("treeitem"), { detail: 1 });
    fireEvent.click(screen.getByRole("treeitem"), { detail: 2 });
    expect(onSelect).toHaveBeenCalledTimes(3);
    expect(screen.getByRole("treeitem").title).toBe("Work, 0 unread, 0 messages in total");
  });
});

describe("SidebarAccountGroup", () => {
  const account = { id: "a", displayName: "Alice", email: "alice@example.test", disabled: false };
  it.each([
    ["idle", "No folders"],
    ["syncing", "Syncing this mailbox for the first time…"],
    ["error", "Initial sync failed. Try syncing again."],
    ["offline", "Initial sync failed. Try syncing again."],
  ] as const)("without folders in state %s says %j", (state, text) => {
    render(<SidebarAccountGroup account={account} emptySyncState={state} folders={[]} onSelect={() => {}} />, {
      wrapper: inLocale("en-US"),
    });
    expect(screen.getByRole("group", { name: "Alice alice@example.test" })).toBeInTheDocument();
    expect(screen.getByRole("status")).toHaveTextContent(text);
  });

  it("a disabled account shows the note even with folders", () => {
    render(
      <SidebarAccountGroup account={{ ...account, disabled: true }} folders={[f("inbox", "INBOX", "inbox")]} onSelect={() => {}} />,
      { wrapper: inLocale("zh-CN") },
    );
    expect(screen.getByText("已停用")).toBeInTheDocument();
    expect(screen.queryByRole("tree")).toBeNull();
  });
});

describe("account rules", () => {
  const base: AccountView = { id: "x", displayName: "X", email: "x@example.test", disabled: false, authMethod: "password" };
  it.each([
    [{ email: "A@GMAIL.COM" }, true],
    [{ email: "a@googlemail.com " }, true],
    [{ imapHost: "imap.gmail.com." }, true],
    [{ smtpHost: " SMTP.gmail.com" }, true],
    [{ imapHost: "imap.gmail.com.evil.test" }, false],
    [{ imapHost: "mail.gmail.company.test" }, false],
    [{}, false],
  ])("isGmailMailbox(%j) = %s", (extra, expected) => {
    expect(isGmailMailbox({ ...base, ...extra })).toBe(expected);
  });

  it.each([
    [{ authMethod: "oAuth2", oauth: { provider: "gmail" } }, false, false],
    [{ authMethod: "oAuth2", oauth: { provider: "microsoft" } }, true, true],
    [{ authMethod: "gmailAppPassword", email: "a@gmail.com" }, false, true],
    [{ disabled: true }, false, true],
    [{}, true, true],
  ])("%j: AI-capable %s, can sign in again %s", (extra, ai, reconnect) => {
    const account = { ...base, ...extra } as AccountView;
    expect(isAiMailboxEligible(account)).toBe(ai);
    expect(canReconnectAccount(account)).toBe(reconnect);
  });
});

describe("AccountList", () => {
  const accounts: AccountView[] = [
    { id: "g", displayName: "Google", email: "g@gmail.com", disabled: false, authMethod: "oAuth2", oauth: { provider: "gmail" } },
    { id: "p", displayName: "Gapp", email: "p@gmail.com", disabled: false, authMethod: "gmailAppPassword", colorIndex: 3 },
    { id: "m", displayName: "MS", email: "m@outlook.test", disabled: true, authMethod: "oauth2", oauth: { provider: "microsoft" } },
  ];

  function setup(onReauthenticate = vi.fn(async () => null as string | null)) {
    const callbacks = { onEdit: vi.fn(), onToggle: vi.fn(), onDelete: vi.fn(), onReconnect: vi.fn() };
    render(<AccountList accounts={accounts} {...callbacks} onReauthenticate={onReauthenticate} />, { wrapper: inLocale("en-US") });
    const row = (name: string) => screen.getByText(name).closest("[role=listitem]") as HTMLElement;
    return { ...callbacks, onReauthenticate, row };
  }

  it("offers sign-in again and the credential update only where they can work", () => {
    const { row, onToggle, onReconnect } = setup();
    expect(within(row("Google")).queryByRole("button", { name: "Sign in again" })).toBeNull();
    expect(within(row("Google")).queryByRole("button", { name: "Update password / app password" })).toBeNull();
    expect(within(row("Gapp")).getByRole("button", { name: "Update password / app password" })).toBeInTheDocument();
    expect(row("Gapp")).toHaveAttribute("data-color-index", "3");
    // The comparison ignores case: the back end writes "oAuth2".
    fireEvent.click(within(row("MS")).getByRole("button", { name: "Sign in again" }));
    expect(onReconnect).toHaveBeenCalledWith("m");
    fireEvent.click(within(row("MS")).getByRole("button", { name: "Enable MS" }));
    expect(onToggle).toHaveBeenCalledWith("m");
  });

  it("an app-password account gets the app-password help and label; a text result keeps the dialog", async () => {
    let finish!: (value: string | null) => void;
    const onReauthenticate = vi.fn(() => new Promise<string | null>((ok) => (finish = ok)));
    const { row } = setup(onReauthenticate);
    fireEvent.click(within(row("Gapp")).getByRole("button", { name: "Update password / app password" }));
    const dialog = screen.getByRole("dialog", { name: "Update password / app password" });
    expect(dialog).toHaveTextContent("Enable 2-Step Verification");
    const field = within(dialog).getByLabelText("Google app password");
    expect(field).toHaveAttribute("autocomplete", "off");
    const submit = within(dialog).getAllByRole("button", { name: "Update password / app password" })[0];
    expect(submit).toBeDisabled();
    fireEvent.change(field, { target: { value: "abcd efgh ijkl mnop" } });
    fireEvent.click(submit);
    expect(onReauthenticate).toHaveBeenCalledWith("p", "abcd efgh ijkl mnop");
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    await act(async () => finish("Wrong code"));
    expect(within(screen.getByRole("dialog")).getByRole("alert")).toHaveTextContent("Wrong code");
    expect(within(screen.getByRole("dialog")).getByLabelText("Google app password")).toHaveValue("abcd efgh ijkl mnop");
  });

  it("a rejected submission shows the generic failure", async () => {
    const { row } = setup(vi.fn(async () => Promise.reject(new Error("x"))));
    fireEvent.click(within(row("Gapp")).getByRole("button", { name: "Update password / app password" }));
    fireEvent.change(screen.getByLabelText("Google app password"), { target: { value: "pw" } });
    await act(async () => fireEvent.submit(screen.getByLabelText("Google app password").closest("form")!));
    expect(screen.getByRole("alert")).toHaveTextContent("Authentication failed. Check your credentials and try again.");
  });

  it("delete asks first", () => {
    const { row, onDelete } = setup();
    fireEvent.click(within(row("Google")).getByRole("button", { name: "Delete Google" }));
    const dialog = screen.getByRole("dialog", { name: "Delete Account" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Confirm Delete" }));
    expect(onDelete).toHaveBeenCalledWith("g");
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
