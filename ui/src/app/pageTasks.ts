// Tasks queued on the page's own event loop. In the web view a
// MessageChannel's message waited tens of milliseconds while the window
// started (WebKit passes port messages through another of its processes); a
// window's message to itself stays in the page. React's scheduler queues its
// work through `setImmediate` where there is one, so this module is imported
// before React.
const TASK_MESSAGE = "kiv:page-task";
const queued: (() => void)[] = [];

/** Runs `task` in a task of its own, after those the event loop already holds. */
export function queuePageTask(task: () => void): void {
  queued.push(task);
  window.postMessage(TASK_MESSAGE, "*");
}

function installPageTasks(): void {
  // Registered before any other listener, so none of them sees these messages;
  // a message from another window (a message body's frame) never runs a task.
  // (A test document's own messages come without a source.)
  window.addEventListener(
    "message",
    (event) => {
      if ((event.source !== window && event.source !== null) || event.data !== TASK_MESSAGE) return;
      event.stopImmediatePropagation();
      queued.shift()?.();
    },
    true,
  );
  const global = globalThis as { setImmediate?: unknown };
  if (typeof global.setImmediate !== "function") {
    global.setImmediate = (run: (...args: unknown[]) => void, ...args: unknown[]) => queuePageTask(() => run(...args));
  }
}

if (typeof window !== "undefined") installPageTasks();
