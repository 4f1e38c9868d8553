// Operations on the application window. Inside the shell only: outside it
// they do nothing, and none of them throws.
import { DRAG_REGION_ATTRIBUTE, getBridge, type Unlisten } from "./bridge";

async function run(op: (w: NonNullable<ReturnType<typeof getBridge>>["window"]) => Promise<void>): Promise<void> {
  const bridge = getBridge();
  if (!bridge) return;
  try {
    await op(bridge.window);
  } catch {
    // A window that cannot be changed right now stays as it is.
  }
}

export async function isMaximized(): Promise<boolean> {
  const bridge = getBridge();
  if (!bridge) return false;
  try {
    return (await bridge.window.isMaximized()) === true;
  } catch {
    return false;
  }
}

export const minimizeWindow = () => run((w) => w.minimize());
export const toggleMaximizeWindow = () => run((w) => w.toggleMaximize());
export const closeWindow = () => run((w) => w.close());

export async function onWindowResized(handler: () => void): Promise<Unlisten | null> {
  const bridge = getBridge();
  if (!bridge) return null;
  try {
    return await bridge.window.onResized(handler);
  } catch {
    return null;
  }
}

/** Props that mark an element as a drag region of the frameless window. */
export const dragRegion = { [DRAG_REGION_ATTRIBUTE]: "" } as const;

/**
 * A primary-button press on an element that itself carries the drag-region
 * attribute moves the window; a double press toggles maximisation. Presses on
 * children (buttons, the search field) are theirs.
 */
export function installDragRegions(doc: Document = document): () => void {
  const onMouseDown = (event: MouseEvent) => {
    if (event.button !== 0) return;
    const target = event.target;
    if (!(target instanceof Element) || !target.hasAttribute(DRAG_REGION_ATTRIBUTE)) return;
    if (!getBridge()) return;
    event.preventDefault();
    if (event.detail === 2) void toggleMaximizeWindow();
    else void run((w) => w.startDragging());
  };
  doc.addEventListener("mousedown", onMouseDown);
  return () => doc.removeEventListener("mousedown", onMouseDown);
}
