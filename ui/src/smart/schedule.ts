// The schedule view's grouping of calendar events by the local day of `now`.

export interface CalendarEvent {
  id: string;
  title?: string | null;
  startAt: number;
  allDay?: boolean;
  rrule?: unknown;
  approximate?: boolean;
  confirmed?: boolean;
  muted?: boolean;
  location?: string | null;
  sourceMessage?: string | null;
}

export const DAY_SECONDS = 86_400;

/** The local midnight that starts the day of `now`, in Unix seconds. */
export function localDayStart(now: number): number {
  const day = new Date(now * 1000);
  day.setHours(0, 0, 0, 0);
  return Math.floor(day.getTime() / 1000);
}

export interface ScheduleGroups {
  tentative: CalendarEvent[];
  today: CalendarEvent[];
  upcoming: CalendarEvent[];
}

/**
 * Unconfirmed events are tentative whatever their date; confirmed ones are
 * today's or, for the next two days, upcoming; the rest is not shown.
 */
export function groupSchedule(events: readonly CalendarEvent[], now: number): ScheduleGroups {
  const today = localDayStart(now);
  const groups: ScheduleGroups = { tentative: [], today: [], upcoming: [] };
  for (const event of events) {
    if (!event.confirmed) groups.tentative.push(event);
    else if (event.startAt >= today && event.startAt < today + DAY_SECONDS) groups.today.push(event);
    else if (event.startAt >= today + DAY_SECONDS && event.startAt < today + 3 * DAY_SECONDS) groups.upcoming.push(event);
  }
  return groups;
}

const two = (n: number) => String(n).padStart(2, "0");

/** Local start time as hours and minutes, "HH:MM". */
export function localTime(startAt: number): string {
  const d = new Date(startAt * 1000);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** Local date as month and day, "MM-DD". */
export function localMonthDay(startAt: number): string {
  const d = new Date(startAt * 1000);
  return `${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

/** Any rule text marks a repeating event. */
export const repeats = (event: CalendarEvent) => event.rrule !== undefined && event.rrule !== null && event.rrule !== "";
