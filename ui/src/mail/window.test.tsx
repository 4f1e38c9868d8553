// The windowed unread view: which pages it asks for as the list scrolls, how
// their rows are placed and dropped, and the list, rows and keys on top.
import { act, fireEvent, render, renderHook, screen, within } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { handleListKey, type ListShortcutOptions } from "../shortcuts/useListShortcuts";
import { enT, wrapper } from "../test/english";
import { installFakeBridge } from "../test/fakeBridge";
import { envelope, envelopes, folder } from "../test/mailFixtures";
import { MessageList } from "./MessageList";
import { assignSlots, geometryHeight, layoutRows, MessageRows, viewIndexAt, viewTop, HEADING_HEIGHT, type Geometry } from "./MessageRows";
import {
  nextRequest,
  placePage,
  shownRange,
  WINDOW_MAX_ROWS,
  type ListRange,
  type ListWindow,
  type RangeRequest,
} from "./messageWindow";
import type { FolderInfo, MessageEnvelope } from "./types";
import { useFolderMessages } from "./useFolderMessages";

const unreadOf = (messages: MessageEnvelope[]) => messages.filter((m) => !m.flags.seen && !m.flags.deleted);
const read = { seen: true, flagged: false, deleted: false };

describe("the next page request", () => {
  const range = (offset: number, total: number): ListRange => ({ offset, total });
  it.each<[string, ListRange, number, number, number, RangeRequest | null]>([
    ["rows on screen are loaded", range(0, 1000), 0, 20, 100, null],
    ["the bottom comes near the window's end", range(0, 1000), 40, 60, 100, { offset: 100, limit: 100, place: "append" }],
    ["the top comes near the window's start", range(300, 1000), 320, 340, 100, { offset: 200, limit: 100, place: "prepend" }],
    ["a prepend stops at the view's top", range(40, 1000), 60, 80, 100, { offset: 0, limit: 40, place: "prepend" }],
    ["a jump far below reads a window there", range(0, 100_000), 50_000, 50_020, 100, { offset: 49_950, limit: 121, place: "replace" }],
    ["an empty window reads where the rows are", range(0, 1000), 0, 20, 0, { offset: 0, limit: 100, place: "replace" }],
    ["the end of the view needs nothing more", range(900, 1000), 950, 999, 100, null],
    ["an empty view needs nothing", range(0, 0), 0, 0, 0, null],
  ])("%s", (_name, shown, first, last, listed, expected) => {
    expect(nextRequest(shown, first, last, listed)).toEqual(expected);
  });
});

describe("placing a page", () => {
  const view = envelopes(2000);
  const windowOf = (offset: number, count: number, total = 2000) => ({
    messages: view.slice(offset, offset + count),
    window: { offset, loaded: count, total },
  });
  const ids = (list: MessageEnvelope[]) => [list[0]?.uid, list.at(-1)?.uid, list.length];

  it("appends below and drops the rows farthest up past the window's bound", () => {
    const current = windowOf(0, WINDOW_MAX_ROWS);
    const ask: RangeRequest = { offset: 500, limit: 100, place: "append" };
    const placed = placePage(current, current.messages, ask, view.slice(500, 600))!;
    expect(placed.window).toEqual({ offset: 100, loaded: WINDOW_MAX_ROWS, total: 2000 });
    expect(ids(placed.messages)).toEqual([1900, 1401, 500]);
  });

  it("prepends above, dropping the rows at the bottom, and skips ids it holds", () => {
    const current = windowOf(200, WINDOW_MAX_ROWS);
    const ask: RangeRequest = { offset: 100, limit: 100, place: "prepend" };
    const page = view.slice(100, 201); // one row overlaps
    const placed = placePage(current, current.messages, ask, page)!;
    expect(placed.window.offset).toBe(100);
    expect(ids(placed.messages)).toEqual([1900, 1401, 500]);
  });

  it("rows filtered out since the window was built leave the view's total", () => {
    const current = windowOf(0, 100);
    current.messages = current.messages.map((m, i) => (i < 10 ? { ...m, flags: read } : m));
    const listed = unreadOf(current.messages);
    const placed = placePage(current, listed, { offset: 90, limit: 100, place: "append" }, view.slice(100, 200))!;
    expect(placed.window).toEqual({ offset: 0, loaded: 190, total: 1990 });
    expect(placed.messages[0].uid).toBe(1990);
  });

  it("a short page ends the view where it stops", () => {
    const current = windowOf(0, 100, 5000);
    const placed = placePage(current, current.messages, { offset: 100, limit: 100, place: "append" }, view.slice(100, 130))!;
    expect(placed.window.total).toBe(130);
  });

  it("a page that no longer borders the window is dropped", () => {
    const current = windowOf(300, 100);
    expect(placePage(current, current.messages, { offset: 500, limit: 100, place: "append" }, view.slice(500, 600))).toBeNull();
    expect(placePage(current, current.messages, { offset: 100, limit: 100, place: "prepend" }, view.slice(100, 200))).toBeNull();
  });
});

