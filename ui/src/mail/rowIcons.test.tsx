// While the list scrolls, a row element takes the next message that comes
// into view and draws again; its icons must not be built again with it (on a
// long scroll that garbage made most of the page's memory growth).
import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { wrapper } from "../test/english";
import { envelopes } from "../test/mailFixtures";
import { MessageRows } from "./MessageRows";

const iconRenders = vi.hoisted(() => ({ count: 0 }));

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
