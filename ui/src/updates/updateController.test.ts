import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Envelope } from "../commands";
import { type UpdateCommand, createUpdateController } from "./updateController";
import type { UpdateStatus } from "./types";

type Reply = Envelope<Partial<UpdateStatus>>;

function status(partial: Partial<UpdateStatus>): Reply {
  return { ok: true, data: { currentVersion: "0.3.0", channel: "stable", installMode: "installer", ...partial } };
}

// An invoke whose answers the test hands out one by one.
function scripted() {
  const calls: UpdateCommand[] = [];
  const pending: { name: UpdateCommand; resolve: (r: Reply) => void; reject: (e: unknown) => void }[] = [];
  const invoke = (name: UpdateCommand) => {
    calls.push(name);
    return new Promise<Reply>((resolve, reject) => pending.push({ name, resolve, reject }));
  };
  const answer = (name: UpdateCommand, reply: Reply | Error) => {
    const i = pending.findIndex((p) => p.name === name);
    if (i < 0) throw new Error(`no pending ${name}`);
    const [p] = pending.splice(i, 1);
    if (reply instanceof Error) p.reject(reply);
    else p.resolve(reply);
  };
  return { calls, pending, invoke, answer };
}

const MIN = 60_000;

describe("updateController", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("syncs at start, checks after 5 s and retries failed checks after 1, 5, 15 and 15 minutes", async () => {
    const s = scripted();
    const c = createUpdateController(s.invoke);
    c.start();
    expect(s.calls).toEqual(["update_status"]);
    s.answer("update_status", status({ stage: "idle" }));
    await vi.advanceTimersByTimeAsync(4_999);
    expect(s.calls).toEqual(["update_status"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(s.calls.at(-1)).toBe("update_check");
    const gaps: number[] = [];
    for (let round = 0; round < 4; round++) {
      s.answer("update_check", status({ stage: "failed", errorCode: "check_failed" }));
      await vi.advanceTimersByTimeAsync(0);
      const before = s.calls.length;
      let waited = 0;
      while (s.calls.length === before && waited < 61 * MIN) {
        await vi.advanceTimersByTimeAsync(MIN / 2);
        waited += MIN / 2;
      }
      gaps.push(waited / MIN);
    }
    expect(gaps).toEqual([1, 5, 15, 15]);
    // One success returns to the hourly check.
    s.answer("update_check", status({ stage: "current" }));
    await vi.advanceTimersByTimeAsync(59 * MIN);
    expect(s.pending).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(MIN);
    expect(s.calls.at(-1)).toBe("update_check");
    c.stop();
  });

  it("a failed download is no failed check, and the dev channel checks every 15 minutes", async () => {
    const s = scripted();
    const c = createUpdateController(s.invoke);
    c.start();
    s.answer("update_status", status({ stage: "idle", channel: "dev" }));
    await vi.advanceTimersByTimeAsync(5_000);
    s.answer("update_check", status({ stage: "failed", errorCode: "download_failed", channel: "dev" }));
    await vi.advanceTimersByTimeAsync(14 * MIN);
    expect(s.calls.filter((n) => n === "update_check")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(MIN);
    expect(s.calls.filter((n) => n === "update_check")).toHaveLength(2);
    c.stop();
  });

  it("drops a check answered after stop, and a poll answered after an action ended", async () => {
    const s = scripted();
    const c = createUpdateController(s.invoke);
    void c.refresh();
    c.stop();
    s.answer("update_check", status({ stage: "available", latestVersion: "0.4.0" }));
    await vi.advanceTimersByTimeAsync(0);
    expect(c.store.get().stage).toBe("checking");

    const sync = c.sync();
    const download = c.action("update_download");
    s.answer("update_download", status({ stage: "ready", latestVersion: "0.4.0" }));
    await download;
    s.answer("update_status", status({ stage: "downloading", receivedBytes: 5 }));
    await sync;
    expect(c.store.get().stage).toBe("ready");
  });

  it("polls every 500 ms while busy, ignores a second action but lets cancel through", async () => {
    const s = scripted();
    const c = createUpdateController(s.invoke);
    const download = c.action("update_download");
    expect(c.store.get().stage).toBe("downloading");
    void c.action("update_install");
    void c.refresh();
    expect(s.calls).toEqual(["update_download"]);
    await vi.advanceTimersByTimeAsync(500);
    expect(s.calls).toEqual(["update_download", "update_status"]);
    s.answer("update_status", status({ stage: "downloading", receivedBytes: 10, totalBytes: 100 }));
    await vi.advanceTimersByTimeAsync(0);
    expect(c.store.get().receivedBytes).toBe(10);
    void c.action("update_cancel");
    expect(s.calls.at(-1)).toBe("update_cancel");
    s.answer("update_cancel", { ok: true, data: {} });
    s.answer("update_download", new Error("bridge gone"));
    await download;
    expect(c.store.get()).toMatchObject({ stage: "failed", errorCode: "download_failed" });
    c.stop();
  });

  it("a check resets the state but keeps the version, channel and dismissal", async () => {
    const s = scripted();
    const c = createUpdateController(s.invoke);
    c.store.merge({ currentVersion: "0.3.0", channel: "beta", latestVersion: "0.4.0", receivedBytes: 9, stage: "cancelled" });
    c.dismiss();
    const check = c.refresh();
    expect(c.store.get()).toMatchObject({
      stage: "checking",
      currentVersion: "0.3.0",
      channel: "beta",
      latestVersion: "",
      receivedBytes: 0,
      dismissedVersion: "0.4.0",
    });
    s.answer("update_check", { ok: false, error: { code: "check_failed", message: "" } });
    await check;
    expect(c.store.get()).toMatchObject({ stage: "failed", errorCode: "check_failed", dismissedVersion: "0.4.0" });
    // Ready and installed start no check.
    c.store.merge({ stage: "ready" });
    await c.refresh();
    expect(s.calls.filter((n) => n === "update_check")).toHaveLength(1);
  });

  it("checks when the window comes back online", async () => {
    const s = scripted();
    const c = createUpdateController(s.invoke);
    c.start();
    s.answer("update_status", status({ stage: "idle" }));
    window.dispatchEvent(new Event("online"));
    expect(s.calls.at(-1)).toBe("update_check");
    c.stop();
    window.dispatchEvent(new Event("online"));
    expect(s.calls.filter((n) => n === "update_check")).toHaveLength(1);
  });
});
