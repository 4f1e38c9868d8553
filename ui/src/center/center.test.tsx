import { act, fireEvent, render, renderHook, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { enT, wrapper } from "../test/english";
import { installFakeBridge } from "../test/fakeBridge";
import { CenterComposer } from "./CenterComposer";
import { CenterConnect, CONNECT_DEADLINE_MS, CONNECT_POLL_MS } from "./CenterConnect";
import { CENTER_POLL_MS, CenterMailbox, type CenterMailboxProps } from "./CenterMailbox";
import {
  CenterError,
  centerErrorText,
  centerFolders,
  isCenterAccessError,
  type CenterAccount,
  type CenterMessageDetail,
  type CenterOutboundItem,
  type CenterRequest,
} from "./client";
import { CenterDraftStore, newCenterDraft, splitRecipients, type CenterDraft, type OutboundRequest } from "./drafts";
import { answerDraft, answerSubject, extractAddress } from "./envelope";
import { useMailCenter } from "./useMailCenter";

/** A refusal of the mail center, answered as a failed reply. */
class Refusal {
  constructor(readonly code: string) {}
}
/** An answer served from the back end's cache. */
class FromCache {
  constructor(readonly data: unknown) {}
}

type Handler = (request: Required<CenterRequest>, accountId: string) => unknown;

/** The center_* commands over a scripted mail center and an in-memory draft store. */
function installCenter(handle: Handler, locals: CenterDraft[] = [], commands: Record<string, (args: never) => unknown> = {}) {
  const requests: Required<CenterRequest>[] = [];
  const drafts = new Map(locals.map((d) => [d.id, structuredClone(d)]));
  const draftActions: string[] = [];
  const ok = (data: unknown) => ({ ok: true, data });
  const bridge = installFakeBridge(async (name, rawArgs) => {
    const args = (rawArgs ?? {}) as Record<string, never>;
    try {
      if (name === "center_local_draft") {
        const value = args.value as CenterDraft | { id: string } | null;
        draftActions.push(`${args.action}${value ? ` ${value.id}` : ""}`);
        if (args.action === "list") return ok([...drafts.values()].map((d) => structuredClone(d)));
        if (args.action === "put") drafts.set(value!.id, structuredClone(value as CenterDraft));
        if (args.action === "remove") drafts.delete(value!.id);
        return ok(null);
      }
      if (name === "center_request") {
        const request = args.request as Required<CenterRequest>;
        requests.push(request);
        const answer = await handle(request, String(args.accountId));
        if (answer instanceof FromCache) return ok({ data: answer.data, offline: true, cachedAt: "2026-03-01T08:00:00Z" });
        return ok({ data: answer ?? null, offline: false, cachedAt: "" });
      }
      if (commands[name]) return ok(await commands[name](args as never));
      return ok(null);
    } catch (err) {
      if (err instanceof Refusal) return { ok: false, error: { code: err.code, message: `refused ${err.code}` } };
      throw err;
    }
  });
  return { bridge, requests, drafts, draftActions };
}

const posts = (requests: Required<CenterRequest>[]) =>
  requests.filter((r) => r.method === "POST" && r.path === "/outbound").map((r) => r.body as OutboundRequest);

/**
 * The outbound collection as the mail center keeps it: a POST must name the
 * current revision, and the accepted request's id becomes the new one.
 * `lose` applies a POST and then loses its answer; `drop` loses it before.
 */
function outboundServer() {
  const copies = new Map<string, CenterOutboundItem>();
  const faults = { lose: 0, drop: 0 };
  const handle: Handler = (r) => {
    if (r.path !== "/outbound") throw new Refusal("MAIL_NOT_FOUND");
    if (r.method === "GET") {
      const copy = copies.get(r.query.id);
      return { items: copy && (!r.query.status || r.query.status === copy.status) ? [copy] : [] };
    }
    const body = r.body as OutboundRequest;
    if (faults.drop > 0) {
      faults.drop--;
      throw new Refusal("MAIL_NETWORK");
    }
    const copy = copies.get(body.id);
    if (copy?.compose?.revision !== body.request_id) {
      if (body.revision !== (copy?.compose?.revision ?? "new")) throw new Refusal("MAIL_CONFLICT");
      const { send, request_id, ...compose } = body;
      copies.set(body.id, {
        id: body.id,
        status: send ? "pending" : "draft",
        compose: { ...compose, revision: request_id } as CenterDraft,
      });
    }
    if (faults.lose > 0) {
      faults.lose--;
      throw new Refusal("MAIL_NETWORK");
    }
    return { revision: body.request_id };
  };
  return { copies, faults, handle };
}

const ACCOUNT: CenterAccount = { id: "c1", connectionId: "k1", email: "me@kiv.test", displayName: "Me" };

const draftOf = (patch: Partial<CenterDraft> = {}): CenterDraft => ({
  ...newCenterDraft(ACCOUNT.email),
  to: ["you@example.com"],
  subject: "Plans",
  text: "See you",
  ...patch,
});

afterEach(() => {
  vi.useRealTimers();
});

describe("client", () => {
  it.each([
    [new CenterError("MAIL_CONFLICT", "x"), enT("center.errors.MAIL_CONFLICT")],
    [new CenterError("STORAGE", "storage says no"), "storage says no"],
    [new Error("plain"), "plain"],
    ["text", "text"],
  ])("centerErrorText(%s)", (err, text) => {
    document.documentElement.dataset.locale = "en-US";
    expect(centerErrorText(err)).toBe(text);
  });

  it.each([
    ["MAIL_AUTH_REQUIRED", true],
    ["MAIL_ACCESS_DENIED", true],
    ["MAIL_NETWORK", false],
  ])("isCenterAccessError(%s) is %s", (code, yes) => {
    expect(isCenterAccessError(new CenterError(code))).toBe(yes);
  });

  it("gives six folders, spam as junk, counts unknown until read", () => {
    const folders = centerFolders(ACCOUNT);
    expect(folders.map((f) => [f.id, f.specialUse, f.unreadCount])).toEqual([
      ["c1:inbox", "inbox", -1],
      ["c1:sent", "sent", -1],
      ["c1:drafts", "drafts", -1],
      ["c1:archive", "archive", -1],
      ["c1:spam", "junk", -1],
      ["c1:trash", "trash", -1],
    ]);
    expect(centerFolders(ACCOUNT, { inbox: 4 }).map((f) => f.unreadCount)).toEqual([4, 0, 0, 0, 0, 0]);
  });

  it("useMailCenter forgets the counts of a mailbox whose count request fails, and drops a selection whose account went", async () => {
    let accounts = [ACCOUNT, { ...ACCOUNT, id: "c2", email: "two@kiv.test" }];
    installCenter(
      (_r, accountId) => {
        if (accountId === "c2") throw new Refusal("MAIL_NETWORK");
        return { inbox: 3 };
      },
      [],
      { center_accounts: () => ({ accounts, origin: "o" }) },
    );
    const { result } = renderHook(() => useMailCenter(), { wrapper });
    await waitFor(() => expect(result.current.folders.find((f) => f.id === "c1:inbox")?.unreadCount).toBe(3));
    expect(result.current.folders.filter((f) => f.accountId === "c2").map((f) => f.unreadCount)).toEqual([-1, -1, -1, -1, -1, -1]);
    act(() => result.current.select("c2", "sent"));
    act(() => result.current.write());
    act(() => result.current.search("x"));
    act(() => result.current.select("c2", "inbox"));
    expect([result.current.query, result.current.composeSignal]).toEqual(["", 0]);
    accounts = [ACCOUNT];
    await act(() => result.current.refresh());
    expect(result.current.selection).toBeNull();
  });
});

describe("unread count rounds", () => {
  it("drop an answer that arrives after the next round started", async () => {
    const waiting: ((counts: unknown) => void)[] = [];
    installCenter(() => new Promise((ok) => waiting.push(ok)), [], {
      center_accounts: () => ({ accounts: [ACCOUNT], origin: "o" }),
    });
    const { result } = renderHook(() => useMailCenter(), { wrapper });
    await waitFor(() => expect(waiting).toHaveLength(1));
    act(() => result.current.sync());
    await waitFor(() => expect(waiting).toHaveLength(2));
    await act(async () => waiting[1]({ inbox: 2 }));
    await act(async () => waiting[0]({ inbox: 9 }));
    expect(result.current.folders.find((f) => f.id === "c1:inbox")?.unreadCount).toBe(2);
  });
});

describe("drafts", () => {
  it.each([
    ["a@x.com; b@x.com", ["a@x.com", "b@x.com"]],
    ["a@x.com\nb@x.com\r\nc@x.com", ["a@x.com", "b@x.com", "c@x.com"]],
    [" a@x.com ,, ;\n", ["a@x.com"]],
    ["", []],
  ])("splitRecipients(%j)", (text, list) => {
    expect(splitRecipients(text)).toEqual(list);
  });

  it("a POST whose answer was lost after the server took it is not sent again", async () => {
    const server = outboundServer();
    const { requests } = installCenter(server.handle);
    const store = new CenterDraftStore("c1", draftOf());
    server.faults.lose = 1;
    expect(await store.save(draftOf({ id: store.value.id }), false)).toEqual({ queued: false, offline: true });
    expect(await store.save(draftOf({ id: store.value.id, text: "later" }), false)).toEqual({ queued: false, offline: false });
    const sent = posts(requests);
    expect(sent).toHaveLength(2);
    expect(sent[1].request_id).not.toBe(sent[0].request_id);
    expect(sent[1].revision).toBe(sent[0].request_id);
    expect(store.value.attempt).toBeUndefined();
  });

  it("a POST that never reached a server copy at the old revision is sent again with the same request id", async () => {
    const server = outboundServer();
    const { requests } = installCenter(server.handle);
    const first = draftOf();
    const store = new CenterDraftStore("c1", first);
    await store.save(first, false);
    server.faults.drop = 1;
    expect(await store.save({ ...first, text: "second" }, false)).toEqual({ queued: false, offline: true });
    await store.save({ ...first, text: "third" }, false);
    const sent = posts(requests);
    expect(sent.map((b) => b.text)).toEqual(["See you", "second", "second", "third"]);
    expect(sent[2].request_id).toBe(sent[1].request_id);
    expect(sent[3].revision).toBe(sent[1].request_id);
  });

  it("a send whose outcome was unknown completes on the next opening, and later edits stay as a new local draft", async () => {
    const server = outboundServer();
    const sent = draftOf({ revision: "r1" });
    const body: OutboundRequest = { ...sent, attachments: [], send: true, request_id: crypto.randomUUID() };
    server.copies.set(sent.id, { id: sent.id, status: "pending", compose: { ...sent, revision: body.request_id } });
    const opened: CenterDraft = { ...sent, text: "See you, edited", attempt: { body } };
    const { requests, drafts } = installCenter(server.handle, [opened]);
    const onQueued = vi.fn();
    render(<CenterComposer accountId="c1" initial={opened} onClose={vi.fn()} onQueued={onQueued} onAccessLost={vi.fn()} />, {
      wrapper,
    });
    await waitFor(() => expect(onQueued).toHaveBeenCalledTimes(1));
    expect(posts(requests)).toEqual([]);
    expect(drafts.has(sent.id)).toBe(false);
    const kept = [...drafts.values()];
    expect(kept.map((d) => [d.text, d.revision, d.attempt, d.conflict])).toEqual([["See you, edited", "new", undefined, undefined]]);
  });

  it.each([
    ["the POST is refused as a conflict", false],
    ["the reconcile finds the copy moved on", true],
  ])("a copy changed elsewhere turns into a conflict (%s), and later saves fail without a request", async (_name, withAttempt) => {
    const server = outboundServer();
    const draft = draftOf({ revision: "r1" });
    server.copies.set(draft.id, { id: draft.id, status: "draft", compose: { ...draft, revision: "r-elsewhere" } });
    const { requests, drafts } = installCenter(server.handle);
    const opened: CenterDraft = withAttempt
      ? { ...draft, attempt: { body: { ...draft, attachments: [], send: false, request_id: crypto.randomUUID() } } }
      : draft;
    const store = new CenterDraftStore("c1", opened);
    await expect(store.save(draft, false)).rejects.toMatchObject({ code: "MAIL_CONFLICT" });
    expect(drafts.get(draft.id)?.conflict).toBe(true);
    const before = requests.length;
    await expect(store.save({ ...draft, text: "mine" }, false)).rejects.toMatchObject({ code: "MAIL_CONFLICT" });
    expect(requests.length).toBe(before);
    expect(drafts.get(draft.id)?.text).toBe("mine");
  });

  it("a draft in conflict closes without saving once the conflict text shows, keeping its text and flag", async () => {
    const { requests, drafts } = installCenter(() => {
      throw new Error("no request expected");
    });
    const draft = draftOf({ revision: "r1", conflict: true, text: "my words" });
    const onClose = vi.fn();
    render(<CenterComposer accountId="c1" initial={draft} onClose={onClose} onQueued={vi.fn()} onAccessLost={vi.fn()} />, {
      wrapper,
    });
    await screen.findByText(enT("center.errors.MAIL_CONFLICT"));
    fireEvent.click(within(screen.getByTestId("composer")).getByRole("button", { name: "Close" }));
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
    expect(requests).toEqual([]);
    expect(drafts.get(draft.id)).toMatchObject({ conflict: true, text: "my words" });
  });

  it("a blank new draft that is closed leaves nothing and sends nothing", async () => {
    const { requests, draftActions } = installCenter(() => {
      throw new Error("no request expected");
    });
    const onClose = vi.fn();
    render(
      <CenterComposer accountId="c1" initial={newCenterDraft(ACCOUNT.email)} onClose={onClose} onQueued={vi.fn()} onAccessLost={vi.fn()} />,
      { wrapper },
    );
    fireEvent.click(within(screen.getByTestId("composer")).getByRole("button", { name: "Close" }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(requests).toEqual([]);
    expect(draftActions).toEqual([]);
  });

  it("a Cc without a dot after the @ is refused on send and allowed on save", async () => {
    const server = outboundServer();
    const { requests } = installCenter(server.handle);
    const draft = draftOf({ cc: ["boss@intranet"] });
    render(<CenterComposer accountId="c1" initial={draft} onClose={vi.fn()} onQueued={vi.fn()} onAccessLost={vi.fn()} />, {
      wrapper,
    });
    await waitFor(() => expect(posts(requests)).toHaveLength(1));
    expect(posts(requests)[0]).toMatchObject({ send: false, cc: ["boss@intranet"] });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    expect(await screen.findByTestId("send-error")).toHaveTextContent(enT("center.invalidRecipients"));
    expect(posts(requests).filter((b) => b.send)).toEqual([]);
  });
});

const message = (n: number, patch: Record<string, unknown> = {}) => ({
  id: `m${n}`,
  subject: `Message ${n}`,
  sender: `sender${n}@example.com`,
  received_at: `2026-03-0${(n % 9) + 1}T08:00:00Z`,
  is_read: false,
  starred: false,
  parse_state: "parsed",
  ...patch,
});
const outItem = (id: string, subject: string, text = "") => ({
  id,
  status: "draft",
  mailbox: ACCOUNT.email,
  created_at: "2026-03-01T08:00:00Z",
  payload: { subject, to: ["you@example.com"], text, attachments: [] },
  compose: { ...draftOf({ subject, text }), id, revision: "r1" },
});

function renderMailbox(props: Partial<CenterMailboxProps> = {}) {
  const all: CenterMailboxProps = {
    account: ACCOUNT,
    view: "inbox",
    composeSignal: 0,
    refreshSignal: 0,
    query: "",
    onDenied: vi.fn(),
    onConnect: vi.fn(),
    density: "comfortable",
    onHelp: vi.fn(),
    onChanged: vi.fn(),
    onFolderTotal: vi.fn(),
    folder: centerFolders(ACCOUNT, { inbox: 1 })[0],
    ...props,
  };
  const view = render(<CenterMailbox {...all} />, { wrapper });
  return { ...view, props: all, rerenderWith: (more: Partial<CenterMailboxProps>) => view.rerender(<CenterMailbox {...all} {...more} />) };
}

const rowIds = () => [...document.querySelectorAll("[data-message-id]")].map((el) => el.getAttribute("data-message-id"));
const rowSubjects = () => [...document.querySelectorAll("[data-message-id]")].map((el) => el.getAttribute("aria-label"));

describe("mailbox view", () => {
  it("shows local drafts first on page 1 only and hides their server copies on every page", async () => {
    const local = draftOf({ subject: "Local one" });
    const { requests } = installCenter(
      (r) =>
        r.query.page === "1"
          ? { items: [outItem(local.id, "Server copy"), outItem("s1", "Server one")], has_more: true }
          : { items: [outItem("s2", "Server two"), outItem(local.id, "Server copy")], has_more: false },
      [local],
    );
    renderMailbox({ view: "drafts" });
    await waitFor(() => expect(rowIds()).toEqual([local.id, "s1"]));
    expect(rowSubjects()[0]).toContain("Local one");
    fireEvent.click(screen.getByRole("button", { name: "Load more" }));
    await waitFor(() => expect(rowIds()).toEqual([local.id, "s1", "s2"]));
    expect(requests.map((r) => r.query)).toEqual([
      { page: "1", status: "draft" },
      { page: "2", status: "draft" },
    ]);
  });

  it.each([
    ["sent", ["o1", "o2"], { page: "1" }],
    ["inbox", ["m1"], { folder: "inbox", page: "1", page_size: "100", q: "hello" }],
  ])("searches %s as it should", async (view, ids, query) => {
    const { requests } = installCenter((r) =>
      r.path === "/outbound"
        ? { items: [outItem("o1", "Hello there"), outItem("o2", "x", "say HELLO"), outItem("o3", "y", "nothing")], has_more: false }
        : { items: [message(1)], total: 1 },
    );
    renderMailbox({ view, query: "hello" });
    await waitFor(() => expect(rowIds()).toEqual(ids));
    expect(requests.map((r) => r.query)).toEqual([query]);
  });

  it("the poll after page 2 leaves page 1 alone in the list", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    installCenter((r) =>
      r.query.page === "1" ? { items: [message(1), message(2)], total: 150 } : { items: [message(3)], total: 150 },
    );
    renderMailbox();
    await waitFor(() => expect(rowIds()).toEqual(["m1", "m2"]));
    fireEvent.click(screen.getByRole("button", { name: "Load more" }));
    await waitFor(() => expect(rowIds()).toEqual(["m1", "m2", "m3"]));
    await act(async () => {
      vi.advanceTimersByTime(CENTER_POLL_MS);
    });
    await waitFor(() => expect(rowIds()).toEqual(["m1", "m2"]));
  });

  it.each([
    ["from the cache", true, []],
    ["live", false, [{ is_read: true }]],
  ])("opening an unread message %s", async (_name, offline, patches) => {
    const detail: CenterMessageDetail = { message: { id: "m1", subject: "Message 1", text_body: "Body" }, attachments: [] };
    const { requests } = installCenter((r) => {
      if (r.path === "/messages") return { items: [message(1)], total: 1 };
      if (r.method === "GET") return offline ? new FromCache(detail) : detail;
      return null;
    });
    const { props } = renderMailbox();
    await waitFor(() => expect(rowIds()).toEqual(["m1"]));
    fireEvent.click(document.querySelector('[data-message-id="m1"]')!);
    await screen.findByTestId("reader-pane");
    await waitFor(() => expect(requests.filter((r) => r.method === "PATCH").map((r) => r.body)).toEqual(patches));
    expect(requests.find((r) => r.path === "/messages/m1")).toBeTruthy();
    if (offline) expect(screen.getByText(/Showing offline cache/)).toBeInTheDocument();
    else await waitFor(() => expect(props.onChanged).toHaveBeenCalled());
  });

  it.each([
    ["a bare address", "dana@partner.test", "", "dana@partner.test"],
    ["a name and address", "Dana <dana@partner.test>", "Dana", "dana@partner.test"],
    ["a quoted name with a comma", '"Doe, Dana" <dana@partner.test>', "Doe, Dana", "dana@partner.test"],
    ["an empty name", "<dana@partner.test>", "", "dana@partner.test"],
    ["a non-ASCII name", "张大拿 <zhang@partner.test>", "张大拿", "zhang@partner.test"],
    ["markup in a quoted name", '"<b>Eve</b> \\"x\\"" <eve@x.test>', '<b>Eve</b> "x"', "eve@x.test"],
    ["an unclosed bracket", "<img src=x onerror=alert(1)", "", "<img src=x onerror=alert(1)"],
  ])("the reader shows a sender of %s as its name and the address in one pair of brackets", async (_name, sender, name, address) => {
    installCenter((r) => {
      if (r.path === "/messages") return { items: [message(1, { sender })], total: 1 };
      if (r.method === "GET") return { message: { id: "m1", subject: "Budget", sender, text_body: "" }, attachments: [] };
      return null;
    });
    renderMailbox();
    await waitFor(() => expect(rowIds()).toEqual(["m1"]));
    fireEvent.click(document.querySelector('[data-message-id="m1"]')!);
    const from = (await screen.findByTestId("reader-pane")).querySelector(".from")!;
    expect(from.textContent).toBe(`${name} <${address}>`);
    expect(from.querySelector(".addr")!.textContent).toBe(`<${address}>`);
    // Mail text is shown as text, never as markup.
    expect(from.querySelectorAll("b, img")).toHaveLength(0);
  });

  it.each([
    ["never saved", "new", []],
    ["saved", "r5", [{ action: "trash_outbound", ids: ["ID"] }]],
  ])("deleting a %s local draft", async (_name, revision, bodies) => {
    const local = draftOf({ subject: "Doomed", revision });
    const { requests, drafts } = installCenter((r) => (r.path === "/outbound" && r.method === "GET" ? { items: [], has_more: false } : null), [local]);
    renderMailbox({ view: "drafts" });
    await waitFor(() => expect(rowIds()).toEqual([local.id]));
    const row = document.querySelector(`[data-message-id="${local.id}"]`) as HTMLElement;
    fireEvent.click(within(row).getByRole("button", { name: "Delete" }));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(drafts.size).toBe(0));
    expect(requests.filter((r) => r.method === "POST").map((r) => r.body)).toEqual(
      bodies.map((b) => ({ ...b, ids: [local.id] })),
    );
  });

  it("the first MAIL_ACCESS_DENIED empties the view, offers a reconnect and reloads the accounts once", async () => {
    const { requests } = installCenter(() => {
      throw new Refusal("MAIL_ACCESS_DENIED");
    });
    const { props, rerenderWith } = renderMailbox();
    expect(await screen.findByText(enT("center.permissionChanged"))).toBeInTheDocument();
    expect(props.onDenied).toHaveBeenCalledTimes(1);
    rerenderWith({ refreshSignal: 1 });
    rerenderWith({ refreshSignal: 2 });
    await act(async () => {});
    expect(requests).toHaveLength(1);
    expect(props.onDenied).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Reconnect" }));
    expect(props.onConnect).toHaveBeenCalledTimes(1);
  });
});

describe("answers", () => {
  const detail = (m: Partial<CenterMessageDetail["message"]>, attachments = 0): CenterMessageDetail => ({
    message: { id: "m1", subject: "Lunch", sender: "Ann <ann@x.com>", recipients: [], cc: [], reply_to: [], ...m },
    attachments: Array.from({ length: attachments }, (_, i) => ({ part_index: i })),
  });

  it.each([
    ["reply to Name <addr> forms", detail({ reply_to: ["Bob <bob@x.com>", "Me <ME@kiv.test>"] }), "reply", ["bob@x.com"], []],
    ["reply to the sender", detail({}), "reply", ["ann@x.com"], []],
    [
      "reply all without the own or a To address, each once",
      detail({
        recipients: ["me@kiv.test", "Carl <carl@x.com>", "ANN@x.com"],
        cc: ["carl@x.com", "Dee <dee@x.com>", "Me <Me@Kiv.Test>"],
      }),
      "reply_all",
      ["ann@x.com"],
      ["carl@x.com", "dee@x.com"],
    ],
    ["forward", detail({ recipients: ["carl@x.com"] }), "forward", [], []],
  ] as const)("%s", (_name, d, mode, to, cc) => {
    const draft = answerDraft(ACCOUNT, d, mode);
    expect([draft.to, draft.cc, draft.mode, draft.parent]).toEqual([to, cc, mode, "m1"]);
  });

  it.each([
    ["FW: Lunch", true, "FW: Lunch"],
    ["Lunch", true, "Fw: Lunch"],
    ["Lunch", false, "Re: Lunch"],
    ["fwd:Lunch", false, "fwd:Lunch"],
    ["RE: Lunch", false, "RE: Lunch"],
    ["Re Lunch", false, "Re: Re Lunch"],
  ])("subject %j (forward %s) → %j", (subject, forward, expected) => {
    expect(answerSubject(subject, forward)).toBe(expected);
  });

  it("a forward of a message with attachments carries them", () => {
    expect(answerDraft(ACCOUNT, detail({}, 2), "forward").include_attachments).toBe(true);
    expect(answerDraft(ACCOUNT, detail({}, 0), "forward").include_attachments).toBe(false);
  });

  it.each([
    ["Ann <ann@x.com>", "ann@x.com"],
    ["  bob@x.com ", "bob@x.com"],
  ])("extractAddress(%j)", (text, address) => {
    expect(extractAddress(text)).toBe(address);
  });
});

describe("sign-in", () => {
  it("polls first after 3 s, each next 3 s after the answer, and expires at 5 minutes", async () => {
    vi.useFakeTimers();
    const polls: number[] = [];
    const started = Date.now();
    installCenter(() => null, [], {
      center_accounts: () => ({ accounts: [], origin: "http://127.0.0.1:9" }),
      center_auth_start: () => ({ flow: "f1", userCode: "WXYZ-1234", verificationUrl: "https://sign.in/device" }),
      center_auth_poll: () => {
        polls.push(Date.now() - started);
        return { status: "pending" };
      },
    });
    render(<CenterConnect onAdded={vi.fn()} />, { wrapper });
    fireEvent.click(screen.getByRole("button", { name: "Sign in and connect" }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.getByRole("status")).toHaveTextContent("WXYZ-1234");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(CONNECT_POLL_MS - 1);
    });
    expect(polls).toEqual([]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(polls).toEqual([CONNECT_POLL_MS]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(CONNECT_POLL_MS);
    });
    expect(polls).toEqual([CONNECT_POLL_MS, 2 * CONNECT_POLL_MS]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(CONNECT_DEADLINE_MS);
    });
    expect(screen.getByRole("alert")).toHaveTextContent(enT("center.expired"));
    expect(screen.getByRole("button", { name: "Sign in and connect" })).toBeEnabled();
    expect(polls.every((ms) => ms < CONNECT_DEADLINE_MS + CONNECT_POLL_MS)).toBe(true);
  });

  it("offers the enabled mailboxes after approval and adds the ticked ones", async () => {
    const added: unknown[] = [];
    installCenter(() => null, [], {
      center_accounts: () => ({ accounts: [], origin: "o" }),
      center_auth_start: () => ({ flow: "f1", userCode: "C", verificationUrl: "https://sign.in/device" }),
      center_auth_poll: () => ({
        status: "authorized",
        connection: { id: "k9" },
        mailboxes: [
          { address: "a@kiv.test", name: "A", enabled: true },
          { address: "b@kiv.test", name: "B", enabled: false },
        ],
      }),
      center_accounts_add: (args: unknown) => added.push(args),
    });
    const onAdded = vi.fn();
    vi.useFakeTimers();
    render(<CenterConnect onAdded={onAdded} />, { wrapper });
    fireEvent.click(screen.getByRole("button", { name: "Sign in and connect" }));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(CONNECT_POLL_MS);
    });
    vi.useRealTimers();
    fireEvent.click(screen.getByRole("checkbox", { name: "A · a@kiv.test" }));
    expect(screen.queryByText(/b@kiv.test/)).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Add selected mailboxes" }));
    await waitFor(() => expect(onAdded).toHaveBeenCalled());
    expect(added).toEqual([{ connectionId: "k9", addresses: ["a@kiv.test"] }]);
  });
});

