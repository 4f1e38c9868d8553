// Scripted command answers for unit tests: each command name maps to an
// envelope or to a function of the call's arguments; every call is kept.
import { installFakeBridge } from "./fakeBridge";

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export function installCommands(answers: Record<string, Answer>) {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  installFakeBridge(async (name, rawArgs) => {
    const args = (rawArgs ?? {}) as Record<string, unknown>;
    calls.push({ name, args });
    const answer = answers[name];
    const value = typeof answer === "function" ? await (answer as (a: Record<string, unknown>) => unknown)(args) : answer;
    return value ?? { ok: true, data: null };
  });
  return { calls, of: (name: string) => calls.filter((c) => c.name === name) };
}

export const ok = (data: unknown) => ({ ok: true, data });
export const fail = (code: string, message: string) => ({ ok: false, error: { code, message } });

/** A promise whose answer the test gives later. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}
