import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import { LocaleProvider } from "../i18n/LocaleProvider";
import type { Locale } from "../i18n/types";
import { fail, ok, scriptedMailbox, account } from "../test/scriptedMailbox";
import { deferred, envelopes } from "../test/mailFixtures";
import { renderApp } from "../test/renderApp";
import { AccountWizard, type TestResult } from "./AccountWizard";
import { emptyAccountForm, validateAccountForm, type AccountForm } from "./form";
import { presetChoices } from "./presets";

const inLocale =
  (locale: Locale) =>
  ({ children }: { children?: ReactNode }) => <LocaleProvider initial={locale}>{children}</LocaleProvider>;

const good: AccountForm = {
  ...emptyAccountForm,
  email: "alice@example.test",
  password: "pw",
  imapHost: "imap.example.test",
  smtpHost: "smtp.example.test",
};
const icloud = presetChoices.find((p) => p.id === "icloud")!;

describe("validateAccountForm", () => {
  it.each<[string, Partial<AccountForm>, Record<string, string>]>([
    ["a good form", {}, {}],
    ["IMAP port 0", { imapPort: 0 }, { imapPort: "account.wizard.portRange" }],
    ["IMAP port 1", { imapPort: 1 }, {}],
    ["SMTP port 65535", { smtpPort: 65535 }, {}],
    ["SMTP port 65536", { smtpPort: 65536 }, { smtpPort: "account.wizard.portRange" }],
    ["a space in the address", { email: "ali ce@example.test" }, { email: "account.wizard.emailInvalid" }],
    ["no dot after the at sign", { email: "alice@example" }, { email: "account.wizard.emailInvalid" }],
    ["hosts of blanks", { imapHost: "   ", smtpHost: " " }, { imapHost: "account.wizard.imapHostRequired", smtpHost: "account.wizard.smtpHostRequired" }],
    ["a Gmail address with mode password", { email: "bob@gmail.com" }, { email: "account.wizard.gmailUnavailable" }],
    ["a Gmail address with the app password", { email: "bob@gmail.com", mode: "gmailAppPassword" }, {}],
  ])("%s", (_name, patch, expected) => {
    expect(validateAccountForm({ ...good, ...patch }, null)).toEqual(expected);
  });

  it.each<[string, Partial<AccountForm>, Record<string, string>]>([
    ["another domain gets the iCloud text", { email: "alice@example.test" }, { email: "account.wizard.icloudEmailRequired" }],
    ["the iCloud domain in upper case passes", { email: "alice@ICLOUD.COM" }, {}],
    ["no password", { email: "alice@icloud.com", password: "" }, { password: "account.wizard.icloudPasswordRequired" }],
  ])("with the icloud preset: %s", (_name, patch, expected) => {
    expect(validateAccountForm({ ...good, ...patch }, icloud)).toEqual(expected);
  });
});

function renderWizard(testConnection?: (form: AccountForm) => Promise<TestResult>, locale: Locale = "zh-CN") {
  const onSubmit = vi.fn();
  render(<AccountWizard testConnection={testConnection} onSubmit={onSubmit} />, { wrapper: inLocale(locale) });
  return { onSubmit };
}

const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

/** The manual form, filled with a good account. */
function fillGeneric() {
  fireEvent.click(screen.getByRole("button", { name: "IMAP 通用 / 手动配置" }));
  type("邮箱地址", good.email);
  type("密码", "pw");
  type("IMAP 主机", good.imapHost);
  type("SMTP 主机", good.smtpHost);
}

