import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { wrapper } from "../test/english";
import { fail, ok, scriptedMailbox } from "../test/scriptedMailbox";
import { SIGN_IN_SYNC_FAILED_TOAST_MS, useAccountActions } from "./useAccountActions";
import type { Mailbox } from "./useMailbox";

function mailboxStub() {
  return { accounts: [], loadAccounts: vi.fn(async () => {}), loadFolders: vi.fn(async () => {}), appendAccount: vi.fn() } as unknown as Mailbox;
}

describe("the Google sign-in action", () => {
  it("a first sync that fails still adds the account, toasts for 8 s and reports ok", async () => {
    vi.useFakeTimers();
    const box = scriptedMailbox();
    box.on.oauth_gmail_login = () => ok({ account: { id: "g1", email: "g@example.test" }, sendingReady: true });
    box.on.sync_account = () => fail("HOST_UNREACHABLE");
    const mail = mailboxStub();
    const close = vi.fn();
    const { result } = renderHook(() => useAccountActions(mail, close), { wrapper });
    let answer: unknown;
    await act(async () => {
      answer = await result.current.googleSignIn(null, true);
    });
    expect(answer).toEqual({ ok: true });
    expect(close).toHaveBeenCalledTimes(1);
    expect(mail.loadAccounts).toHaveBeenCalledTimes(1);
    expect(box.callsOf("oauth_gmail_login")).toEqual([{ clientId: null, useProxy: true }]);
    expect(document.body.textContent).toContain("Sync failed — Cannot reach the server");
    await act(async () => vi.advanceTimersByTime(SIGN_IN_SYNC_FAILED_TOAST_MS - 1));
    expect(document.body.textContent).toContain("Sync failed");
    await act(async () => vi.advanceTimersByTime(1000));
    expect(document.body.textContent).not.toContain("Sync failed");
    vi.useRealTimers();
  });

  it("a refused sign-in hands the error text back and keeps the dialog", async () => {
    const box = scriptedMailbox();
    box.on.oauth_gmail_login = () => fail("GMAIL_NOT_SUPPORTED");
    const close = vi.fn();
    const { result } = renderHook(() => useAccountActions(mailboxStub(), close), { wrapper });
    let answer: unknown;
    await act(async () => {
      answer = await result.current.googleSignIn(null, false);
    });
    expect(answer).toEqual({ ok: false, message: expect.stringContaining("Gmail is not supported") });
    expect(close).not.toHaveBeenCalled();
  });
});
