// Times and day headings of message rows, in the user's local time.
import type { Locale, TFunction } from "../i18n/types";

const DAY_MS = 86_400_000;

// Each locale's forms of a row's time and of a day heading, written out
// rather than asked of Intl: the page's first Intl formatter costs the web
// process 15-40 ms of locale data set-up, and the list formats a time for
// every row it draws at the start. They are the engine's own texts (the
// tests hold them to Date's toLocale…String in every locale), in local time.
type Form = "time" | "monthDay" | "date";

const two = (n: number) => String(n).padStart(2, "0");
// Years before 1 are shown as their year of the era before it, as the
// engine does, with no era named.
const yearOfEra = (d: Date) => (d.getFullYear() < 1 ? 1 - d.getFullYear() : d.getFullYear());
const monthDay = (d: Date) => `${d.getMonth() + 1}/${d.getDate()}`;

const FORMS: Record<Locale, Record<Form, (d: Date) => string>> = {
  "zh-CN": {
    time: (d) => `${two(d.getHours())}:${two(d.getMinutes())}`,
    monthDay,
    date: (d) => `${yearOfEra(d)}/${monthDay(d)}`,
  },
  "en-US": {
    time: (d) => `${two(d.getHours() % 12 || 12)}:${two(d.getMinutes())} ${d.getHours() < 12 ? "AM" : "PM"}`,
    monthDay,
    date: (d) => `${monthDay(d)}/${yearOfEra(d)}`,
  },
};

function formatLocal(ms: number, locale: Locale, form: Form): string {
  return FORMS[locale][form](new Date(ms));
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