describe("in the window", () => {
  it("with only mail-center mailboxes, the first enabled one's inbox is shown, and compose opens its composer", async () => {
    const { renderApp } = await import("../test/renderApp");
    const { requests } = installCenter(
      (r) => (r.path === "/unread-counts" ? { inbox: 2, spam: 1 } : { items: [message(1)], total: 7 }),
      [],
      {
        account_list: () => [],
        center_accounts: () => ({ accounts: [{ ...ACCOUNT, id: "c0", disabled: true }, ACCOUNT], origin: "o" }),
      },
    );
    renderApp();
    await waitFor(() => expect(rowIds()).toEqual(["m1"]));
    expect(screen.queryByTestId("onboarding-card")).toBeNull();
    expect(document.querySelectorAll('[data-provider="kiv"]')).toHaveLength(2);
    expect(requests.find((r) => r.path === "/messages")?.query).toMatchObject({ folder: "inbox", page: "1" });
    await waitFor(() => expect(screen.getByTestId("status-bar")).toHaveTextContent(enT("mail.unreadTotal", { n: 2, total: 7 })));
    fireEvent.click(screen.getByRole("button", { name: "New Message" }));
    expect(await screen.findByTestId("composer")).toBeInTheDocument();
    expect(screen.queryByLabelText("Bcc")).toBeNull();
  });

  it("with only mail-center mailboxes, New Message before their list answers opens their composer once it has", async () => {
    const { renderApp } = await import("../test/renderApp");
    let answer!: (list: unknown) => void;
    installCenter((r) => (r.path === "/unread-counts" ? { inbox: 0 } : { items: [message(1)], total: 1 }), [], {
      account_list: () => [],
      center_accounts: () => new Promise((ok) => (answer = ok)),
    });
    renderApp();
    await act(async () => {});
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "New Message" })));
    expect(screen.queryByText("Add a sending account first")).toBeNull();
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(async () => answer({ accounts: [ACCOUNT], origin: "o" }));
    expect(await screen.findByTestId("composer")).toBeInTheDocument();
    expect(screen.queryByText("Add a sending account first")).toBeNull();
    expect(screen.queryByRole("dialog", { name: "Add Account" })).toBeNull();
  });
});

