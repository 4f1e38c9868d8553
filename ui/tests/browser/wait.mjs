// Waiting in the browser tests. These suites run beside other work (the
// whole CTest run, other builds) against a sanitizer build of the back end,
// so every wait is on a condition, bounded by the work it waits for, never
// by a fixed sleep.
import assert from "node:assert/strict";

/** One step of the page alone (a click and what it renders). */
export const UI_STEP_MS = 30_000;
/** A step that waits on one back-end command (a probe, a sync, a send). */
export const BACKEND_STEP_MS = 60_000;
/**
 * What moving one MiB through the page and the sanitizer build of the back
 * end may take on a loaded machine: an attachment crosses as base64 in
 * JSON, is parsed, stored, encoded into the message and sent over TLS.
 * Measured at a load of 35 on 8 cores: 4 MiB took 34 s in kiv-invoke's
 * parse alone, adding 20 MiB through the page over 180 s, and its send,
 * beside the window suites' own 20 MiB, over 260 s; at a load of 40 (busy
 * loops beside the whole suite and several builds) the send of 20 MiB took
 * over 460 s.
 */
export const MS_PER_MIB = 30_000;
/** A step that moves `bytes` through page and back end. */
export const bulkStepMs = (bytes) => BACKEND_STEP_MS + Math.ceil(bytes / (1024 * 1024)) * MS_PER_MIB;

const POLL_MS = 100;
const pause = () => new Promise((ok) => setTimeout(ok, POLL_MS));

/**
 * Polls `check` until it returns something truthy, which it resolves to,
 * and fails naming `what` once `limitMs` has passed. The bound is in time,
 * not in tries, so a slow check does not stretch or shorten it.
 */
export async function eventually(check, what, limitMs = BACKEND_STEP_MS) {
  const until = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() >= until) assert.fail(`timed out after ${limitMs} ms waiting for ${what}`);
    await pause();
  }
}

/**
 * Checks that `check` stays truthy for `forMs`, failing at the first time it
 * does not. For what must not happen (a second delivery, a fetch before
 * consent): a window of observation, after the positive waits have shown
 * that the work it would come from is done.
 */
export async function holds(check, what, forMs) {
  const until = Date.now() + forMs;
  for (;;) {
    assert.ok(await check(), `${what} stopped holding`);
    if (Date.now() >= until) return;
    await pause();
  }
}

/** Resolves once the page has rendered two more frames: what a change started has been painted. */
export const painted = (page) =>
  page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(() => ok()))));
