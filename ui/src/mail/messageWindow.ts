// A list view larger than the page should hold: only a contiguous run of its
// rows (the window) is loaded, the rows before and after it are known by
// count alone. Positions are view indices: 0 is the newest row of the view.
import type { MessageEnvelope } from "./types";

/** Rows fetched per request when the window grows. */
export const WINDOW_PAGE_SIZE = 100;
/** The window never holds more rows than this; far rows are dropped. */
export const WINDOW_MAX_ROWS = 500;
/** Rows loaded beyond what is on screen, in each direction. */
export const WINDOW_MARGIN = 50;

export interface ListWindow {
  /** View index of the window's first row. */
  offset: number;
  /** Rows the window held when it was built (those filtered out since included). */
  loaded: number;
  /** Rows of the whole view. */
  total: number;
}

/** The shown window: the rows the list draws, given how many of its rows still pass the filter. */
export interface ListRange {
  offset: number;
  total: number;
  /** The window these figures come from: a new one means the window moved. */
  window?: ListWindow;
}

export function shownRange(window: ListWindow, listed: number): ListRange {
  const after = Math.max(0, window.total - window.offset - window.loaded);
  return { offset: window.offset, total: window.offset + listed + after, window };
}

export interface RangeRequest {
  offset: number;
  limit: number;
  /** Where the answer goes: after or before the window, or in place of it. */
  place: "append" | "prepend" | "replace";
}

/**
 * The next request that brings rows `first`..`last` (view indices, with a
 * margin) into the window, or null when they are loaded already.
 */
export function nextRequest(range: ListRange, first: number, last: number, listed: number): RangeRequest | null {
  if (range.total === 0) return null;
  const wantFirst = Math.max(0, first - WINDOW_MARGIN);
  const wantEnd = Math.min(range.total, last + 1 + WINDOW_MARGIN);
  const end = range.offset + listed;
  if (wantFirst >= range.offset && wantEnd <= end) return null;
  // Far from what is loaded: a fresh window around the wanted rows.
  if (listed === 0 || wantEnd < range.offset || wantFirst > end) {
    const limit = Math.min(WINDOW_MAX_ROWS, Math.max(WINDOW_PAGE_SIZE, wantEnd - wantFirst));
    return { offset: wantFirst, limit, place: "replace" };
  }
  if (wantEnd > end) return { offset: end, limit: WINDOW_PAGE_SIZE, place: "append" };
  const offset = Math.max(0, range.offset - WINDOW_PAGE_SIZE);
  return { offset, limit: range.offset - offset, place: "prepend" };
}

export interface WindowedList {
  messages: MessageEnvelope[];
  window: ListWindow;
}

/**
 * Puts a fetched page into the window. `listed` are the window's rows that
 * still pass the filter; rows filtered out since the window was built are
 * gone from the view, so the total shrinks by their number. A page that no
 * longer borders the window (it moved meanwhile) is dropped (null).
 */
export function placePage(
  current: WindowedList,
  listed: MessageEnvelope[],
  request: RangeRequest,
  page: MessageEnvelope[],
): WindowedList | null {
  const shown = shownRange(current.window, listed.length);
  // A short page after the window ends the view there.
  const endsAt = request.place !== "prepend" && page.length < request.limit ? request.offset + page.length : null;
  const withEnd = (total: number) => (endsAt === null ? Math.max(total, request.offset + page.length) : endsAt);
  if (request.place === "replace") {
    return {
      messages: page,
      window: { offset: request.offset, loaded: page.length, total: withEnd(shown.total) },
    };
  }
  const known = new Set(listed.map((m) => m.id));
  const fresh = page.filter((m) => !known.has(m.id));
  let messages: MessageEnvelope[];
  let offset = shown.offset;
  if (request.place === "append") {
    if (request.offset !== shown.offset + listed.length) return null;
    messages = [...listed, ...fresh];
    const drop = Math.max(0, messages.length - WINDOW_MAX_ROWS);
    messages = messages.slice(drop);
    offset += drop;
  } else {
    if (request.offset + request.limit !== shown.offset) return null;
    messages = [...fresh, ...listed].slice(0, WINDOW_MAX_ROWS);
    offset = Math.max(0, shown.offset - fresh.length);
  }
  return { messages, window: { offset, loaded: messages.length, total: withEnd(shown.total) } };
}
