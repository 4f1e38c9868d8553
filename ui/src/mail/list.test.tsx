import { act, fireEvent, render, renderHook, screen, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { translate } from "../i18n/translate";
import { enT, wrapper } from "../test/english";
import { installFakeBridge } from "../test/fakeBridge";
import { deferred, envelope, envelopes, folder } from "../test/mailFixtures";
import { dayLabel, rowTimeText } from "./dates";
import { compareNewestFirst, mergeArrivals } from "./mergeArrivals";
import { MessageList, type MessageListProps } from "./MessageList";
import { layoutRows, MessageRows, HEADING_HEIGHT } from "./MessageRows";
import type { MessageEnvelope } from "./types";
import { useFolderMessages } from "./useFolderMessages";

describe("row times and day headings under a fixed clock and zone", () => {
  // The test files share a process: the zone goes back to what it was.
  const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;
  const zoneBefore = env.TZ;
  beforeAll(() => {
    // Node re-reads the zone when TZ is assigned.
    env.TZ = "Asia/Shanghai";
  });
  afterAll(() => {
    if (zoneBefore === undefined) delete env.TZ;
    else env.TZ = zoneBefore;
  });
  // 2026-03-10 15:30 in Shanghai.
  const now = Date.parse("2026-03-10T15:30:00+08:00");

  it.each([
    ["2026-03-10T09:05:00+08:00", "09:05 AM", "Today"],
    ["2026-03-10T00:30:00+08:00", "12:30 AM", "Today"],
    ["2026-03-09T23:59:00+08:00", "3/9", "Yesterday"],
    // The same instant written in another zone is still yesterday in Shanghai.
    ["2026-03-09T15:59:00Z", "3/9", "Yesterday"],
    ["2026-03-08T12:00:00+08:00", "3/8", "3/8/2026"],
    ["2025-12-31T12:00:00+08:00", "12/31", "12/31/2025"],
    ["", "", ""],
    ["not a date", "", ""],
  ])("%s reads %j under %j", (date, time, heading) => {
    expect(rowTimeText(date, "en-US", now)).toBe(time);
    expect(dayLabel(date, "en-US", enT, now)).toBe(heading);
  });

  it("zh-CN uses its own words and formats", () => {
    const zhT = (key: string) => translate("zh-CN", key);
    expect(dayLabel("2026-03-09T08:00:00+08:00", "zh-CN", zhT, now)).toBe("昨天");
    expect(rowTimeText("2026-03-08T08:00:00+08:00", "zh-CN", now)).toBe("3/8");
    expect(rowTimeText("2026-03-10T09:05:00+08:00", "zh-CN", now)).toBe("09:05");
  });

  it("headings go before each new day and never for undated rows", () => {
    const messages = [
      envelope(4, { date: "2026-03-10T10:00:00+08:00" }),
      envelope(3, { date: "2026-03-10T09:00:00+08:00" }),
      envelope(2, { date: "2026-03-09T09:00:00+08:00" }),
      envelope(1, { date: null }),
    ];
    const { items, total } = layoutRows(messages, 72, "en-US", enT, now);
    expect(items.map((i) => (i.kind === "head" ? i.label : i.index))).toEqual(["Today", 0, 1, "Yesterday", 2, 3]);
    expect(total).toBe(4 * 72 + 2 * HEADING_HEIGHT);
  });
});

describe("arrival order", () => {
  it("sorts by instant across offsets, undated last, then by uid", () => {
    const a = envelope(1, { date: "2026-01-01T10:00:00+08:00" }); // 02:00Z
    const b = envelope(2, { date: "2026-01-01T03:00:00Z" });
    const c = envelope(3, { date: null });
    const d = envelope(4, { date: "garbage" });
    const e = envelope(5, { date: "2026-01-01T03:00:00Z" });
    expect([a, b, c, d, e].sort(compareNewestFirst).map((m) => m.uid)).toEqual([5, 2, 1, 4, 3]);
  });

  it("replaces duplicates rather than repeating them", () => {
    const merged = mergeArrivals([envelope(1), envelope(2)], [envelope(2, { subject: "new" }), envelope(3)]);
    expect(merged.map((m) => [m.uid, m.subject])).toEqual([
      [3, "Subject 3"],
      [2, "new"],
      [1, "Subject 1"],
    ]);
  });
});

// A folder store that answers mail_list from an array, newest first.
function folderBridge(all: MessageEnvelope[], gate?: () => Promise<void>) {
  const calls: Record<string, unknown>[] = [];
  const bridge = installFakeBridge(async (name, args) => {
    if (name === "mail_list") {
      const a = args as { offset: number; limit: number; folderId: string; unread?: boolean };
      calls.push(a);
      if (gate) await gate();
      const view = a.unread ? all.filter((m) => !m.flags.seen && !m.flags.deleted) : all;
      return { ok: true, data: view.slice(a.offset, a.offset + a.limit) };
    }
    if (name === "mail_unread_page") {
      const target = all.find((m) => !m.flags.seen);
      return { ok: true, data: { messages: all.slice(0, 100), offset: 0, targetId: target?.id ?? null } };
    }
    return { ok: false, error: { code: "INTERNAL", message: name } };
  });
  return { bridge, calls };
}

function useHost(folders = [folder(), folder({ id: "sent", specialUse: "sent", name: "Sent" })]) {
  let messages: MessageEnvelope[] = [];
  const setMessages = vi.fn((next: MessageEnvelope[]) => {
    messages = next;
  });
  const setSelectedFolder = vi.fn();
  const onNavigate = vi.fn();
  const hook = renderHook(
    () => useFolderMessages({ folders, messages, setMessages, setSelectedFolder, onNavigate }),
    { wrapper },
  );
  return { hook, setMessages, setSelectedFolder, onNavigate, current: () => messages };
}

describe("useFolderMessages", () => {
  it("reads the first 100 of a 1,200-message folder's 600 unread on the back end, as a window", async () => {
    const { calls } = folderBridge(envelopes(1200, (n) => ({ flags: { seen: n % 2 === 0, flagged: false, deleted: false } })));
    const host = useHost([folder({ unreadCount: 600 })]);
    let ok = false;
    await act(async () => {
      ok = await host.hook.result.current.reloadFolder("inbox", "unread");
    });
    expect(ok).toBe(true);
    expect(calls).toEqual([{ accountId: "acc1", folderId: "inbox", offset: 0, limit: 100, unread: true }]);
    expect(host.current()).toHaveLength(100);
    expect(host.current().every((m) => !m.flags.seen)).toBe(true);
    expect(host.hook.result.current.filter).toBe("unread");
    expect(host.hook.result.current.window).toEqual({ offset: 0, loaded: 100, total: 600 });
  });

  it("drops a stale load when another folder is selected meanwhile", async () => {
    const gates: (() => void)[] = [];
    folderBridge(envelopes(5), () => new Promise<void>((ok) => gates.push(ok)));
    const host = useHost();
    let first!: Promise<void>;
    let second!: Promise<void>;
    act(() => {
      first = host.hook.result.current.selectFolder("inbox");
    });
    act(() => {
      second = host.hook.result.current.selectFolder("sent");
    });
    await act(async () => {
      gates[1]();
      await second;
    });
    expect(host.setMessages).toHaveBeenCalledTimes(1);
    await act(async () => {
      gates[0]();
      await first;
    });
    expect(host.setMessages).toHaveBeenCalledTimes(1);
    expect(host.setSelectedFolder).toHaveBeenLastCalledWith("sent");
    expect(host.onNavigate).toHaveBeenCalledTimes(2);
  });

  it("a reload of a folder the user has left keeps the shown folder's load", async () => {
    const gates: (() => void)[] = [];
    const { calls } = folderBridge(envelopes(5), () => new Promise<void>((ok) => gates.push(ok)));
    const host = useHost();
    let shown!: Promise<void>;
    act(() => {
      shown = host.hook.result.current.selectFolder("inbox");
    });
    // A bulk action started in Sent ends now and asks for Sent to be read again.
    let reload!: Promise<boolean>;
    act(() => {
      reload = host.hook.result.current.reloadFolder("sent");
    });
    await act(async () => {
      await Promise.resolve();
      gates.forEach((open) => open());
      await Promise.all([shown, reload]);
    });
    expect(await reload).toBe(true);
    expect(calls.map((c) => c.folderId)).toEqual(["inbox"]);
    expect(host.setMessages).toHaveBeenCalledTimes(1);
    expect(host.current()).toHaveLength(5);
  });

  it.each([
    [30, 100],
    [100, 100],
    [250, 250],
    [800, 500],
  ])("an arrival refresh with %d loaded asks for %d", async (loaded, limit) => {
    const { calls } = folderBridge(envelopes(1000));
    const host = useHost();
    act(() => host.setMessages(envelopes(loaded)));
    host.hook.rerender();
    await act(async () => host.hook.result.current.refreshArrivals("inbox"));
    expect(calls.at(-1)).toMatchObject({ offset: 0, limit });
  });

  it("a user's load makes a pending arrival refresh stale", async () => {
    const gate = deferred<void>();
    let hold = true;
    folderBridge(envelopes(10), () => (hold ? gate.promise : Promise.resolve()));
    const host = useHost();
    let refresh!: Promise<void>;
    act(() => {
      refresh = host.hook.result.current.refreshArrivals("inbox");
    });
    hold = false;
    await act(async () => host.hook.result.current.loadMessages("acc1", "inbox"));
    expect(host.setMessages).toHaveBeenCalledTimes(1);
    await act(async () => {
      gate.resolve();
      await refresh;
    });
    expect(host.setMessages).toHaveBeenCalledTimes(1);
  });

  it("jump to unread sets the focus target and never marks anything", async () => {
    const { bridge } = folderBridge(envelopes(300, (n) => ({ flags: { seen: n !== 250, flagged: false, deleted: false } })));
    const host = useHost();
    await act(async () => host.hook.result.current.jumpToUnread("inbox"));
    expect(host.hook.result.current.focusTarget?.id).toBe("acc1:inbox:250");
    expect(vi.mocked(bridge.invoke).mock.calls.map((c) => c[0])).toEqual(["mail_unread_page"]);
  });
});

describe("MessageRows", () => {
  // Building 100,000 envelopes takes a while on a loaded machine.
  it("mounts only a window of a 100,000-message list and labels positions", { timeout: 30_000 }, () => {
    const messages = envelopes(100_000);
    render(<MessageRows messages={messages} density="comfortable" onSelect={() => {}} />, { wrapper });
    const options = screen.getAllByRole("option");
    expect(options.length).toBeLessThan(60);
    expect(options[0]).toHaveAttribute("aria-setsize", "100000");
    expect(options[0]).toHaveAttribute("aria-posinset", "1");
    expect(options[0]).toHaveAttribute("data-row-height", "72");
  });

  it("names rows and keeps the checkbox click off the row", () => {
    const onSelect = vi.fn();
    const onCheck = vi.fn();
    const message = envelope(1, {
      subject: "",
      hasAttachments: true,
      date: null,
      flags: { seen: false, flagged: true, deleted: false },
    });
    render(<MessageRows messages={[message]} density="compact" onSelect={onSelect} onCheck={onCheck} checkedIds={new Set()} />, {
      wrapper,
    });
    const row = screen.getByRole("option");
    expect(row).toHaveAttribute("aria-label", "Unread Star Sender 1   has attachments");
    fireEvent.click(screen.getByRole("checkbox", { name: "Select message: (no subject)" }));
    expect(onCheck).toHaveBeenCalledWith(message.id);
    expect(onSelect).not.toHaveBeenCalled();
    fireEvent.click(row);
    expect(onSelect).toHaveBeenCalledWith(message.id);
  });
});

// The props a MessageList needs, with inert callbacks.
function listProps(extra: Partial<MessageListProps> = {}): MessageListProps {
  return {
    folder: folder(),
    messages: [envelope(1)],
    onMessagesChange: () => {},
    onAccountChanged: async () => {},
    onReload: async () => true,
    density: "comfortable",
    onSelect: () => {},
    ...extra,
  };
}

describe("MessageList bulk actions", () => {
  afterEach(() => vi.useRealTimers());

  function setup(answer: (ids: string[], call: number) => number) {
    const calls: string[][] = [];
    installFakeBridge(async (name, args) => {
      const a = args as { messageIds: string[] };
      if (name === "mail_mark") {
        calls.push(a.messageIds);
        return { ok: true, data: answer(a.messageIds, calls.length) };
      }
      return { ok: true, data: [] };
    });
    let messages = envelopes(2500);
    const onMessagesChange = vi.fn((update: (m: MessageEnvelope[]) => MessageEnvelope[]) => {
      messages = update(messages);
    });
    const onReload = vi.fn(async () => true);
    const onAccountChanged = vi.fn(async () => {});
    render(<MessageList {...listProps({ messages, onMessagesChange, onAccountChanged, onReload })} />, { wrapper });
    return { calls, onReload, onAccountChanged, messages: () => messages };
  }

  it("marks 2,500 selected messages in chunks of 1,000, 1,000 and 500", { timeout: 30_000 }, async () => {
    const { calls, messages, onAccountChanged } = setup((ids) => ids.length);
    fireEvent.click(screen.getByRole("checkbox", { name: "Select listed" }));
    expect(screen.getByRole("toolbar", { name: "Bulk actions" })).toHaveTextContent("2500 selected");
    await act(async () => fireEvent.click(within(screen.getByRole("toolbar", { name: "Bulk actions" })).getByRole("button", { name: "Mark as read" })));
    expect(calls.map((c) => c.length)).toEqual([1000, 1000, 500]);
    expect(messages().every((m) => m.flags.seen)).toBe(true);
    expect(screen.getByText("Updated 2500 messages")).toBeInTheDocument();
    expect(onAccountChanged).toHaveBeenCalledWith("acc1");
  });

  it("one message marked is counted in the singular", { timeout: 30_000 }, async () => {
    const { calls } = setup((ids) => ids.length);
    fireEvent.click(screen.getAllByRole("checkbox", { name: /^Select message: / })[0]);
    await act(async () => fireEvent.click(within(screen.getByRole("toolbar", { name: "Bulk actions" })).getByRole("button", { name: "Mark as read" })));
    expect(calls.map((c) => c.length)).toEqual([1]);
    expect(screen.getByText("Updated 1 message")).toBeInTheDocument();
  });

  it("stops at a count that does not match, keeps the confirmed chunk and reloads", { timeout: 30_000 }, async () => {
    const { calls, messages, onReload } = setup((ids, call) => (call === 2 ? 999 : ids.length));
    fireEvent.click(screen.getByRole("checkbox", { name: "Select listed" }));
    await act(async () => fireEvent.click(within(screen.getByRole("toolbar", { name: "Bulk actions" })).getByRole("button", { name: "Mark as read" })));
    expect(calls.map((c) => c.length)).toEqual([1000, 1000]);
    expect(messages().filter((m) => m.flags.seen)).toHaveLength(1000);
    expect(
      screen.getByText("The action did not fully complete. Check the list and retry: Some messages have changed. Refresh the list and retry"),
    ).toBeInTheDocument();
    expect(onReload).toHaveBeenCalledTimes(1);
    // The unconfirmed ids stay selected.
    expect(screen.getByRole("toolbar", { name: "Bulk actions" })).toHaveTextContent("1500 selected");
  });

  it("a second click while an action runs does nothing", async () => {
    const gate = deferred<void>();
    const calls: string[][] = [];
    installFakeBridge(async (name, args) => {
      if (name === "mail_mark") {
        calls.push((args as { messageIds: string[] }).messageIds);
        await gate.promise;
        return { ok: true, data: 1 };
      }
      return { ok: true, data: [] };
    });
    render(<MessageList {...listProps()} />, { wrapper });
    fireEvent.click(screen.getByRole("button", { name: "Star" }));
    fireEvent.click(screen.getByRole("button", { name: "Star" }));
    await act(async () => gate.resolve());
    expect(calls).toHaveLength(1);
  });

  it("mark folder read walks the folder in pages of 500 and is disabled at 0 unread", async () => {
    const all = envelopes(1100, (n) => ({ flags: { seen: n % 3 === 0, flagged: false, deleted: false } }));
    const pages: number[] = [];
    const marked: string[][] = [];
    installFakeBridge(async (name, args) => {
      const a = args as { offset: number; limit: number; messageIds: string[] };
      if (name === "mail_list") {
        pages.push(a.offset);
        return { ok: true, data: all.slice(a.offset, a.offset + a.limit) };
      }
      marked.push(a.messageIds);
      return { ok: true, data: a.messageIds.length };
    });
    const props = listProps({ messages: all.slice(0, 100) });
    const { rerender } = render(<MessageList {...props} folder={folder({ unreadCount: 0 })} />, { wrapper });
    expect(screen.getByRole("button", { name: "Mark all read" })).toBeDisabled();
    rerender(<MessageList {...props} folder={folder({ unreadCount: 5 })} />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Mark all read" })));
    expect(pages).toEqual([0, 500, 1000]);
    expect(marked.flat()).toHaveLength(all.filter((m) => !m.flags.seen).length);
  });

  it("delete asks first and moves to trash", async () => {
    const moves: unknown[] = [];
    installFakeBridge(async (name, args) => {
      moves.push([name, args]);
      return { ok: true, data: 1 };
    });
    const onReload = vi.fn(async () => true);
    render(<MessageList {...listProps({ onReload })} />, { wrapper });
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    const dialog = screen.getByRole("dialog", { name: "Delete messages" });
    expect(dialog).toHaveTextContent("Delete the 1 selected message?");
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Delete" })));
    expect(moves).toEqual([["mail_move", { messageIds: ["acc1:inbox:1"], destination: "trash" }]]);
    expect(onReload).toHaveBeenCalledTimes(1);
  });

  it("shows the unread empty state and the show-all button", () => {
    const onToggleUnread = vi.fn();
    render(
      <MessageList
        {...listProps({
          messages: [envelope(1, { flags: { seen: true, flagged: false, deleted: false } })],
          filter: "unread",
          onToggleUnread,
        })}
      />,
      { wrapper },
    );
    expect(screen.getByText("No unread messages")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Show all messages" }));
    expect(onToggleUnread).toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "Unread only" })).toHaveAttribute("aria-pressed", "true");
  });
});
