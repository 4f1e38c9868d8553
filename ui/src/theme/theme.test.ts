import { afterEach, describe, expect, it, vi } from "vitest";
import { applyTheme, readThemePreference, setThemePreference, watchSystemTheme } from "./theme";

// A controllable stand-in for the system's colour-scheme query.
function fakeSystem(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    get matches() {
      return dark;
    },
    addEventListener: (_: string, l: () => void) => listeners.add(l),
    removeEventListener: (_: string, l: () => void) => listeners.delete(l),
  };
  window.matchMedia = vi.fn(() => query as unknown as MediaQueryList);
  return {
    set(value: boolean) {
      dark = value;
      listeners.forEach((l) => l());
    },
    listeners,
  };
}

const theme = () => document.documentElement.dataset.theme;

describe("theme preference", () => {
  afterEach(() => {
    vi.restoreAllMocks();
    delete (window as { matchMedia?: unknown }).matchMedia;
  });

  it.each([
    [null, "system"],
    ["light", "light"],
    ["dark", "dark"],
    ["system", "system"],
    ["Dark", "system"],
    ["", "system"],
  ])("stored %j reads as %s", (stored, pref) => {
    if (stored !== null) localStorage.setItem("kiv-mail-theme", stored);
    expect(readThemePreference()).toBe(pref);
  });

  it("an unreadable store reads as system", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(readThemePreference()).toBe("system");
  });

  it.each([
    ["light", false, "light"],
    ["dark", false, "dark"],
    ["system", true, "dark"],
    ["system", false, "light"],
  ] as const)("applying %s with a dark system %j gives %s", (pref, dark, applied) => {
    fakeSystem(dark);
    applyTheme(pref);
    expect(theme()).toBe(applied);
  });

  it("system is light where the environment cannot tell", () => {
    applyTheme("system");
    expect(theme()).toBe("light");
    expect(watchSystemTheme(() => {})).toBeTypeOf("function");
  });

  it("stores and applies, and still applies when storage refuses", () => {
    fakeSystem(true);
    setThemePreference("system");
    expect(localStorage.getItem("kiv-mail-theme")).toBe("system");
    expect(theme()).toBe("dark");
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("full");
    });
    setThemePreference("light");
    expect(theme()).toBe("light");
  });

  it("reports system changes until unsubscribed", () => {
    const system = fakeSystem(false);
    const handler = vi.fn();
    const stop = watchSystemTheme(handler);
    system.set(true);
    expect(handler).toHaveBeenCalledTimes(1);
    stop();
    system.set(false);
    expect(handler).toHaveBeenCalledTimes(1);
    expect(system.listeners.size).toBe(0);
  });
});
