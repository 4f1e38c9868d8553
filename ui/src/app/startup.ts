// The window's start. The first loads leave before React's first frame: in
// the web view that frame can take a hundred milliseconds and more, and the
// hooks send their loads from effects, which run only after it. Work that
// the inbox does not need waits until the inbox has been painted.
import { inShell } from "../bridge";
import { dropEarlyAnswers, dropFirstAnswers, hasFirstAnswer, sendEarly } from "../commands";
import { dropFirstInbox } from "./firstInbox";

/** The loads that the first render sends at once, none with arguments. */
export const EARLY_COMMANDS = ["account_list", "center_accounts"] as const;
// An early answer not taken by then is stale; the hook asks again.
export const EARLY_ANSWER_MS = 10_000;
// Deferred work starts at the latest by then, painted inbox or not.
export const STARTUP_DEADLINE_MS = 3_000;

export interface Startup {
  /** Sends the first loads; called once, before the first render. */
  startEarlyLoads: () => void;
  /** The inbox has been painted, or the window shows something else instead. */
  endStartup: () => void;
  /** Resolves once the start has ended; at once when no start ran (tests) or it is over. */
  afterStartup: () => Promise<void>;
  /** The start has begun and not ended. */
  startupPending: () => boolean;
}

// The document's first answers stand in for the early loads they hold.
export function createStartup(
  send = sendEarly,
  drop = dropEarlyAnswers,
  answered: (name: string) => boolean = hasFirstAnswer,
  dropFirst = dropFirstAnswers,
): Startup {
  let started = false;
  let ended = false;
  let resolve: () => void = () => {};
  const done = new Promise<void>((ok) => {
    resolve = ok;
  });
  const endStartup = () => {
    if (ended) return;
    ended = true;
    dropFirst();
    resolve();
  };
  return {
    startEarlyLoads: () => {
      if (started) return;
      started = true;
      for (const name of EARLY_COMMANDS) if (!answered(name)) send(name);
      setTimeout(drop, EARLY_ANSWER_MS);
      setTimeout(endStartup, STARTUP_DEADLINE_MS);
    },
    endStartup,
    afterStartup: () => (started && !ended ? done : Promise.resolve()),
    startupPending: () => started && !ended,
  };
}

export const windowStartup = createStartup(sendEarly, dropEarlyAnswers, hasFirstAnswer, () => {
  dropFirstAnswers();
  dropFirstInbox();
});
export const { startEarlyLoads, endStartup, afterStartup } = windowStartup;

// The head of the line the start's steps are written in. The shell puts the
// page's console on its standard output only when its launch asks for it, so
// the start-up benchmark reads the steps of a start without WebDriver.
export const START_STEPS_HEAD = "[page] start steps (unix ms):";

/**
 * The page's start as [step, Unix ms] pairs in the order reached: its time
 * origin, the document's arrival, the "kiv:" marks (without the prefix) and
 * the engine's own paints.
 */
export function startSteps(timing: Performance = performance): [string, number][] {
  const origin = timing.timeOrigin;
  const steps: [string, number][] = [["page-origin", origin]];
  const nav = timing.getEntriesByType("navigation")[0] as PerformanceNavigationTiming | undefined;
  if (nav && nav.responseEnd > 0) steps.push(["document", origin + nav.responseEnd]);
  const entries = [
    ...timing.getEntriesByType("mark").filter((e) => e.name.startsWith("kiv:")),
    ...timing.getEntriesByType("paint"),
  ].sort((a, b) => a.startTime - b.startTime);
  for (const e of entries) steps.push([e.name.replace(/^kiv:/, ""), origin + e.startTime]);
  return steps;
}

/** Writes the start's steps to the page's console, in the shell only. */
export function logStartSteps(): void {
  if (!inShell()) return;
  console.info(`${START_STEPS_HEAD} ${startSteps().map(([name, at]) => `${name} ${at.toFixed(1)}`).join(" ")}`);
}
