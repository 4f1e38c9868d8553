// Single-key shortcuts of the message lists. Keys are matched exactly as the
// event names them, so Shift+J does nothing while "?" (typed with Shift) works.
import { useEffect, useRef } from "react";
import type { ListRange } from "../mail/messageWindow";

export interface ListShortcutOptions {
  enabled: boolean;
  ids: readonly string[];
  /** A windowed list: `ids` are its loaded rows, at this place among all of its rows. */
  range?: ListRange;
  selectedId?: string | null;
  select: (id: string) => void;
  /** Selects the windowed list's row at a view index outside the loaded rows. */
  selectAt?: (index: number) => void;
  star: () => void;
  remove: () => void;
  reply: () => void;
  replyAll: () => void;
  forward: () => void;
  help: () => void;
  /** "n" with no modifier: a new message, as the title bar advertises. */
  compose?: () => void;
}

function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  return ["INPUT", "TEXTAREA", "SELECT"].includes(target.tagName);
}

export function handleListKey(event: KeyboardEvent, options: ListShortcutOptions): void {
  if (isEditable(event.target) || event.metaKey || event.ctrlKey || event.altKey) return;
  if (document.querySelector('[role="dialog"]')) return;
  const { ids, selectedId, range } = options;
  const offset = range && options.selectAt ? range.offset : 0;
  const total = range && options.selectAt ? range.total : ids.length;
  const found = selectedId ? ids.indexOf(selectedId) : -1;
  const position = found < 0 ? -1 : offset + found;
  const step = event.key === "j" || event.key === "ArrowDown" ? 1 : event.key === "k" || event.key === "ArrowUp" ? -1 : 0;
  if (step !== 0) {
    event.preventDefault();
    if (total === 0) return;
    const next = position < 0 ? 0 : Math.min(total - 1, Math.max(0, position + step));
    if (next >= offset && next < offset + ids.length) options.select(ids[next - offset]);
    else options.selectAt?.(next);
    return;
  }
  if (event.key === "?") {
    event.preventDefault();
    options.help();
    return;
  }
  if (event.key === "n" && options.compose) {
    event.preventDefault();
    options.compose();
    return;
  }
  if (!selectedId) return;
  const actions: Record<string, (() => void) | undefined> = {
    e: options.star,
    s: options.star,
    x: options.remove,
    r: options.reply,
    a: options.replyAll,
    f: options.forward,
    Enter: () => {},
  };
  const action = Object.hasOwn(actions, event.key) ? actions[event.key] : undefined;
  if (!action) return;
  event.preventDefault();
  action();
}

export function useListShortcuts(options: ListShortcutOptions): void {
  const latest = useRef(options);
  latest.current = options;
  const { enabled } = options;
  useEffect(() => {
    if (!enabled) return;
    const onKey = (event: KeyboardEvent) => handleListKey(event, latest.current);
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [enabled]);
}
