import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { enT, wrapper } from "../../test/english";
import { installFakeBridge } from "../../test/fakeBridge";
import { AccountMenu } from "./AccountMenu";
import { AccountSignInPanel } from "./AccountSignInPanel";
import { adoptManagedModels } from "./adoptManagedModels";
import { accountErrorText, asErrorObject, IDENTITY_CHANGED_EVENT, identityOf, normalizeLoginStatus } from "./status";

type Answers = Record<string, unknown | ((args: Record<string, unknown>) => unknown)>;

/** A bridge answering each command from a table ({ok, data} or {ok:false, error}). */
function installAccount(answers: Answers) {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  const bridge = installFakeBridge(async (name, rawArgs) => {
    const args = (rawArgs ?? {}) as Record<string, unknown>;
    calls.push({ name, args });
    const answer = answers[name];
    const value = typeof answer === "function" ? (answer as (a: Record<string, unknown>) => unknown)(args) : answer;
    return value ?? { ok: true, data: null };
  });
  return { bridge, calls, count: (name: string) => calls.filter((c) => c.name === name).length };
}

const ok = (data: unknown) => ({ ok: true, data });
const emptySlot = { providerId: "", modelId: "", baseUrl: "", format: "" };

afterEach(() => {
  vi.useRealTimers();
});

describe("normalizeLoginStatus", () => {
  it.each([
    ["loggedOut", "signedOut"],
    [{ loggedOut: null }, "signedOut"],
    [{ pendingBrowser: { expires_at: 5 } }, "pending"],
    [{ pendingBrowser: null }, "pending"],
    [{ loggedIn: {} }, "signedIn"],
    [{ anything: 1 }, "signedIn"],
    ["loggedIn", "signedIn"],
    ["somethingElse", "signedOut"],
    [null, "signedOut"],
    [undefined, "signedOut"],
    [[], "signedOut"],
    [7, "signedOut"],
  ])("%j is %s", (answer, view) => {
    expect(normalizeLoginStatus(answer)).toBe(view);
  });
});

describe("account errors", () => {
  it("uses the UI's own texts for the transient codes only", () => {
    for (const code of ["NETWORK", "TIMEOUT", "RATE_LIMITED", "SERVICE_UNAVAILABLE", "INTERNAL"]) {
      expect(accountErrorText(enT, { code, message: "from the back end" })).toBe(enT(`errors.${code}`));
    }
    expect(accountErrorText(enT, { code: "AI_ACCOUNT", message: "AUTH_INVALID_TOKEN: 登录已失效" })).toBe(
      "AUTH_INVALID_TOKEN: 登录已失效",
    );
  });
  it("turns any failure into an error object", () => {
    expect(asErrorObject({ code: "X", message: "m" })).toEqual({ code: "X", message: "m" });
    expect(asErrorObject(new Error("boom"))).toEqual({ code: "INTERNAL", message: "boom" });
    expect(asErrorObject("text")).toEqual({ code: "INTERNAL", message: "text" });
    expect(asErrorObject({ code: 1, message: "m" })).toEqual({ code: "INTERNAL", message: "[object Object]" });
  });
});

describe("identity", () => {
  it("falls back from the name to the address to KIV", () => {
    expect(identityOf({ display_name: "  Ann  ", email: "a@x.test", avatar_url: "https://i/a.png" })).toEqual({
      name: "Ann",
      email: "a@x.test",
      avatarUrl: "https://i/a.png",
    });
    expect(identityOf({ display_name: " ", email: " a@x.test " })).toEqual({
      name: "a@x.test",
      email: " a@x.test ",
      avatarUrl: null,
    });
    expect(identityOf({ display_name: null, email: "", avatar_url: "" })).toEqual({
      name: "KIV",
      email: null,
      avatarUrl: null,
    });
  });
});