describe("the edit dialog of a mail-center mailbox", () => {
  it.each([
    ["stores the name and closes", null],
    ["keeps the dialog with the failure text", new CenterError("MAIL_NETWORK")],
  ])("%s", async (_name, failure) => {
    const { AccountEditDialog } = await import("../app/AccountEditDialog");
    installFakeBridge();
    const saveCenter = vi.fn(async () => {
      if (failure) throw failure;
    });
    const onSaved = vi.fn(async () => {});
    const onClose = vi.fn();
    const account = { id: "c1", email: ACCOUNT.email, displayName: "Me", disabled: false, authMethod: "oauth2" };
    render(<AccountEditDialog account={account} onClose={onClose} onSaved={onSaved} saveCenter={saveCenter} />, { wrapper });
    expect(screen.queryByRole("switch")).toBeNull();
    expect(screen.queryByRole("checkbox")).toBeNull();
    fireEvent.change(screen.getByLabelText("Display name"), { target: { value: "Work" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(saveCenter).toHaveBeenCalledWith("Work"));
    if (failure) {
      expect(await screen.findByRole("alert")).toHaveTextContent(enT("account.manage.updateFailed"));
      expect(onClose).not.toHaveBeenCalled();
    } else {
      await waitFor(() => expect(onClose).toHaveBeenCalled());
      expect(onSaved).toHaveBeenCalled();
    }
  });
});