describe("AccountWizard", () => {
  it("choosing QQ fills the hosts, labels the password 授权码 and shows the QQ guide", () => {
    renderWizard();
    fireEvent.click(screen.getByRole("button", { name: "QQ 邮箱" }));
    expect(screen.getByTestId("account-wizard-form")).toBeInTheDocument();
    expect(screen.getByLabelText("IMAP 主机")).toHaveValue("imap.qq.com");
    expect(screen.getByLabelText("SMTP 主机")).toHaveValue("smtp.qq.com");
    expect(screen.getByLabelText("授权码")).toHaveAttribute("type", "password");
    expect(screen.getByText(/登录 QQ 邮箱网页版/)).toBeInTheDocument();
  });

  it("letters in the IMAP port become 0 and fail the port range, with no probe", () => {
    const probe = vi.fn(async (): Promise<TestResult> => ({ ok: true }));
    const { onSubmit } = renderWizard(probe);
    fillGeneric();
    type("IMAP 端口", "abc");
    expect(screen.getByLabelText("IMAP 端口")).toHaveValue("0");
    fireEvent.click(screen.getByRole("button", { name: "测试并保存" }));
    expect(screen.getByText("端口必须在 1–65535")).toBeInTheDocument();
    expect(probe).not.toHaveBeenCalled();
    expect(onSubmit).not.toHaveBeenCalled();
  });

  it("an SMTP warning, then save anyway, submits after one probe; an edit drops the warning", async () => {
    const probe = vi.fn(async (): Promise<TestResult> => ({ ok: true, smtpWarning: "SMTP down" }));
    const { onSubmit } = renderWizard(probe);
    fillGeneric();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "测试并保存" })));
    const warning = screen.getByTestId("smtp-warning");
    expect(within(warning).getByText("SMTP down")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "测试并保存" })).toBeDisabled();

    type("显示名", "Alice");
    expect(screen.queryByTestId("smtp-warning")).toBeNull();
    expect(screen.getByRole("button", { name: "测试并保存" })).toBeEnabled();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "测试并保存" })));
    expect(probe).toHaveBeenCalledTimes(2);

    await act(async () => fireEvent.click(screen.getByRole("button", { name: "仍要保存" })));
    expect(probe).toHaveBeenCalledTimes(2);
    expect(onSubmit).toHaveBeenCalledTimes(1);
    expect(onSubmit.mock.calls[0][0]).toMatchObject({ displayName: "Alice", email: good.email, password: "pw" });
  });

  it.each<[string, () => Promise<TestResult>, string]>([
    ["a failed receiving side", async () => ({ ok: false, code: "AUTH_FAILED" }), "登录失败"],
    ["a rejected probe", () => Promise.reject(new Error("x")), "操作失败"],
    ["a code without a text", async () => ({ ok: false, code: "NO_SUCH_CODE" }), "连接失败"],
  ])("%s shows the error-code text and does not submit", async (_name, probe, text) => {
    const { onSubmit } = renderWizard(probe);
    fillGeneric();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "测试并保存" })));
    expect(screen.getByRole("alert")).toHaveTextContent(text);
    expect(onSubmit).not.toHaveBeenCalled();
  });

  it("the Gmail app-password form has no hosts; 587 STARTTLS sets both; the proxy switch disables the route", async () => {
    const onSubmit = vi.fn();
    render(<AccountWizard onSubmit={onSubmit} />, { wrapper: inLocale("en-US") });
    fireEvent.click(screen.getByRole("button", { name: "Gmail (App Password)" }));
    expect(screen.queryByLabelText("IMAP host")).toBeNull();
    fireEvent.change(screen.getByLabelText("SMTP port"), { target: { value: "587" } });
    expect(screen.getByLabelText("Outgoing mail route")).toBeEnabled();
    fireEvent.click(screen.getByRole("switch"));
    expect(screen.getByLabelText("Outgoing mail route")).toBeDisabled();
    expect(screen.getByRole("button", { name: "Back" })).toBeInTheDocument();
    type("Email address", "bob@gmail.com");
    type("Google app password", "abcdabcdabcdabcd");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Test & Save" })));
    expect(onSubmit.mock.calls[0][0]).toMatchObject({
      mode: "gmailAppPassword",
      smtpPort: 587,
      smtpTls: "startTls",
      imapHost: "imap.gmail.com",
      useProxy: true,
    });
  });

  it("back resets the form and returns to the providers", () => {
    renderWizard();
    fireEvent.click(screen.getByRole("button", { name: "QQ 邮箱" }));
    type("邮箱地址", "x@qq.com");
    fireEvent.click(screen.getByRole("button", { name: "返回" }));
    expect(screen.getByTestId("account-wizard")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "IMAP 通用 / 手动配置" }));
    expect(screen.getByLabelText("邮箱地址")).toHaveValue("");
    expect(screen.getByLabelText("IMAP 主机")).toHaveValue("");
  });
});

