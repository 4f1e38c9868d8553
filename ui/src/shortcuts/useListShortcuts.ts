// Single-key shortcuts of the message lists. Keys are matched exactly as the
// event names them, so Shift+J does nothing while "?" (typed with Shift) works.
import { useEffect, useRef } from "react";

export interface ListShortcutOptions {
  enabled: boolean;
  ids: readonly string[];
  selectedId?: string | null;
  select: (id: string) => void;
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
  const { ids, selectedId } = options;
  const position = selectedId ? ids.indexOf(selectedId) : -1;
  const step = event.key === "j" || event.key === "ArrowDown" ? 1 : event.key === "k" || event.key === "ArrowUp" ? -1 : 0;
  if (step !== 0) {
    event.preventDefault();
    if (ids.length === 0) return;
    const next = position < 0 ? 0 : Math.min(ids.length - 1, Math.max(0, position + step));
    options.select(ids[next]);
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
