import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { dropEarlyAnswers, invokeCommand, sendEarly } from "../commands";
import { installFakeBridge } from "../test/fakeBridge";
import { useStartupEnded } from "./useStartupEnded";
import {
  createStartup,
  EARLY_ANSWER_MS,
  EARLY_COMMANDS,
  logStartSteps,
  START_STEPS_HEAD,
  STARTUP_DEADLINE_MS,
  startSteps,
} from "./startup";

afterEach(() => {
  dropEarlyAnswers();
  vi.useRealTimers();
});

describe("early loads", () => {
  it("the first call of a command without arguments takes its early answer, later calls ask again", async () => {
    let n = 0;
    const bridge = installFakeBridge(async (name) => ({ ok: true, data: `${name} ${++n}` }));
    sendEarly("account_list");
    expect(bridge.invoke).toHaveBeenCalledTimes(1);
    expect(await invokeCommand("account_list")).toEqual({ ok: true, data: "account_list 1" });
    expect(bridge.invoke).toHaveBeenCalledTimes(1);
    expect(await invokeCommand("account_list")).toEqual({ ok: true, data: "account_list 2" });
    sendEarly("account_list");
    // Arguments make another call: never an early answer.
    expect(await invokeCommand("account_list", { x: 1 })).toEqual({ ok: true, data: "account_list 4" });
    dropEarlyAnswers();
    expect(await invokeCommand("account_list")).toEqual({ ok: true, data: "account_list 5" });
  });

  it("the start sends the early loads at once and drops answers nobody took", async () => {
    vi.useFakeTimers();
    const sent: string[] = [];
    const drop = vi.fn();
    const startup = createStartup((name) => sent.push(name), drop);
    startup.startEarlyLoads();
    startup.startEarlyLoads();
    expect(sent).toEqual([...EARLY_COMMANDS]);
    vi.advanceTimersByTime(EARLY_ANSWER_MS - 1);
    expect(drop).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(drop).toHaveBeenCalledTimes(1);
  });
});

describe("work deferred until the inbox is painted", () => {
  const settled = async (promise: Promise<void>) => {
    let done = false;
    void promise.then(() => (done = true));
    await vi.advanceTimersByTimeAsync(0);
    return done;
  };

  it.each<[string, (s: ReturnType<typeof createStartup>) => void, boolean]>([
    ["runs at once when no start ran", () => {}, true],
    ["waits while the start runs", (s) => s.startEarlyLoads(), false],
    [
      "runs once the inbox is painted",
      (s) => {
        s.startEarlyLoads();
        s.endStartup();
      },
      true,
    ],
  ])("%s", async (_name, act, expected) => {
    vi.useFakeTimers();
    const startup = createStartup(() => {}, () => {});
    act(startup);
    expect(startup.startupPending()).toBe(!expected);
    expect(await settled(startup.afterStartup())).toBe(expected);
  });

  it("runs at the deadline when nothing is painted", async () => {
    vi.useFakeTimers();
    const startup = createStartup(() => {}, () => {});
    startup.startEarlyLoads();
    const waiting = startup.afterStartup();
    expect(await settled(waiting)).toBe(false);
    await vi.advanceTimersByTimeAsync(STARTUP_DEADLINE_MS);
    expect(await settled(waiting)).toBe(true);
    expect(startup.startupPending()).toBe(false);
  });
});

describe("useStartupEnded", () => {
  it("is true at once without a start, and false while one runs until it ends", async () => {
    const none = createStartup(() => {}, () => {});
    expect(renderHook(() => useStartupEnded(none)).result.current).toBe(true);
    vi.useFakeTimers();
    const running = createStartup(() => {}, () => {});
    running.startEarlyLoads();
    const { result } = renderHook(() => useStartupEnded(running));
    expect(result.current).toBe(false);
    await act(async () => running.endStartup());
    expect(result.current).toBe(true);
  });
});

describe("the start's steps", () => {
  const timing = (entries: Record<string, { name: string; startTime: number; responseEnd?: number }[]>) =>
    ({ timeOrigin: 1_000_000, getEntriesByType: (type: string) => entries[type] ?? [] }) as unknown as Performance;

  it("are Unix times in the order reached: origin, document, the page's marks and the engine's paints", () => {
    const steps = startSteps(
      timing({
        navigation: [{ name: "kiv://app/", startTime: 0, responseEnd: 12.5 }],
        mark: [
          { name: "kiv:inbox-painted", startTime: 300 },
          { name: "kiv:script-start", startTime: 40 },
          { name: "someone-else", startTime: 50 },
        ],
        paint: [{ name: "first-contentful-paint", startTime: 250 }],
      }),
    );
    expect(steps).toEqual([
      ["page-origin", 1_000_000],
      ["document", 1_000_012.5],
      ["script-start", 1_000_040],
      ["first-contentful-paint", 1_000_250],
      ["inbox-painted", 1_000_300],
    ]);
  });

  it("leave out a document that has not arrived", () => {
    expect(startSteps(timing({ navigation: [{ name: "kiv://app/", startTime: 0, responseEnd: 0 }] }))).toEqual([
      ["page-origin", 1_000_000],
    ]);
  });

  it("are written as one console line in the shell, and not outside it", () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    try {
      logStartSteps();
      expect(info).not.toHaveBeenCalled();
      installFakeBridge(async () => ({ ok: true, data: null }));
      performance.mark("kiv:script-start");
      logStartSteps();
      expect(info).toHaveBeenCalledTimes(1);
      const line = String(info.mock.calls[0][0]);
      expect(line.startsWith(`${START_STEPS_HEAD} page-origin `)).toBe(true);
      expect(line).toMatch(/ script-start \d+\.\d$/);
    } finally {
      info.mockRestore();
      performance.clearMarks("kiv:script-start");
    }
  });
});
