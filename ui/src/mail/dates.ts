// Times and day headings of message rows, in the user's local time.
import type { Locale, TFunction } from "../i18n/types";

const DAY_MS = 86_400_000;

// Date's toLocale…String makes a new formatter, with its ICU objects, at
// every call, and the list formats a time for every row it mounts. So one
// formatter per locale and form is kept, set to UTC and handed the local
// wall time: the texts stay the same, and a change of the zone while the
// page runs still shows, as the local date getters follow it.
const FORMS = {
  time: { hour: "2-digit", minute: "2-digit" },
  monthDay: { month: "numeric", day: "numeric" },
  date: {},
} satisfies Record<string, Intl.DateTimeFormatOptions>;
const formatters = new Map<string, Intl.DateTimeFormat>();

function formatLocal(ms: number, locale: Locale, form: keyof typeof FORMS): string {
  const key = `${form} ${locale}`;
  let formatter = formatters.get(key);
  if (!formatter) {
    formatter = new Intl.DateTimeFormat(locale, { ...FORMS[form], timeZone: "UTC" });
    formatters.set(key, formatter);
  }
  const d = new Date(ms);
  const wall = new Date(0);
  wall.setUTCFullYear(d.getFullYear(), d.getMonth(), d.getDate());
  wall.setUTCHours(d.getHours(), d.getMinutes(), d.getSeconds(), d.getMilliseconds());
  return formatter.format(wall);
}

/** The instant of an ISO date text, or NaN when it is empty or does not parse. */
export function parseInstant(date: string | null | undefined): number {
  if (!date) return Number.NaN;
  return Date.parse(date);
}

function localMidnight(ms: number): number {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/** Today's messages show their time, older ones their month and day. */
export function rowTimeText(date: string | null | undefined, locale: Locale, now: number = Date.now()): string {
  const ms = parseInstant(date);
  if (Number.isNaN(ms)) return "";
  return formatLocal(ms, locale, localMidnight(ms) === localMidnight(now) ? "time" : "monthDay");
}

/** Whole local days between the message's day and today (0 = today), or null without a date. */
export function daysAgo(date: string | null | undefined, now: number = Date.now()): number | null {
  const ms = parseInstant(date);
  if (Number.isNaN(ms)) return null;
  return Math.round((localMidnight(now) - localMidnight(ms)) / DAY_MS);
}

export function dayLabel(date: string | null | undefined, locale: Locale, t: TFunction, now: number = Date.now()): string {
  const days = daysAgo(date, now);
  if (days === null) return "";
  if (days === 0) return t("mail.today");
  if (days === 1) return t("mail.yesterday");
  return formatLocal(parseInstant(date), locale, "date");
}