describe("geometry of a window among the view's rows", () => {
  const now = Date.parse("2026-03-10T15:30:00+08:00");
  // Two days in the window: a heading before each.
  // Noon and late morning in UTC: two different days in any zone the tests run in.
  const messages = [
    envelope(3, { date: "2026-03-10T12:00:00Z" }),
    envelope(2, { date: "2026-03-08T12:00:00Z" }),
    envelope(1, { date: "2026-03-08T11:00:00Z" }),
  ];
  const g: Geometry = { layout: layoutRows(messages, 72, "en-US", enT, now), offset: 10, count: 3, total: 20, rowHeight: 72 };

  it.each([
    [0, 0],
    [9, 9 * 72],
    [10, 10 * 72 + HEADING_HEIGHT],
    [11, 10 * 72 + 72 + 2 * HEADING_HEIGHT],
    [12, 10 * 72 + 2 * 72 + 2 * HEADING_HEIGHT],
    [13, 10 * 72 + 3 * 72 + 2 * HEADING_HEIGHT],
    [19, 16 * 72 + 3 * 72 + 2 * HEADING_HEIGHT],
  ])("row %d starts at %d px and is found there", (index, top) => {
    expect(viewTop(g, index)).toBe(top);
    expect(viewIndexAt(g, top)).toBe(index);
    expect(viewIndexAt(g, top + 71)).toBe(index);
  });

  it("a heading counts as the row under it; the ends clamp", () => {
    expect(viewIndexAt(g, 10 * 72)).toBe(10);
    expect(viewIndexAt(g, -50)).toBe(0);
    expect(viewIndexAt(g, 1e9)).toBe(19);
    expect(geometryHeight(g)).toBe(20 * 72 + 2 * HEADING_HEIGHT);
  });
});

describe("row slots", () => {
  it.each<[string, Record<string, number>, string[], Record<string, number>]>([
    ["rows that stay keep their slots", { a: 0, b: 1, c: 2 }, ["b", "c"], { b: 1, c: 2 }],
    ["a row coming in takes the slot a leaving one freed", { a: 0, b: 1, c: 2 }, ["b", "c", "d"], { b: 1, c: 2, d: 0 }],
    ["new rows fill the lowest free slots", { b: 1 }, ["a", "b", "c"], { a: 0, b: 1, c: 2 }],
    ["a fresh list numbers from 0", {}, ["x", "y"], { x: 0, y: 1 }],
  ])("%s", (_name, before, ids, after) => {
    expect(Object.fromEntries(assignSlots(new Map(Object.entries(before)), ids))).toEqual(after);
  });

  it("scrolling by a screen reuses the elements of the rows that left", () => {
    const messages = envelopes(1000);
    render(<MessageRows messages={messages} density="comfortable" onSelect={() => {}} />, { wrapper });
    const before = new Set(screen.getAllByRole("option"));
    const list = screen.getByRole("listbox");
    act(() => {
      list.scrollTop = 300 * 72;
      fireEvent.scroll(list);
    });
    const after = screen.getAllByRole("option");
    expect(after[0].getAttribute("aria-posinset")).not.toBe("1");
    expect(after.filter((row) => before.has(row)).length).toBe(Math.min(before.size, after.length));
  });
});

describe("rows of a window", () => {
  it("numbers rows by their place in the view, draws the rows around as empty and reports what is on screen", () => {
    const onRangeChange = vi.fn();
    const messages = envelopes(100_000).slice(5000, 5100);
    const { container } = render(
      <MessageRows
        messages={messages}
        density="comfortable"
        onSelect={() => {}}
        range={{ offset: 5000, total: 100_000 }}
        onRangeChange={onRangeChange}
      />,
      { wrapper },
    );
    // Scrolled to the top: every row drawn is outside the window.
    expect(screen.queryAllByRole("option")).toHaveLength(0);
    const empty = container.querySelectorAll('[aria-hidden="true"][role="presentation"]');
    expect(empty.length).toBeGreaterThan(0);
    expect(onRangeChange).toHaveBeenLastCalledWith(0, expect.any(Number));
    const list = screen.getByRole("listbox");
    act(() => {
      list.scrollTop = viewTop(
        { layout: layoutRows(messages, 72, "en-US", enT, Date.now()), offset: 5000, count: 100, total: 100_000, rowHeight: 72 },
        5010,
      );
      fireEvent.scroll(list);
    });
    const options = screen.getAllByRole("option");
    expect(options[0]).toHaveAttribute("aria-setsize", "100000");
    expect(Number(options[0].getAttribute("aria-posinset"))).toBeGreaterThan(5000);
    expect(onRangeChange.mock.calls.at(-1)![0]).toBeGreaterThan(4990);
  });
});

