// The script bridge that the desktop shell injects into the page before any
// of the page's own scripts run. This file is the contract with the shell:
// the global's name and every member below. Outside the shell (a plain
// browser) the global is absent and the UI degrades softly.

/** Name of the global object on `window`. */
export const BRIDGE_GLOBAL = "__KIV_BRIDGE__";

/** Attribute on elements where pressing and dragging moves the window. */
export const DRAG_REGION_ATTRIBUTE = "data-kiv-drag-region";

export interface BridgeEvent<T = unknown> {
  /** Name of the event, for example "mail://new". */
  event: string;
  /** The event's JSON payload. */
  payload: T;
}

export type Unlisten = () => void;

export interface BridgeWindow {
  isMaximized(): Promise<boolean>;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
  /** Starts moving the window with the pointer press that is in progress. */
  startDragging(): Promise<void>;
  onResized(handler: () => void): Promise<Unlisten>;
}

export interface KivBridge {
  /**
   * Calls a named command. Resolves with the command's reply envelope; rejects
   * (with an Error or a text) when the shell refuses the call itself: an
   * unknown name or arguments that do not decode. `args` is absent for
   * commands without arguments.
   */
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to a back-end event; resolves to the function that ends it. */
  listen<T = unknown>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<Unlisten>;
  /** Operations on the window that shows the page. */
  window: BridgeWindow;
}

declare global {
  interface Window {
    [BRIDGE_GLOBAL]?: KivBridge;
  }
}

/** The shell's bridge, or null outside the shell. */
export function getBridge(): KivBridge | null {
  if (typeof window === "undefined") return null;
  return window[BRIDGE_GLOBAL] ?? null;
}

export function inShell(): boolean {
  return getBridge() !== null;
}

export function isMac(): boolean {
  return typeof navigator !== "undefined" && /mac/i.test(navigator.userAgent);
}

/** Sets the root's data-platform, which style rules key on. */
export function applyPlatform(): void {
  document.documentElement.dataset.platform = inShell() && isMac() ? "mac" : "other";
}
