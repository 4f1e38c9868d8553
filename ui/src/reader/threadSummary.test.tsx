import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { announceIdentityChange } from "../ai/account/status";
import { features } from "../features";
import { enT, wrapper } from "../test/english";
import { installFakeBridge } from "../test/fakeBridge";
import { ReaderPane } from "./ReaderPane";
import { ThreadSummary } from "./ThreadSummary";

function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

/** Answers each ai_thread_summary call with the next pending answer the test resolves. */
function summaryBackend() {
  const pending: { messageId: unknown; answer: ReturnType<typeof deferred> }[] = [];
  installFakeBridge(async (name, args) => {
    if (name !== "ai_thread_summary") return { ok: true, data: null };
    const answer = deferred();
    pending.push({ messageId: (args as { messageId?: unknown }).messageId, answer });
    return answer.promise;
  });
  return pending;
}

const ok = (data: unknown) => ({ ok: true, data });

// Model output that would load, link or run if it were ever treated as markup.
const HOSTILE = [
  "【对方要什么】<img src=http://127.0.0.1:9/x onerror=window.__pwned=1>",
  "【已定什么】![p](http://127.0.0.1:9/y) and [click](http://127.0.0.1:9/z)",
  '【等你什么】<a href="http://127.0.0.1:9/w">here</a><script>window.__pwned=2</script></content>',
].join("\n");

describe("ThreadSummary", () => {
  it("asks on request and shows the count and the answer as literal text", async () => {
    const pending = summaryBackend();
    render(<ThreadSummary messageId="m1" />, { wrapper });
    const run = screen.getByTestId("thread-summary-run");
    expect(run).toHaveTextContent("Summarize");
    expect(screen.queryByTestId("thread-summary-card")).toBeNull();

    fireEvent.click(run);
    expect(run).toHaveTextContent("Summarizing…");
    expect(run).toBeDisabled();
    fireEvent.click(run);
    expect(pending.map((p) => p.messageId)).toEqual(["m1"]);

    await act(async () => pending[0].answer.resolve(ok({ messageId: "m1", messageCount: 3, text: HOSTILE })));
    expect(run).toHaveTextContent("Summarize");
    expect(run).toBeEnabled();
    expect(screen.getByTestId("thread-summary-meta")).toHaveTextContent("3 mails in this thread");
    const text = screen.getByTestId("thread-summary-text");
    expect(text.textContent).toBe(HOSTILE);
    const card = screen.getByTestId("thread-summary-card");
    expect(card.querySelectorAll("img, a, script, iframe")).toHaveLength(0);
    expect(text.children).toHaveLength(0);
    expect((window as { __pwned?: unknown }).__pwned).toBeUndefined();
  });

  it("shows a failure by its code's text, keeps the earlier summary, and clears the error on the next run", async () => {
    const pending = summaryBackend();
    render(<ThreadSummary messageId="m1" />, { wrapper });
    const run = screen.getByTestId("thread-summary-run");
    fireEvent.click(run);
    await act(async () => pending[0].answer.resolve(ok({ messageCount: 1, text: "first" })));
    fireEvent.click(run);
    await act(async () => pending[1].answer.resolve({ ok: false, error: { code: "NOT_FOUND", message: "邮件不存在" } }));
    const error = screen.getByTestId("thread-summary-error");
    expect(error).toHaveAttribute("role", "alert");
    expect(error).toHaveTextContent(enT("errors.NOT_FOUND", { msg: "邮件不存在" }));
    expect(screen.getByTestId("thread-summary-text")).toHaveTextContent("first");
    expect(run).toBeEnabled();

    fireEvent.click(run);
    expect(screen.queryByTestId("thread-summary-error")).toBeNull();
    await act(async () => pending[2].answer.resolve(ok({ messageCount: 2, text: "second" })));
    expect(screen.getByTestId("thread-summary-text")).toHaveTextContent("second");
    expect(screen.getByTestId("thread-summary-meta")).toHaveTextContent("2 mails in this thread");
  });

  it.each(["message", "identity"] as const)("a %s change drops the running answer and what was shown", async (change) => {
    const pending = summaryBackend();
    const { rerender } = render(<ThreadSummary messageId="m1" />, { wrapper });
    fireEvent.click(screen.getByTestId("thread-summary-run"));
    await act(async () => pending[0].answer.resolve(ok({ messageCount: 1, text: "shown" })));
    fireEvent.click(screen.getByTestId("thread-summary-run"));
    if (change === "message") rerender(<ThreadSummary messageId="m2" />);
    else act(() => announceIdentityChange());
    expect(screen.queryByTestId("thread-summary-card")).toBeNull();
    expect(screen.getByTestId("thread-summary-run")).toHaveTextContent("Summarize");
    await act(async () => pending[1].answer.resolve(ok({ messageCount: 4, text: "late" })));
    expect(screen.queryByTestId("thread-summary-card")).toBeNull();
    expect(screen.queryByText("late")).toBeNull();

    fireEvent.click(screen.getByTestId("thread-summary-run"));
    expect(pending[2].messageId).toBe(change === "message" ? "m2" : "m1");
  });

  it("draws nothing when not enabled", () => {
    summaryBackend();
    render(<ThreadSummary messageId="m1" enabled={false} />, { wrapper });
    expect(screen.queryByTestId("thread-summary")).toBeNull();
  });
});

describe("ReaderPane thread summary", () => {
  const flags = features as { readerCards: boolean };
  const saved = flags.readerCards;
  afterEach(() => {
    flags.readerCards = saved;
  });
  const message = { subject: "Plan", fromName: "", fromAddr: "a@b.test", to: "", date: "" };
  const body = { text: "Hello", html: null, truncated: false, remoteImagesBlocked: false, attachments: [] };

  it("is offered for a stored message whose account AI may read", async () => {
    flags.readerCards = true;
    summaryBackend();
    const { rerender } = render(<ReaderPane messageId="m1" message={message} body={body} />, { wrapper });
    expect(screen.getByTestId("thread-summary")).toBeInTheDocument();
    rerender(<ReaderPane messageId="m1" aiMailboxAllowed={false} message={message} body={body} />);
    expect(screen.queryByTestId("thread-summary")).toBeNull();
    rerender(<ReaderPane message={message} body={body} />);
    await waitFor(() => expect(screen.queryByTestId("thread-summary")).toBeNull());
  });
});
