import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { wrapper } from "../test/english";
import { installFakeBridge } from "../test/fakeBridge";
import { ScheduleHint, scheduleTimeText, type ScheduleEvent } from "./ScheduleHint";

/** Seconds of a local date and time (month from 0). */
const at = (year: number, month: number, day: number, hour = 0, minute = 0) => new Date(year, month, day, hour, minute).getTime() / 1000;

describe("scheduleTimeText", () => {
  it.each([
    ["an all-day event", { startAt: at(2025, 2, 5), allDay: true }, "2025-03-05"],
    ["a timed event", { startAt: at(2025, 10, 12, 9, 5), allDay: false }, "11-12 09:05"],
    ["a timed event at midnight", { startAt: at(2026, 0, 1, 0, 0), allDay: false }, "01-01 00:00"],
  ])("%s", (_, event, text) => {
    expect(scheduleTimeText(event)).toBe(text);
  });
});

const event = (id: string, extra: Partial<ScheduleEvent> = {}): ScheduleEvent => ({
  id,
  title: `Event ${id}`,
  startAt: at(2025, 10, 12, 9, 5),
  allDay: false,
  approximate: false,
  confirmed: false,
  location: "",
  ...extra,
});

function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe("ScheduleHint", () => {
  it("lists the events; a reminder confirms one, and a confirmed one opens its details", async () => {
    const confirms: unknown[] = [];
    installFakeBridge(async (name, args) => {
      if (name === "ai_schedule_hint") return { ok: true, data: [event("e1", { title: "", approximate: true, location: "Room 4" }), event("e2", { confirmed: true })] };
      if (name === "ai_event_confirm") {
        confirms.push(args);
        return { ok: true, data: null };
      }
      return { ok: true, data: null };
    });
    render(<ScheduleHint messageId="m1" />, { wrapper });
    const row = await screen.findByTestId("schedule-hint-e1");
    expect(row).toHaveTextContent("Schedule detected · 11-12 09:05 (untitled event)");
    expect(within(row).getByTitle(/names a timezone/)).toHaveTextContent("Local time");
    fireEvent.click(screen.getByTestId("schedule-confirm-e1"));
    await screen.findByTestId("schedule-open-e1");
    expect(confirms).toEqual([{ id: "e1", confirmed: true }]);

    fireEvent.click(screen.getByTestId("schedule-open-e1"));
    const dialog = screen.getByRole("dialog");
    expect(dialog).toHaveTextContent("(untitled event)");
    expect(dialog).toHaveTextContent("11-12 09:05");
    expect(dialog).toHaveTextContent("Room 4");
    expect(dialog).toHaveTextContent(/converts using your machine's timezone/);
  });

  it("shows nothing for a failure, and drops an answer for an earlier message", async () => {
    const slow = deferred();
    installFakeBridge(async (_name, args) => {
      const id = (args as { messageId?: string }).messageId;
      if (id === "slow") return slow.promise;
      if (id === "bad") return { ok: false, error: { code: "INTERNAL", message: "x" } };
      return { ok: true, data: [event("e9")] };
    });
    const { rerender } = render(<ScheduleHint messageId="slow" />, { wrapper });
    rerender(<ScheduleHint messageId="bad" />);
    await act(async () => slow.resolve({ ok: true, data: [event("late")] }));
    expect(screen.queryByTestId("schedule-hint")).toBeNull();
    rerender(<ScheduleHint messageId="good" />);
    expect(await screen.findByTestId("schedule-hint-e9")).toBeInTheDocument();
  });

  it("a failed confirmation changes nothing", async () => {
    installFakeBridge(async (name) =>
      name === "ai_schedule_hint" ? { ok: true, data: [event("e1")] } : { ok: false, error: { code: "INTERNAL", message: "x" } },
    );
    render(<ScheduleHint messageId="m1" />, { wrapper });
    fireEvent.click(await screen.findByTestId("schedule-confirm-e1"));
    await act(async () => {});
    expect(screen.getByTestId("schedule-confirm-e1")).toBeInTheDocument();
    expect(screen.queryByTestId("schedule-open-e1")).toBeNull();
  });
});
