import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { wrapper } from "../test/english";
import { installFakeBridge } from "../test/fakeBridge";
import { forgetInvitationScans, hasCalendarPart, ScheduleHint, scheduleTimeText, type ScheduleEvent } from "./ScheduleHint";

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

  describe("a message with a calendar part", () => {
    beforeEach(() => forgetInvitationScans());

    // The commands in the order they were called, and the events stored so far.
    function calendarBridge(scanAnswer: () => { ok: boolean } = () => ({ ok: true })) {
      const calls: string[] = [];
      let stored: ScheduleEvent[] = [];
      installFakeBridge(async (name, args) => {
        const id = (args as { messageId?: string }).messageId;
        calls.push(`${name} ${id}`);
        if (name === "ai_schedule_scan_message") {
          const answer = scanAnswer();
          if (!answer.ok) return { ok: false, error: { code: "NOT_FOUND", message: "邮件原文未下载" } };
          stored = [event(`ics-${id}`, { confirmed: true })];
          return { ok: true, data: 1 };
        }
        if (name === "ai_schedule_hint") return { ok: true, data: stored.filter((e) => e.id === `ics-${id}`) };
        return { ok: true, data: null };
      });
      return calls;
    }

    it("is scanned once, before its hint is asked for, and shows what the scan stored", async () => {
      const calls = calendarBridge();
      const { unmount } = render(<ScheduleHint messageId="m1" scan />, { wrapper });
      expect(await screen.findByTestId("schedule-open-ics-m1")).toBeInTheDocument();
      expect(calls).toEqual(["ai_schedule_scan_message m1", "ai_schedule_hint m1"]);
      unmount();
      // Opened again: only the hint.
      render(<ScheduleHint messageId="m1" scan />, { wrapper });
      expect(await screen.findByTestId("schedule-open-ics-m1")).toBeInTheDocument();
      expect(calls).toEqual(["ai_schedule_scan_message m1", "ai_schedule_hint m1", "ai_schedule_hint m1"]);
    });

    it("two readers of the same message wait for one scan", async () => {
      const calls = calendarBridge();
      render(
        <>
          <ScheduleHint messageId="m2" scan />
          <ScheduleHint messageId="m2" scan />
        </>,
        { wrapper },
      );
      expect(await screen.findAllByTestId("schedule-open-ics-m2")).toHaveLength(2);
      expect(calls.filter((c) => c.startsWith("ai_schedule_scan_message"))).toEqual(["ai_schedule_scan_message m2"]);
    });

    it("a failed scan still asks for the hint, and the next opening scans again", async () => {
      let fail = true;
      const calls = calendarBridge(() => ({ ok: !fail }));
      const { unmount } = render(<ScheduleHint messageId="m3" scan />, { wrapper });
      await act(async () => {});
      expect(calls).toEqual(["ai_schedule_scan_message m3", "ai_schedule_hint m3"]);
      expect(screen.queryByTestId("schedule-hint")).toBeNull();
      unmount();
      fail = false;
      render(<ScheduleHint messageId="m3" scan />, { wrapper });
      expect(await screen.findByTestId("schedule-open-ics-m3")).toBeInTheDocument();
      expect(calls.slice(2)).toEqual(["ai_schedule_scan_message m3", "ai_schedule_hint m3"]);
    });

    it("a message without one is not scanned", async () => {
      const calls = calendarBridge();
      render(<ScheduleHint messageId="m4" />, { wrapper });
      await act(async () => {});
      expect(calls).toEqual(["ai_schedule_hint m4"]);
    });
  });
});

describe("hasCalendarPart", () => {
  const part = (filename: string, mime: string) => ({ filename, mime, size: 1, dangerous: false });
  it.each([
    ["a text/calendar part", [part("", "text/calendar")], true],
    ["its type in capitals, with parameters", [part("", "TEXT/Calendar; method=REQUEST")], true],
    ["an attached invite.ics of any type", [part("doc.pdf", "application/pdf"), part("invite.ics", "application/octet-stream")], true],
    ["a name in capitals", [part("INVITE.ICS", "application/octet-stream")], false],
    ["no calendar at all", [part("a.txt", "text/plain")], false],
    ["no parts", [], false],
  ])("%s", (_, parts, found) => {
    expect(hasCalendarPart(parts)).toBe(found);
  });
});
