// What the rows draw again. While the list scrolls, a row element takes the
// next message that comes into view and draws again; its icons must not be
// built again with it. A list drawn again with the same messages (a page of
// its window arrived, new handlers from the host) draws no row again. On a
// long scroll that garbage made most of the page's memory growth.
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { envelopes } from "../test/mailFixtures";

// The files share their modules (no isolation): the list and the locale it
// reads are loaded again here, so that they see the counting mocks below.
let MessageRows: typeof import("./MessageRows").MessageRows;
let wrapper: typeof import("../test/english").wrapper;
beforeAll(async () => {
  vi.resetModules();
  ({ MessageRows } = await import("./MessageRows"));
  ({ wrapper } = await import("../test/english"));
});

const iconRenders = vi.hoisted(() => ({ count: 0 }));
// Whether the window's start has ended, as the rows read it.
const start = vi.hoisted(() => ({ ended: true, end: () => {} }));

vi.mock("../app/useStartupEnded", async () => {
  const { useState } = await import("react");
  return {
    useStartupEnded: () => {
      const [ended, setEnded] = useState(start.ended);
      start.end = () => setEnded(true);
      return ended;
    },
  };
});
// A row formats its time once per draw.
const rowDraws = vi.hoisted(() => ({ count: 0 }));

vi.mock("./dates", async (importOriginal) => {
  const dates = await importOriginal<typeof import("./dates")>();
  return {
    ...dates,
    rowTimeText: (...args: Parameters<typeof dates.rowTimeText>) => {
      rowDraws.count++;
      return dates.rowTimeText(...args);
    },
  };
});

vi.mock("../components/icons", async (importOriginal) => {
  const icons = await importOriginal<Record<string, unknown>>();
  const counted: Record<string, unknown> = {};
  for (const [name, value] of Object.entries(icons)) {
    if (typeof value !== "function") {
      counted[name] = value;
      continue;
    }
    const Icon = value as (props: object) => unknown;
    counted[name] = (props: object) => {
      iconRenders.count++;
      return Icon(props);
    };
  }
  return counted;
});

describe("row icons while scrolling", () => {
  it.each([
    // mark read, star, delete
    ["unread rows", { seen: false, flagged: false, deleted: false }, 3],
    // star mark, attachment mark, mark unread, star, delete
    ["read, starred rows with attachments", { seen: true, flagged: true, deleted: false }, 5],
  ])("a row element that takes another message draws none of its icons again (%s)", (_name, flags, perRow) => {
    const messages = envelopes(1000, () => ({ flags, hasAttachments: flags.flagged }));
    const noop = () => {};
    render(
      <MessageRows
        messages={messages}
        density="comfortable"
        onSelect={noop}
        onToggleRead={noop}
        onStar={noop}
        onDelete={noop}
      />,
      { wrapper },
    );
    const before = new Set(screen.getAllByRole("option"));
    iconRenders.count = 0;
    const list = screen.getByRole("listbox");
    act(() => {
      list.scrollTop = 300 * 72;
      fireEvent.scroll(list);
    });
    const after = screen.getAllByRole("option");
    const kept = after.filter((row) => before.has(row)).length;
    expect(after[0].getAttribute("aria-posinset")).not.toBe("1");
    expect(kept).toBeGreaterThan(0);
    // Only row elements made new by the scroll draw icons.
    expect(iconRenders.count).toBe((after.length - kept) * perRow);
  });
});

describe("rows when the list draws again", () => {
  it("new handlers from the host draw no row again, and a row calls the newest ones", () => {
    const messages = envelopes(1000);
    const calls: string[] = [];
    let redraw = () => {};
    function Host() {
      const [round, setRound] = useState(0);
      redraw = () => setRound((r) => r + 1);
      return (
        <MessageRows
          messages={messages}
          density="comfortable"
          onSelect={(id) => calls.push(`select ${round} ${id}`)}
          onToggleRead={(id) => calls.push(`read ${round} ${id}`)}
          onStar={(id) => calls.push(`star ${round} ${id}`)}
          onDelete={(id) => calls.push(`delete ${round} ${id}`)}
        />
      );
    }
    render(<Host />, { wrapper });
    expect(rowDraws.count).toBeGreaterThan(0);
    rowDraws.count = 0;
    act(() => redraw());
    expect(rowDraws.count).toBe(0);
    const first = screen.getAllByRole("option")[0];
    fireEvent.click(first);
    for (const name of ["Mark as read", "Star", "Delete"]) {
      fireEvent.click(within(first).getByRole("button", { name }));
    }
    const id = messages[0].id;
    expect(calls).toEqual([`select 1 ${id}`, `read 1 ${id}`, `star 1 ${id}`, `delete 1 ${id}`]);
  });
});

describe("rows drawn while the window starts", () => {
  it("have their quick actions, which only a hovered or focused row shows, once the start has ended", () => {
    const messages = envelopes(50);
    const noop = () => {};
    start.ended = false;
    try {
      render(<MessageRows messages={messages} density="comfortable" onSelect={noop} onToggleRead={noop} onStar={noop} onDelete={noop} />, {
        wrapper,
      });
    } finally {
      start.ended = true;
    }
    const rows = screen.getAllByRole("option");
    expect(rows.length).toBeGreaterThan(10);
    expect(screen.queryAllByRole("button")).toEqual([]);
    expect(rows[0].textContent).toContain(messages[0].subject);
    act(() => start.end());
    for (const row of screen.getAllByRole("option")) {
      expect(within(row).getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual(["Mark as read", "Star", "Delete"]);
    }
  });
});