describe("AccountSignInPanel", () => {
  it("announces an existing session once, after the first answer", async () => {
    installAccount({
      ai_login_status: ok({ loggedIn: {} }),
      ai_account_me: ok({ email_bound: true, portal_url: null, email: "a@x.test", display_name: "Ann", avatar_url: null }),
    });
    const changes = vi.fn();
    const events = vi.fn();
    window.addEventListener(IDENTITY_CHANGED_EVENT, events);
    render(<AccountSignInPanel onSessionChange={changes} />, { wrapper });
    await screen.findByTestId("account-login-signed-in");
    await screen.findByText("Ann");
    expect(changes).toHaveBeenCalledTimes(1);
    expect(events).toHaveBeenCalledTimes(1);
    window.removeEventListener(IDENTITY_CHANGED_EVENT, events);
  });

  it("replaces a picture that fails to load by the initial for as long as it lives", async () => {
    installAccount({
      ai_login_status: ok({ loggedIn: {} }),
      ai_account_me: ok({
        email_bound: true,
        portal_url: null,
        email: "ann@x.test",
        display_name: null,
        avatar_url: "https://img.example.test/a.png",
      }),
    });
    const { container } = render(<AccountSignInPanel />, { wrapper });
    await screen.findByText("ann@x.test");
    const img = container.querySelector("img");
    expect(img?.getAttribute("referrerpolicy")).toBe("no-referrer");
    fireEvent.error(img!);
    await waitFor(() => expect(container.querySelector("img")).toBeNull());
    expect(screen.getByText("A")).toBeTruthy();
  });

  it("without name or address shows loading, then unavailable; no e-mail binding links the portal", async () => {
    let release: (v: unknown) => void = () => {};
    installAccount({
      ai_login_status: ok({ loggedIn: {} }),
      ai_account_me: () =>
        new Promise((resolve) => {
          release = resolve;
        }),
    });
    const { container } = render(<AccountSignInPanel />, { wrapper });
    await screen.findByText(enT("ai.account.loading"));
    await act(async () =>
      release(ok({ email_bound: false, portal_url: "https://portal.example.test/deep/page", email: null, display_name: null, avatar_url: null })),
    );
    await screen.findByText(enT("ai.account.unavailable"));
    expect(screen.getByText(enT("ai.account.noEmailBound"))).toBeTruthy();
    expect(screen.getByText(enT("ai.account.bindEmail"))).toBeTruthy();
    expect(container.querySelector("img")).toBeNull();
  });

  it("signs in through the browser, polls while pending and shows a failed cancel", async () => {
    let status: unknown = "loggedOut";
    const { bridge, count } = installAccount({
      ai_login_status: () => ok(status),
      ai_login_start: () => {
        status = { pendingBrowser: { expires_at: 1 } };
        return ok({ loginUrl: "https://accounts.example.test/login", expiresIn: 600 });
      },
      ai_login_cancel: { ok: false, error: { code: "NETWORK", message: "x" } },
    });
    vi.useFakeTimers({ shouldAdvanceTime: true });
    render(<AccountSignInPanel />, { wrapper });
    fireEvent.click(await screen.findByText(enT("ai.account.login")));
    await screen.findByTestId("account-login-pending");
    expect(bridge.invoke).toHaveBeenCalledWith("open_external", { url: "https://accounts.example.test/login" });
    const before = count("ai_login_status");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2500 * 2);
    });
    expect(count("ai_login_status")).toBe(before + 2);
    vi.useRealTimers();
    fireEvent.click(screen.getByText(enT("ai.account.cancelLogin")));
    expect((await screen.findByRole("alert")).textContent).toBe(enT("errors.NETWORK"));
  });
});

describe("AccountMenu", () => {
  it("opens the popover, closes it on an outside click and on Escape", async () => {
    installAccount({ ai_login_status: ok("loggedOut"), ai_managed_status: ok({ models: [] }) });
    render(
      <div>
        <span>outside</span>
        <AccountMenu />
      </div>,
      { wrapper },
    );
    const button = screen.getByRole("button", { name: enT("ai.account.title") });
    fireEvent.click(button);
    expect(screen.getByRole("dialog", { name: enT("ai.account.title") })).toBeTruthy();
    fireEvent.mouseDown(screen.getByText("outside"));
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(button);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(button);
  });

  it("titles the button with the name and the address in brackets", async () => {
    installAccount({
      ai_login_status: ok({ loggedIn: {} }),
      ai_account_me: ok({ email_bound: true, portal_url: null, email: "a@x.test", display_name: "Ann", avatar_url: null }),
      ai_managed_status: ok({ models: [] }),
    });
    render(<AccountMenu />, { wrapper });
    const label = enT("ai.account.signedInAs", { name: "Ann", email: enT("ai.account.emailSuffix", { email: "a@x.test" }) });
    expect(await screen.findByRole("button", { name: label })).toBeTruthy();
  });

  it("polls the adoption 30 times after a session change when no model is listed", async () => {
    const { count } = installAccount({
      ai_login_status: ok({ loggedIn: {} }),
      ai_account_me: ok({ email_bound: true, portal_url: null, email: "a@x.test", display_name: "Ann", avatar_url: null }),
      ai_managed_status: ok({ models: [] }),
    });
    vi.useFakeTimers();
    render(<AccountMenu />, { wrapper });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    fireEvent.click(screen.getAllByRole("button")[0]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    expect(screen.getByTestId("account-login-signed-in")).toBeTruthy();
    const afterOpen = count("ai_managed_status");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000 * 40);
    });
    expect(count("ai_managed_status") - afterOpen).toBe(30);
  });
});

describe("adoptManagedModels", () => {
  it("fills only empty slots and stores once", async () => {
    const { calls } = installAccount({
      ai_managed_status: ok({ models: [{ id: "m-1" }, { id: "m-2" }] }),
      ai_config_get: ok({
        assistant: { providerId: "openai", modelId: "gpt", baseUrl: "https://api", format: "openai_chat" },
        summarizer: { ...emptySlot, format: "x" },
        embedding: emptySlot,
      }),
      ai_config_set: ok(null),
    });
    expect(await adoptManagedModels()).toBe(true);
    const set = calls.find((c) => c.name === "ai_config_set");
    expect(set?.args.cfg).toEqual({
      assistant: { providerId: "openai", modelId: "gpt", baseUrl: "https://api", format: "openai_chat" },
      summarizer: { providerId: "kiv-managed", modelId: "m-1", baseUrl: "kiv-managed", format: "kiv_managed" },
      embedding: emptySlot,
    });
  });

  it("stores nothing when both slots are set or a command fails", async () => {
    const full = { providerId: "p", modelId: "m", baseUrl: "b", format: "f" };
    const { count } = installAccount({
      ai_managed_status: ok({ models: [{ id: "m-1" }] }),
      ai_config_get: ok({ assistant: full, summarizer: full, embedding: emptySlot }),
    });
    expect(await adoptManagedModels()).toBe(false);
    expect(count("ai_config_set")).toBe(0);
    installAccount({ ai_managed_status: { ok: false, error: { code: "AI_NOT_AVAILABLE", message: "x" } } });
    expect(await adoptManagedModels()).toBe(false);
  });
});
