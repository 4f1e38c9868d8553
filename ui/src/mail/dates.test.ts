import { afterAll, describe, expect, it } from "vitest";
import { translate } from "../i18n/translate";
import { LOCALES } from "../i18n/types";
import { dayLabel, rowTimeText } from "./dates";

// The written-out forms against what Date's own toLocale…String gives, in
// zones with odd offsets and daylight saving, the zone changed between
// calls; hours either side of midnight and noon, years before 100 and before 1.
describe("row times and headings equal Date's own texts", () => {
  const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;
  const zoneBefore = env.TZ;
  afterAll(() => {
    if (zoneBefore === undefined) delete env.TZ;
    else env.TZ = zoneBefore;
  });

  const zones = ["Asia/Shanghai", "America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu", "Pacific/Chatham", "UTC"];
  const instants = [
    "2026-03-08T06:59:00Z", // New York's clocks go forward at 07:00 UTC
    "2026-03-08T07:00:00Z",
    "2026-11-01T05:59:59Z", // and back at 06:00 UTC
    "2026-11-01T06:00:00Z",
    "2026-04-04T15:00:00Z", // Lord Howe leaves its half hour of daylight saving
    "2026-12-31T23:59:59Z",
    "2027-01-01T00:00:00Z",
    "2024-02-29T12:34:56Z",
    "1999-12-31T16:00:00Z",
    "0099-06-15T10:00:00Z", // a year below 100 is not read as 19xx
    "0000-06-15T10:00:00Z", // shown as the era's year 1, with no era
    "2026-06-15T00:05:00Z",
    "2026-06-15T12:05:00Z",
    "2026-06-15T11:59:00Z",
  ];

  it.each(zones)("in %s", (zone) => {
    env.TZ = zone;
    for (const locale of LOCALES) {
      const t = (key: string) => translate(locale, key);
      for (const date of instants) {
        const d = new Date(date);
        // "Now" on the same local day, and two days later.
        const sameDay = d.getTime();
        const later = d.getTime() + 2 * 86_400_000;
        expect(rowTimeText(date, locale, sameDay)).toBe(d.toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" }));
        expect(rowTimeText(date, locale, later)).toBe(d.toLocaleDateString(locale, { month: "numeric", day: "numeric" }));
        expect(dayLabel(date, locale, t, later)).toBe(d.toLocaleDateString(locale));
      }
    }
  });
});
