// Times and day headings of message rows, in the user's local time.
import type { Locale, TFunction } from "../i18n/types";

const DAY_MS = 86_400_000;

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
  const d = new Date(ms);
  if (localMidnight(ms) === localMidnight(now)) {
    return d.toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" });
  }
  return d.toLocaleDateString(locale, { month: "numeric", day: "numeric" });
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
  return new Date(parseInstant(date)).toLocaleDateString(locale);
}