// The unread view of a folder held by a host that re-renders like the app.
function windowHost(all: MessageEnvelope[], unreadCount: number) {
  const calls: { offset: number; limit: number; unread?: boolean }[] = [];
  installFakeBridge(async (name, args) => {
    if (name !== "mail_list") return { ok: false, error: { code: "INTERNAL", message: name } };
    const a = args as { offset: number; limit: number; unread?: boolean };
    calls.push({ offset: a.offset, limit: a.limit, unread: a.unread });
    const shown = a.unread ? unreadOf(all) : all;
    return { ok: true, data: shown.slice(a.offset, a.offset + a.limit) };
  });
  const hook = renderHook(
    ({ folders }: { folders: FolderInfo[] }) => {
      const [messages, setMessages] = useState<MessageEnvelope[]>([]);
      const loader = useFolderMessages({ folders, messages, setMessages, setSelectedFolder: () => {}, onNavigate: () => {} });
      return { messages, setMessages, loader };
    },
    { wrapper, initialProps: { folders: [folder({ unreadCount })] } },
  );
  const settle = async () => {
    for (let i = 0; i < 10; i++) await act(async () => await new Promise((ok) => setTimeout(ok, 0)));
  };
  const scrollTo = async (first: number, last: number) => {
    act(() => hook.result.current.loader.requestRange(first, last));
    await settle();
  };
  return { hook, calls, settle, scrollTo };
}

describe("the unread view holds a bounded window", () => {
  it("reads pages as the list scrolls down, drops far ones and reads them again on the way back", async () => {
    const host = windowHost(envelopes(3000), 3000);
    await act(async () => {
      await host.hook.result.current.loader.reloadFolder("inbox", "unread");
    });
    expect(host.calls).toEqual([{ offset: 0, limit: 100, unread: true }]);
    for (let first = 0; first <= 1000; first += 25) await host.scrollTo(first, first + 20);
    const { window, messages } = host.hook.result.current.loader.window
      ? { window: host.hook.result.current.loader.window, messages: host.hook.result.current.messages }
      : { window: null, messages: [] };
    expect(window!.total).toBe(3000);
    expect(messages.length).toBeLessThanOrEqual(WINDOW_MAX_ROWS);
    expect(window!.offset).toBeGreaterThan(0);
    // The window covers the rows on screen, and in view order.
    const first = messages[1000 - window!.offset];
    expect(first.uid).toBe(3000 - 1000);
    expect(host.calls.filter((c) => c.offset === 0)).toHaveLength(1);
    host.calls.length = 0;
    await host.scrollTo(0, 20);
    // Scrolled back to the top: a fresh window, the first rows read again.
    expect(host.calls.some((c) => c.offset === 0)).toBe(true);
    expect(host.hook.result.current.loader.window!.offset).toBe(0);
    expect(host.hook.result.current.messages[0].uid).toBe(3000);
    expect(host.calls.every((c) => c.unread === true && c.limit <= 500)).toBe(true);
  });

  it("a jump to the end reads the last page, and a short page ends the view", async () => {
    const host = windowHost(envelopes(1234), 1300);
    await act(async () => {
      await host.hook.result.current.loader.reloadFolder("inbox", "unread");
    });
    await host.scrollTo(1280, 1299);
    const { window } = host.hook.result.current.loader;
    expect(window!.total).toBe(1234);
    expect(host.hook.result.current.messages.at(-1)!.uid).toBe(1);
  });

  it("folder counts the window cannot explain read it again where it is; its own reads do not", async () => {
    const all = envelopes(1000);
    const host = windowHost(all, 1000);
    await act(async () => {
      await host.hook.result.current.loader.reloadFolder("inbox", "unread");
    });
    await host.scrollTo(400, 420);
    const offset = host.hook.result.current.loader.window!.offset;
    host.calls.length = 0;
    // A message of the window is read here: the count follows, nothing is read again.
    const opened = host.hook.result.current.messages[5].id;
    all[all.findIndex((m) => m.id === opened)] = { ...all.find((m) => m.id === opened)!, flags: read };
    act(() => host.hook.result.current.setMessages((list) => list.map((m) => (m.id === opened ? { ...m, flags: read } : m))));
    host.hook.rerender({ folders: [folder({ unreadCount: 999 })] });
    await host.settle();
    expect(host.calls).toEqual([]);
    // Marks made elsewhere: 200 fewer unread than the window accounts for.
    for (let i = 0; i < 200; i++) all[i] = { ...all[i], flags: read };
    host.hook.rerender({ folders: [folder({ unreadCount: 799 })] });
    await host.settle();
    expect(host.calls[0]).toMatchObject({ offset, unread: true });
    expect(host.hook.result.current.loader.window!.total).toBe(799);
  });

  it("collects every id of the view for select all, and the row at any place for the keys", async () => {
    const host = windowHost(envelopes(1200, (n) => ({ flags: { seen: n % 4 === 0, flagged: false, deleted: false } })), 900);
    await act(async () => {
      await host.hook.result.current.loader.reloadFolder("inbox", "unread");
    });
    let ids: string[] | null = null;
    await act(async () => {
      ids = await host.hook.result.current.loader.collectIds();
    });
    expect(ids).toHaveLength(900);
    expect(new Set(ids).size).toBe(900);
    let id: string | null = null;
    await act(async () => {
      id = await host.hook.result.current.loader.messageAt(700);
    });
    expect(id).toBe(unreadOf(envelopes(1200, (n) => ({ flags: { seen: n % 4 === 0, flagged: false, deleted: false } })))[700].id);
    expect(host.hook.result.current.loader.window!.offset).toBeLessThanOrEqual(700);
  });
});

