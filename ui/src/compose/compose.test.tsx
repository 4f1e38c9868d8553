import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { createRef, type ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "../App";
import { ToastProvider } from "../components/Toast";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { deferred, envelopes } from "../test/mailFixtures";
import { renderApp } from "../test/renderApp";
import { account, fail, ok, scriptedMailbox } from "../test/scriptedMailbox";
import { checkAttachmentIntent } from "./attachmentIntent";
import { cleanEditorHtml } from "./cleanHtml";
import { Composer, type ComposerProps } from "./Composer";
import { htmlToText, isInsertableLinkUrl, textToHtml } from "./convert";
import { forwardSubject, replySubject } from "./flows";
import { AUTOSAVE_DELAY_MS, MIB, type ComposerFields, type ComposerHandle } from "./types";

const wrapper = ({ children }: { children?: ReactNode }) => <LocaleProvider initial="en-US">{children}</LocaleProvider>;

describe("checkAttachmentIntent", () => {
  it.each<[string, number, string | null]>([
    ["请见附件", 0, "见附件"],
    ["附件稍后发", 0, null],
    ["Please find attached the report.", 0, "please find attached"],
    ["请见附件", 1, null],
    ["   ", 0, null],
    ["No attachment needed, see attached notes", 0, null],
    ["the file is enclosed", 0, "enclosed"],
    ["hello", 0, null],
  ])("%j with %i attachment(s) → %j", (text, count, keyword) => {
    expect(checkAttachmentIntent(text, count)).toBe(keyword);
  });
});

describe("body forms", () => {
  it.each<[string, string]>([
    ["a\nb", "a<br>b"],
    ["a\r\nb", "a<br>b"],
    ["<b>x</b> & y", "&lt;b&gt;x&lt;/b&gt; &amp; y"],
  ])("textToHtml(%j) = %j", (text, html) => {
    expect(textToHtml(text)).toBe(html);
  });

  it("plain → rich → plain keeps line breaks and literal tags", () => {
    for (const text of ["line one\nline two", "<script>x</script>\n<b>", "a & b"]) {
      expect(htmlToText(textToHtml(text))).toBe(text);
    }
  });

  it.each<[string, string]>([
    ["a<BR/>b<br >c", "a\nb\nc"],
    ["<div>one</div><p>two</p><ul><li>three</li></ul>", "one\ntwo\nthree\n"],
  ])("htmlToText(%j)", (html, text) => {
    expect(htmlToText(html)).toBe(text);
  });

  it.each<[string, boolean]>([
    ["https://example.test/x", true],
    ["http://example.test", true],
    ["MAILTO:a@example.test", true],
    ["javascript:alert(1)", false],
    ["https://example.test/a b", false],
    ["", false],
    ["https://x\ty", false],
    ["ftp://example.test", false],
  ])("a link to %j may be inserted: %s", (url, allowed) => {
    expect(isInsertableLinkUrl(url)).toBe(allowed);
  });
});

describe("cleanEditorHtml", () => {
  it.each<[string, RegExp]>([
    ['<img src="https://127.0.0.1:1/x.png" onerror="alert(1)">', /onerror|src=/],
    ["<script>alert(1)</script><p>hi</p>", /script/],
    ['<form action="https://x"><input name="a"></form>', /form|input/],
    ['<iframe src="https://x"></iframe>', /iframe/],
    ['<p style="background:url(https://x/y)">t</p>', /url\(|style/],
    ['<a href="javascript:alert(1)">x</a>', /javascript/],
  ])("%s", (html, forbidden) => {
    expect(cleanEditorHtml(html)).not.toMatch(forbidden);
  });

  it("keeps text, formatting, links and inline images", () => {
    const html = '<p><b>bold</b> <a href="https://example.test">link</a><img src="data:image/png;base64,AA=="></p>';
    expect(cleanEditorHtml(html)).toBe(html);
  });
});

describe("subjects", () => {
  it.each<[string, string]>([
    ["Hello", "Re: Hello"],
    ["RE: Hello", "RE: Hello"],
    ["re:x", "re:x"],
  ])("reply to %j → %j", (subject, expected) => expect(replySubject(subject)).toBe(expected));
  it.each<[string, string]>([
    ["Hello", "Fwd: Hello"],
    ["Fwd: Hello", "Fwd: Hello"],
    ["FWD: Hello", "Fwd: FWD: Hello"],
  ])("forward of %j → %j", (subject, expected) => expect(forwardSubject(subject)).toBe(expected));
});

function renderComposer(props: Partial<ComposerProps> = {}) {
  const ref = createRef<ComposerHandle>();
  const onSaveDraft = vi.fn(async (_fields: ComposerFields) => true);
  const onSend = vi.fn(async () => ({ ok: true as const }));
  const utils = render(<Composer ref={ref} onSaveDraft={onSaveDraft} onSend={onSend} {...props} />, { wrapper });
  return { ref, onSaveDraft: (props.onSaveDraft as typeof onSaveDraft) ?? onSaveDraft, onSend, ...utils };
}

const sendButton = () => screen.getByRole("button", { name: "Send" });

describe("Composer", () => {
  afterEach(() => vi.useRealTimers());

  it("saves 800 ms after the last change, and shows the saved-at hint", async () => {
    vi.useFakeTimers();
    const { onSaveDraft } = renderComposer();
    await act(async () => vi.advanceTimersByTime(500));
    fireEvent.change(screen.getByLabelText("Subject"), { target: { value: "Hi" } });
    await act(async () => vi.advanceTimersByTime(799));
    expect(onSaveDraft).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(1));
    expect(onSaveDraft).toHaveBeenCalledTimes(1);
    expect(onSaveDraft.mock.calls[0][0]).toMatchObject({ subject: "Hi", html: false });
    expect(screen.getByText(/^Draft saved \d\d:\d\d$/)).toBeInTheDocument();
  });

  it("a change while a save runs makes it report false and shows no hint", async () => {
    let release!: (v: boolean) => void;
    const onSaveDraft = vi.fn(() => new Promise<boolean>((r) => (release = r)));
    const { ref } = renderComposer({ onSaveDraft, initialSubject: "a" });
    let result: Promise<boolean>;
    act(() => {
      result = ref.current!.save();
    });
    fireEvent.change(screen.getByLabelText("Subject"), { target: { value: "ab" } });
    await act(async () => release(true));
    expect(await result!).toBe(false);
    expect(screen.queryByText(/^Draft saved/)).toBeNull();
  });

  it.each<[string, Partial<ComposerProps>, boolean | "reject", boolean, boolean]>([
    ["a failed save of a draft", { initialTo: "a@example.test" }, false, false, true],
    ["a rejected save of a draft", { initialTo: "a@example.test" }, "reject", false, true],
    ["a failed save of an empty composer", {}, false, false, false],
    ["an empty composer that saves", {}, true, true, false],
  ])("%s", async (_name, props, stored, expected, alert) => {
    const onSaveDraft = vi.fn(async () => {
      if (stored === "reject") throw new Error("x");
      return stored;
    });
    const { ref } = renderComposer({ ...props, onSaveDraft });
    let result = false;
    await act(async () => {
      result = await ref.current!.save();
    });
    expect(result).toBe(expected);
    expect(screen.queryByText("Could not save the draft. Please retry before closing the composer.") !== null).toBe(alert);
  });

  it.each<[string, Partial<ComposerProps>, boolean]>([
    ["only Bcc", { initialBcc: "b@example.test" }, true],
    ["blank recipients", { initialTo: "  ", initialCc: " " }, false],
  ])("Send with %s enabled: %s", (_name, props, enabled) => {
    renderComposer(props);
    expect(sendButton().hasAttribute("disabled")).toBe(!enabled);
  });

  it("an uncertain send keeps Send disabled after the error is closed", async () => {
    const onSend = vi.fn(async () => ({ ok: false as const, error: "Send failed: unconfirmed", uncertain: true }));
    renderComposer({ onSend, initialTo: "a@example.test" });
    await act(async () => fireEvent.click(sendButton()));
    const block = screen.getByTestId("send-error");
    expect(block).toHaveTextContent("Send failed: unconfirmed");
    fireEvent.click(within(block).getByRole("button", { name: "Close" }));
    expect(screen.queryByTestId("send-error")).toBeNull();
    expect(sendButton()).toBeDisabled();
    await act(async () => fireEvent.click(sendButton()));
    expect(onSend).toHaveBeenCalledTimes(1);
  });

  it("a certain failure leaves Send enabled for another try", async () => {
    const onSend = vi.fn(async () => ({ ok: false as const }));
    renderComposer({ onSend, initialTo: "a@example.test" });
    await act(async () => fireEvent.click(sendButton()));
    expect(screen.getByTestId("send-error")).toHaveTextContent("unknown error");
    expect(sendButton()).toBeEnabled();
  });

  it("the attachment reminder stops the send; send anyway goes on", async () => {
    const { onSend } = renderComposer({ initialTo: "a@example.test", initialBody: "请见附件" });
    fireEvent.click(sendButton());
    const reminder = screen.getByRole("alertdialog", { name: "Attachment reminder" });
    expect(reminder).toHaveTextContent("“见附件”");
    expect(onSend).not.toHaveBeenCalled();
    await act(async () => fireEvent.click(within(reminder).getByRole("button", { name: "Send anyway" })));
    expect(onSend).toHaveBeenCalledTimes(1);
  });

  const file = (name: string, size: number) => {
    const f = new File(["x"], name);
    Object.defineProperty(f, "size", { value: size });
    return f;
  };

  it.each<[string, number[], number, string | null]>([
    ["50 MiB + 1 byte", [25 * MIB, 25 * MIB + 1], 0, "Attachments must total 50 MB or less, with up to 200 files."],
    ["exactly 50 MiB", [25 * MIB + 1, 25 * MIB - 1], 2, null],
  ])("adding %s", async (_name, sizes, added, text) => {
    const onAddAttachments = vi.fn(async (files: File[]) =>
      files.map((f, i) => ({ id: `att${i}`, filename: f.name, mime: "application/octet-stream", size: f.size })),
    );
    renderComposer({ onAddAttachments });
    await act(async () =>
      fireEvent.change(screen.getByTestId("attachment-picker"), { target: { files: sizes.map((s, i) => file(`f${i}.bin`, s)) } }),
    );
    expect(onAddAttachments).toHaveBeenCalledTimes(added > 0 ? 1 : 0);
    if (text) expect(screen.getByRole("alert")).toHaveTextContent(text);
    expect(screen.queryAllByRole("listitem")).toHaveLength(added);
    if (added) expect(screen.getByText("An attachment exceeds 25 MB. Some mail providers may reject it.")).toBeInTheDocument();
  });

  it("files dropped onto the subject field become attachments; a size shows in KB rounded up", async () => {
    const onAddAttachments = vi.fn(async (files: File[]) => files.map((f) => ({ id: f.name, filename: f.name, mime: "x", size: 1025 })));
    renderComposer({ onAddAttachments });
    await act(async () => fireEvent.drop(screen.getByLabelText("Subject"), { dataTransfer: { files: [file("a.txt", 1025)], types: ["Files"] } }));
    expect(screen.getByRole("list", { name: "Attachments" })).toHaveTextContent("a.txt (2 KB)");
  });

  it("the rich switch converts the body both ways", () => {
    const { onSaveDraft } = renderComposer({ initialBody: "one\ntwo <b>" });
    fireEvent.click(screen.getByRole("button", { name: "Rich text" }));
    const area = screen.getByRole("textbox", { name: "Body" });
    expect(area.innerHTML).toBe("one<br>two &lt;b&gt;");
    fireEvent.click(screen.getByRole("button", { name: "Plain text" }));
    expect(screen.getByRole("textbox", { name: "Body" })).toHaveValue("one\ntwo <b>");
    expect(onSaveDraft).not.toHaveBeenCalled();
  });

  it("a reused rich draft is cleaned before the editor shows it", () => {
    renderComposer({ initialHtml: true, initialBody: '<p>hi</p><img src="https://127.0.0.1:9/x.png" onerror="window.__hit=1"><script>window.__hit=2</script>' });
    const area = screen.getByRole("textbox", { name: "Body" });
    expect(area.innerHTML).toBe("<p>hi</p><img>");
  });

  it("the link row inserts only a permitted URL", () => {
    renderComposer({ initialHtml: true, initialBody: "x" });
    fireEvent.click(screen.getByRole("button", { name: "Link" }));
    const input = screen.getByRole("textbox", { name: "Link URL" });
    const insert = screen.getByRole("button", { name: "Insert link" });
    for (const [url, ok] of [["javascript:alert(1)", false], ["https://a b", false], ["", false], ["MAILTO:a@example.test", true]] as const) {
      fireEvent.change(input, { target: { value: url } });
      expect(insert.hasAttribute("disabled")).toBe(!ok);
    }
  });
});

function mailboxWithMessage(subject: string) {
  const messages = envelopes(1, () => ({ subject, folderId: "acc1-inbox" }));
  const box = scriptedMailbox({
    accounts: [account("acc1")],
    folders: { acc1: [{ id: "acc1-inbox", accountId: "acc1", name: "INBOX", specialUse: "inbox", unreadCount: 1, totalCount: 1 }] },
    messages: { "acc1-inbox": messages },
  });
  const drafts: Record<string, unknown>[] = [];
  box.on.draft_list = () => ok(drafts);
  box.on.draft_save = (a) => {
    const draft = a.draft as Record<string, unknown>;
    const at = drafts.findIndex((d) => d.id === draft.id);
    if (at >= 0) drafts[at] = draft;
    else drafts.push(draft);
    return ok(draft);
  };
  box.on.draft_delete = (a) => {
    const at = drafts.findIndex((d) => d.id === a.id);
    if (at >= 0) drafts.splice(at, 1);
    return ok(true);
  };
  box.on.compose_reply = () => ok({ to: "s1@example.test", cc: "" });
  return { box, drafts };
}

async function openMessage() {
  renderApp();
  await act(async () => {});
  await act(async () => fireEvent.click(screen.getAllByRole("option")[0]));
  // The reader's module loads when the first message is shown.
  await screen.findByRole("button", { name: "Reply" });
}

const composer = () => screen.getByRole("dialog", { name: "New Message" });
// The composer's module loads on its first opening.
const composerOpened = () => screen.findByRole("dialog", { name: "New Message" });

describe("compose flows", () => {
  it.each<[string, string, string]>([
    ["Reply", "RE: Plan", "RE: Plan"],
    ["Forward", "FWD: Plan", "Fwd: FWD: Plan"],
  ])("%s to a subject %j opens with %j and the quoted body", async (button, subject, expected) => {
    mailboxWithMessage(subject);
    await openMessage();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: button })));
    await composerOpened();
    expect(within(composer()).getByLabelText("Subject")).toHaveValue(expected);
    const body = (within(composer()).getByRole("textbox", { name: "Body" }) as HTMLTextAreaElement).value;
    const head = button === "Reply" ? "—— Original Message ——" : "—— Forwarded Message ——";
    expect(body).toBe(`\n\n${head}\nFrom: Sender 1 <s1@example.test>\nSubject: ${subject}\n\nbody of acc1:inbox:1`);
    if (button === "Reply") expect(within(composer()).getByLabelText("To")).toHaveValue("s1@example.test");
    else expect(within(composer()).getByLabelText("To")).toHaveValue("");
  });

  it("a second reply reuses the edited draft of the first", async () => {
    const { box, drafts } = mailboxWithMessage("Plan");
    await openMessage();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Reply" })));
    await composerOpened();
    const body = within(composer()).getByRole("textbox", { name: "Body" });
    fireEvent.change(body, { target: { value: "edited answer" } });
    await act(async () => fireEvent.click(within(composer()).getByRole("button", { name: "Close" })));
    expect(screen.queryByRole("dialog", { name: "New Message" })).toBeNull();
    expect(drafts).toHaveLength(1);
    expect(drafts[0]).toMatchObject({ inReplyTo: "acc1:inbox:1", originMessageId: "acc1:inbox:1", body: "edited answer", updatedAt: "" });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Reply" })));
    expect(within(composer()).getByRole("textbox", { name: "Body" })).toHaveValue("edited answer");
    await act(async () => fireEvent.blur(within(composer()).getByLabelText("Subject")));
    expect(box.callsOf("draft_save").at(-1)!.draft).toMatchObject({ id: drafts[0].id });
  });

  it("clearing every field deletes the draft instead of saving an empty one", async () => {
    const { box } = mailboxWithMessage("Plan");
    await openMessage();
    await act(async () => fireEvent.keyDown(document.body, { key: "r" }));
    expect(within(composer()).getByLabelText("Subject")).toHaveValue("Re: Plan");
    expect(within(composer()).getByLabelText("To")).toHaveValue("s1@example.test");
    expect(box.callsOf("draft_list")).toHaveLength(0);
    fireEvent.change(within(composer()).getByLabelText("To"), { target: { value: "" } });
    fireEvent.change(within(composer()).getByLabelText("Subject"), { target: { value: "" } });
    await act(async () => fireEvent.blur(within(composer()).getByLabelText("Subject")));
    expect(box.callsOf("draft_delete")).toHaveLength(1);
  });

  it("ok with data false shows 未知错误 and keeps the composer", async () => {
    const { box } = mailboxWithMessage("Plan");
    box.on.compose_send = () => ok(false);
    render(
      <LocaleProvider initial="zh-CN">
        <ToastProvider>
          <App />
        </ToastProvider>
      </LocaleProvider>,
    );
    await act(async () => {});
    await act(async () => fireEvent.keyDown(document.body, { key: "n" }));
    const dialog = screen.getByRole("dialog", { name: "写邮件" });
    fireEvent.change(within(dialog).getByLabelText("收件人"), { target: { value: "x@example.test" } });
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "发送" })));
    expect(within(dialog).getByTestId("send-error")).toHaveTextContent("发送失败：未知错误");
    expect(screen.getAllByText("发送失败：未知错误").length).toBeGreaterThan(1);
    // The send stored the fields; the autosave armed by the last change must not
    // store them again once the composer is handed back.
    await act(() => new Promise((resolve) => setTimeout(resolve, AUTOSAVE_DELAY_MS * 2)));
    expect(box.callsOf("draft_save")).toHaveLength(1);
    expect(box.callsOf("draft_delete")).toHaveLength(0);
  });

  it("a good send saves first, sends, deletes the draft, closes, toasts and syncs", async () => {
    const { box } = mailboxWithMessage("Plan");
    box.on.compose_send = () => ok(true);
    box.on.sent_archive_status = () => ok({ pending: 1, uncertain: 0 });
    await openMessage();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Reply" })));
    fireEvent.change(within(composer()).getByLabelText("Cc"), { target: { value: "c@example.test" } });
    await act(async () => fireEvent.click(within(composer()).getByRole("button", { name: "Send" })));
    await act(async () => {});
    expect(screen.queryByRole("dialog", { name: "New Message" })).toBeNull();
    const names = box.calls.map((c) => c[0]).filter((n) => ["draft_save", "compose_send", "draft_delete", "sync_account"].includes(n));
    expect(names.slice(-4)).toEqual(["draft_save", "compose_send", "draft_delete", "sync_account"]);
    expect(box.callsOf("compose_send")[0]).toMatchObject({
      accountId: "acc1",
      to: "s1@example.test",
      cc: "c@example.test",
      subject: "Re: Plan",
      options: { inReplyTo: "acc1:inbox:1", bcc: "", html: false, attachmentIds: [] },
    });
    expect(screen.getByText("Message sent; the Sent copy is pending confirmation. Sync will check it. Do not resend.")).toBeInTheDocument();
  });

  it("an uncertain send keeps the composer and the draft, with Send disabled", async () => {
    const { box, drafts } = mailboxWithMessage("Plan");
    box.on.compose_send = () => fail("SMTP_SEND_UNCERTAIN");
    renderApp();
    await act(async () => {});
    await act(async () => fireEvent.keyDown(document.body, { key: "n" }));
    fireEvent.change(within(composer()).getByLabelText("To"), { target: { value: "x@example.test" } });
    await act(async () => fireEvent.click(within(composer()).getByRole("button", { name: "Send" })));
    expect(within(composer()).getByTestId("send-error")).toHaveTextContent("Delivery is unconfirmed.");
    expect(within(composer()).getByRole("button", { name: "Send" })).toBeDisabled();
    expect(drafts).toHaveLength(1);
  });

  it("a third file failing removes the first two and adds none", async () => {
    const { box } = mailboxWithMessage("Plan");
    let n = 0;
    box.on.compose_attachment_add = (a) => (++n === 3 ? fail("STORAGE") : ok({ id: `att${n}`, filename: a.filename, mime: "text/plain", size: 1 }));
    box.on.compose_attachment_remove = () => ok(true);
    renderApp();
    await act(async () => {});
    await act(async () => fireEvent.keyDown(document.body, { key: "n" }));
    const files = ["a.txt", "b.txt", "c.txt"].map((name) => new File(["x"], name));
    await act(async () => fireEvent.change(within(composer()).getByTestId("attachment-picker"), { target: { files } }));
    await waitFor(() => expect(within(composer()).getByRole("alert")).toBeInTheDocument());
    expect(box.callsOf("compose_attachment_add").map((c) => [c.filename, c.content])).toEqual([
      ["a.txt", "eA=="],
      ["b.txt", "eA=="],
      ["c.txt", "eA=="],
    ]);
    expect(box.callsOf("compose_attachment_remove")).toEqual([
      { accountId: "acc1", id: "att1" },
      { accountId: "acc1", id: "att2" },
    ]);
    expect(within(composer()).queryByRole("list", { name: "Attachments" })).toBeNull();
    expect(within(composer()).getByRole("alert")).toHaveTextContent("Connection failed: check your settings and retry.");
  });

  it("closing after a failed save stays open; an empty composer closes", async () => {
    const { box } = mailboxWithMessage("Plan");
    box.on.draft_save = () => fail("STORAGE");
    renderApp();
    await act(async () => {});
    await act(async () => fireEvent.keyDown(document.body, { key: "n" }));
    fireEvent.change(within(composer()).getByLabelText("To"), { target: { value: "x@example.test" } });
    await act(async () => fireEvent.keyDown(document, { key: "Escape" }));
    expect(composer()).toHaveTextContent("Could not save the draft.");
    fireEvent.change(within(composer()).getByLabelText("To"), { target: { value: "" } });
    await act(async () => fireEvent.keyDown(document, { key: "Escape" }));
    expect(screen.queryByRole("dialog", { name: "New Message" })).toBeNull();
  });
});