async function openAddDialog() {
  renderApp();
  await act(async () => {});
  await fillAddDialog();
}

async function fillAddDialog() {
  fireEvent.click(await screen.findByRole("button", { name: "Add your first mail account" }));
  // The wizard's module loads when the dialog first opens.
  fireEvent.click(await screen.findByRole("button", { name: "Generic IMAP / Manual" }));
  type("Email address", good.email);
  type("Password", "secret-pw");
  type("IMAP host", good.imapHost);
  type("SMTP host", good.smtpHost);
}

describe("account actions in the window", () => {
  it("an IMAP failure reports its code even when SMTP failed too; nothing is stored", async () => {
    const box = scriptedMailbox();
    box.on.account_check = () => ok({ imap: { code: "AUTH_FAILED", message: "x" }, smtp: { code: "HOST_UNREACHABLE", message: "y" } });
    await openAddDialog();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Test & Save" })));
    expect(screen.getByRole("alert")).toHaveTextContent("Sign-in failed");
    expect(box.callsOf("account_check")[0]).toMatchObject({ cfg: { id: "wizard-probe", colorIndex: 0 }, password: "secret-pw" });
    expect(box.callsOf("account_add")).toHaveLength(0);
  });

  it("a good probe adds the account with an acc- id, toasts and loads its folders", async () => {
    const box = scriptedMailbox();
    box.on.account_check = () => ok({ imap: null, smtp: null });
    box.on.account_add = (a) => {
      box.accounts = [a.cfg as never];
      return ok(box.accounts);
    };
    vi.spyOn(Date, "now").mockReturnValue(1234);
    await openAddDialog();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Test & Save" })));
    await waitFor(() => expect(screen.queryByTestId("account-wizard-form")).toBeNull());
    const add = box.callsOf("account_add")[0];
    expect(add).toMatchObject({
      password: "secret-pw",
      cfg: { id: "acc-1234", displayName: good.email, authMethod: "password", smtpRoute: "system", useProxy: false, oauth: null, colorIndex: 0, disabled: false },
    });
    expect(screen.getByText(`Account ${good.email} added`)).toBeInTheDocument();
    expect(box.callsOf("folder_list").some((c) => c.accountId === "acc-1234")).toBe(true);
    vi.restoreAllMocks();
  });

  it.each<[string, boolean]>([
    ["answered", true],
    ["still running", false],
  ])("a search made on the onboarding card (%s) is left when the first account arrives", async (_, answered) => {
    const box = scriptedMailbox();
    const search = deferred<unknown>();
    box.on.ai_search_unified = () => search.promise;
    box.on.account_check = () => ok({ imap: null, smtp: null });
    box.on.account_add = (a) => {
      box.accounts = [a.cfg as never];
      return ok(box.accounts);
    };
    box.folders["acc-1234"] = [{ id: "acc-1234-inbox", accountId: "acc-1234", name: "INBOX", specialUse: "inbox", unreadCount: 1, totalCount: 1 }];
    box.messages["acc-1234-inbox"] = envelopes(1, () => ({ accountId: "acc-1234", folderId: "acc-1234-inbox", subject: "Welcome" }));
    vi.spyOn(Date, "now").mockReturnValue(1234);
    renderApp();
    await act(async () => {});
    const input = screen.getByRole("searchbox");
    fireEvent.change(input, { target: { value: "invoice" } });
    await act(async () => fireEvent.keyDown(input, { key: "Enter" }));
    const nothing = ok({ query: "invoice", hits: [], requestedSemantic: false, semanticUsed: false });
    if (answered) await act(async () => search.resolve(nothing));
    await fillAddDialog();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Test & Save" })));
    await waitFor(() => expect(screen.getByText("Welcome")).toBeInTheDocument());
    if (!answered) await act(async () => search.resolve(nothing));
    expect(screen.queryByTestId("search-results")).toBeNull();
    expect(screen.getByRole("searchbox")).toHaveValue("");
    vi.restoreAllMocks();
  });

  it("a refused add keeps the wizard and toasts without the password", async () => {
    const box = scriptedMailbox();
    box.on.account_check = () => ok({ imap: null, smtp: null });
    box.on.account_add = () => fail("STORAGE");
    await openAddDialog();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Test & Save" })));
    expect(screen.getByTestId("account-wizard-form")).toBeInTheDocument();
    expect(screen.getByText(/^Add failed:/)).toBeInTheDocument();
    expect(document.body.textContent).not.toContain("secret-pw");
  });

  it("the edit dialog keeps open with the error while the back end refuses, and cannot close while saving", async () => {
    const box = scriptedMailbox({ accounts: [account("a1", { displayName: "Alice", authMethod: "gmailAppPassword", email: "a@gmail.com" })] });
    let release!: (v: unknown) => void;
    box.on.account_update = () => new Promise((r) => (release = r));
    renderApp();
    await act(async () => {});
    fireEvent.click(screen.getByRole("button", { name: "More options" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Manage Accounts" }));
    fireEvent.click(screen.getByRole("button", { name: "Edit Alice" }));
    const dialog = screen.getByRole("dialog", { name: "Edit" });
    expect(within(dialog).getByLabelText("Outgoing mail route")).toHaveValue("system");
    fireEvent.change(within(dialog).getByLabelText("Display name"), { target: { value: "Alice B" } });
    fireEvent.change(within(dialog).getByLabelText("Outgoing mail route"), { target: { value: "gmailDirect" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Save" }));
    expect(within(dialog).getByRole("button", { name: "Cancel" })).toBeDisabled();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.getByRole("dialog", { name: "Edit" })).toBeInTheDocument();
    await act(async () => release(fail("STORAGE")));
    expect(within(dialog).getByRole("alert")).toBeInTheDocument();
    expect(box.callsOf("account_update")[0].cfg).toMatchObject({ id: "a1", displayName: "Alice B", smtpRoute: "gmailDirect", useProxy: false });
    box.on.account_update = () => ok(null);
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Save" })));
    expect(screen.queryByRole("dialog", { name: "Edit" })).toBeNull();
  });

  it("disable, delete and re-entering a password go through the account commands", async () => {
    const box = scriptedMailbox({ accounts: [account("a1", { displayName: "Alice" })] });
    box.on.account_update = () => fail("STORAGE");
    box.on.account_reauthenticate = () => fail("AUTH_FAILED");
    box.on.account_delete = () => {
      box.accounts = [];
      return ok(null);
    };
    renderApp();
    await act(async () => {});
    fireEvent.click(screen.getByRole("button", { name: "More options" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Manage Accounts" }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Disable Alice" })));
    expect(screen.getByText(/^Operation failed:/)).toBeInTheDocument();
    expect(box.callsOf("account_update")[0].cfg).toMatchObject({ id: "a1", disabled: true });

    fireEvent.click(screen.getByRole("button", { name: "Update password / app password" }));
    const credential = screen.getByRole("dialog", { name: "Update password / app password" });
    fireEvent.change(within(credential).getByLabelText("Password"), { target: { value: "wrong" } });
    await act(async () => fireEvent.click(within(credential).getByRole("button", { name: "Update password / app password" })));
    expect(within(credential).getByRole("alert")).toHaveTextContent("Sign-in failed");
    expect(box.callsOf("account_reauthenticate")[0]).toEqual({ id: "a1", password: "wrong" });
    fireEvent.click(within(credential).getByRole("button", { name: "Cancel" }));

    fireEvent.click(screen.getByRole("button", { name: "Delete Alice" }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Confirm Delete" })));
    expect(screen.getByText("Account deleted")).toBeInTheDocument();
    expect(box.callsOf("account_delete")).toEqual([{ id: "a1" }]);
  });
});