describe("select all and bulk marks in a windowed list", () => {
  it("select all takes every row of the view, the window's and the rest, and marks them all", { timeout: 30_000 }, async () => {
    const marked: string[][] = [];
    installFakeBridge(async (name, args) => {
      const a = args as { messageIds: string[] };
      if (name === "mail_mark") {
        marked.push(a.messageIds);
        return { ok: true, data: a.messageIds.length };
      }
      return { ok: true, data: [] };
    });
    const all = envelopes(2500);
    const windowRows = all.slice(1000, 1100);
    const range = shownRange({ offset: 1000, loaded: 100, total: 2500 } satisfies ListWindow, 100);
    const collectIds = vi.fn(async () => all.map((m) => m.id));
    render(
      <MessageList
        folder={folder({ unreadCount: 2500 })}
        messages={windowRows}
        onMessagesChange={() => {}}
        onAccountChanged={async () => {}}
        onReload={async () => true}
        filter="unread"
        density="comfortable"
        onSelect={() => {}}
        range={range}
        collectIds={collectIds}
      />,
      { wrapper },
    );
    const selectAll = screen.getByRole("checkbox", { name: "Select listed" });
    expect(selectAll.closest("label")).toHaveAttribute("title", "Select only the 2500 currently loaded messages");
    await act(async () => fireEvent.click(selectAll));
    expect(collectIds).toHaveBeenCalledTimes(1);
    const bar = screen.getByRole("toolbar", { name: "Bulk actions" });
    expect(bar).toHaveTextContent("2500 selected");
    expect(selectAll).toBeChecked();
    await act(async () => fireEvent.click(within(bar).getByRole("button", { name: "Mark as read" })));
    expect(marked.map((c) => c.length)).toEqual([1000, 1000, 500]);
    expect(new Set(marked.flat())).toEqual(new Set(all.map((m) => m.id)));
  });
});

describe("keys in a windowed list", () => {
  const base = (extra: Partial<ListShortcutOptions>): ListShortcutOptions => ({
    enabled: true,
    ids: ["w0", "w1", "w2"],
    range: { offset: 300, total: 1000 },
    select: vi.fn(),
    selectAt: vi.fn(),
    star: () => {},
    remove: () => {},
    reply: () => {},
    replyAll: () => {},
    forward: () => {},
    help: () => {},
    ...extra,
  });
  const press = (key: string, options: ListShortcutOptions) =>
    handleListKey(new KeyboardEvent("keydown", { key, cancelable: true }), options);

  it.each<[string, string | null, string, number | null]>([
    ["j inside the window", "w0", "w1", null],
    ["j past the window's last row", "w2", "", 303],
    ["k past the window's first row", "w0", "", 299],
    ["j with no row selected goes to the view's first row", null, "", 0],
  ])("%s", (_name, selectedId, selected, at) => {
    const options = base({ selectedId });
    press(selectedId === "w0" && at === 299 ? "k" : "j", options);
    if (selected) expect(options.select).toHaveBeenCalledWith(selected);
    else expect(options.select).not.toHaveBeenCalled();
    if (at !== null) expect(options.selectAt).toHaveBeenCalledWith(at);
    else expect(options.selectAt).not.toHaveBeenCalled();
  });
});