describe("opening the composer", () => {
  // Every draft_list answer is held until the test lets it go.
  function heldDraftLists(box: ReturnType<typeof mailboxWithMessage>["box"]) {
    const held: ReturnType<typeof deferred<unknown>>[] = [];
    box.on.draft_list = () => {
      const answer = deferred<unknown>();
      held.push(answer);
      return answer.promise;
    };
    return held;
  }
  const pick = (files: File[]) =>
    act(async () => fireEvent.change(within(composer()).getByTestId("attachment-picker"), { target: { files } }));

  it("a second New Message while the first reads its drafts opens one composer, which keeps its file", async () => {
    const { box } = mailboxWithMessage("Plan");
    const held = heldDraftLists(box);
    box.on.compose_attachment_add = (a) => ok({ id: "att1", filename: a.filename, mime: "text/plain", size: 1 });
    renderApp();
    await act(async () => {});
    await act(async () => fireEvent.keyDown(document.body, { key: "n" }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "New Message" })));
    expect(screen.queryByRole("dialog", { name: "New Message" })).toBeNull();
    // Each answer asked for goes in turn, with a file picked as soon as the composer shows.
    for (let i = 0; i < held.length; i++) {
      await act(async () => held[i].resolve(ok([])));
      if (i > 0) continue;
      await pick([new File(["x"], "notes.txt")]);
      await waitFor(() => expect(within(composer()).getByRole("button", { name: "Remove notes.txt" })).toBeInTheDocument());
    }
    expect(box.callsOf("draft_list")).toHaveLength(1);
    expect(within(composer()).getByRole("button", { name: "Remove notes.txt" })).toBeInTheDocument();
  });

  it("New Message pressed after the drafts answered but before the composer shows joins that opening", async () => {
    const { box } = mailboxWithMessage("Plan");
    const held = heldDraftLists(box);
    renderApp();
    await act(async () => {});
    const newMessage = screen.getByRole("button", { name: "New Message" });
    await act(async () => fireEvent.click(newMessage));
    // The answer goes and the opening sets its state; the press comes before
    // React has drawn it, so this stretch runs outside act, as in a browser.
    const actEnvironment = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
    actEnvironment.IS_REACT_ACT_ENVIRONMENT = false;
    try {
      held[0].resolve(ok([]));
      for (let i = 0; i < 10; i++) await Promise.resolve();
      expect(screen.queryByRole("dialog", { name: "New Message" })).toBeNull();
      fireEvent.click(newMessage);
    } finally {
      actEnvironment.IS_REACT_ACT_ENVIRONMENT = true;
    }
    await act(async () => {});
    for (const answer of held.slice(1)) await act(async () => answer.resolve(ok([])));
    expect(box.callsOf("draft_list")).toHaveLength(1);
    expect(composer()).toBeInTheDocument();
  });

  it("a quick reply made while a New Message reads its drafts is not replaced by it", async () => {
    const { box } = mailboxWithMessage("Plan");
    const held = heldDraftLists(box);
    await openMessage();
    await act(async () => fireEvent.keyDown(document.body, { key: "n" }));
    await act(async () => fireEvent.keyDown(document.body, { key: "r" }));
    fireEvent.change(within(composer()).getByLabelText("Body"), { target: { value: "typed at once" } });
    await act(async () => held[0].resolve(ok([])));
    expect(within(composer()).getByLabelText("Subject")).toHaveValue("Re: Plan");
    expect(within(composer()).getByLabelText("Body")).toHaveValue("typed at once");
  });

  it.each<[string, boolean]>([
    ["an account", true],
    ["no account", false],
  ])("New Message before the account list answers waits for it; with %s", async (_, hasAccount) => {
    const { box } = mailboxWithMessage("Plan");
    if (!hasAccount) box.accounts = [];
    const list = deferred<unknown>();
    box.on.account_list = () => list.promise;
    renderApp();
    await act(async () => {});
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "New Message" })));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "New Message" })));
    expect(screen.queryByText("Add a sending account first")).toBeNull();
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(async () => list.resolve(ok(box.accounts)));
    await act(async () => {});
    if (hasAccount) {
      expect(composer()).toBeInTheDocument();
      expect(box.callsOf("draft_list")).toEqual([{ accountId: "acc1" }]);
      expect(screen.queryByRole("dialog", { name: "Add Account" })).toBeNull();
    } else {
      expect(screen.getAllByText("Add a sending account first")).toHaveLength(1);
      expect(screen.getByRole("dialog", { name: "Add Account" })).toBeInTheDocument();
      expect(screen.queryByRole("dialog", { name: "New Message" })).toBeNull();
    }
  });
});
