import { act, render, renderHook, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { enUS } from "./en-US";
import { LocaleProvider, useLocale } from "./LocaleProvider";
import { countForms, detectLocale, dictionaries, lookup, pluralCategory, translate } from "./translate";
import { LOCALES, type Dictionary } from "./types";
import { zhCN } from "./zh-CN";

function keysOf(dict: Dictionary, prefix = ""): string[] {
  return Object.entries(dict).flatMap(([name, value]) =>
    typeof value === "string" ? [prefix + name] : keysOf(value, `${prefix}${name}.`),
  );
}

function markers(text: string): string[] {
  return [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
}

describe("dictionaries", () => {
  const zhKeys = keysOf(zhCN);
  const enKeys = keysOf(enUS);

  it("have the same key set", () => {
    expect(enKeys).toEqual(zhKeys);
    expect(zhKeys.length).toBeGreaterThan(600);
  });

  it("use the same placeholders for each key and leave no text empty", () => {
    const mismatched = zhKeys.filter((key) => {
      const zh = translate("zh-CN", key);
      const en = translate("en-US", key);
      return !zh || !en || markers(zh).join() !== markers(en).join();
    });
    expect(mismatched).toEqual([]);
  });
});

describe("count forms", () => {
  it("belong to a text of the dictionary and use its placeholders", () => {
    for (const locale of LOCALES) {
      for (const [key, forms] of Object.entries(countForms[locale])) {
        const text = lookup(dictionaries[locale], key);
        expect(text, key).toBeDefined();
        expect(markers(text!), key).toContain("n");
        for (const form of Object.values(forms)) expect(markers(form!), key).toEqual(markers(text!));
      }
    }
    expect(Object.keys(countForms["en-US"])).toContain("mail.batchDone");
  });

  it("fall in the engine's plural category of the count", () => {
    const counts = [-2, -1, -0, 0, 0.5, 1, 1.5, 2, 3, 11, 21, 101, 1e21];
    for (const locale of LOCALES) {
      const rules = new Intl.PluralRules(locale);
      for (const n of counts) expect(pluralCategory[locale](n), `${locale} ${n}`).toBe(rules.select(n));
    }
  });
});

describe("translate", () => {
  it.each([
    ["zh-CN", "mail.unread", { n: 3 }, "3 未读"],
    ["en-US", "mail.unread", { n: 3 }, "3 unread"],
    ["en-US", "mail.unread", undefined, "{n} unread"],
    ["en-US", "mail.unread", { other: 1 }, "{n} unread"],
    ["en-US", "mail.unreadTotal", { total: 9, n: 2 }, "2 unread of 9"],
    ["en-US", "mail.misspelt", undefined, "mail.misspelt"],
    ["en-US", "ai.autonomy.level", undefined, "ai.autonomy.level"],
    ["en-US", "mail.unread.deeper", undefined, "mail.unread.deeper"],
    ["en-US", "ai.autonomy.level.L1.name", undefined, "L1 Confirm everything (recommended)"],
    ["en-US", "provider.126", undefined, "126 Mail"],
    ["en-US", "mail.batchDone", { n: 1 }, "Updated 1 message"],
    ["en-US", "mail.batchDone", { n: "1" }, "Updated 1 message"],
    ["en-US", "mail.batchDone", { n: 0 }, "Updated 0 messages"],
    ["en-US", "mail.batchDone", { n: 2 }, "Updated 2 messages"],
    ["en-US", "mail.batchDone", { n: 1.5 }, "Updated 1.5 messages"],
    ["en-US", "mail.batchDone", undefined, "Updated {n} messages"],
    ["en-US", "mail.batchDone", { n: "" }, "Updated  messages"],
    ["zh-CN", "mail.batchDone", { n: 1 }, "已处理 1 封邮件"],
    ["en-US", "composer.archivePendingCount", { n: 1 }, "1 outgoing record pending confirmation"],
    ["en-US", "mail.unread", { n: 1 }, "1 unread"],
    ["en-US", "toString", undefined, "toString"],
    ["en-US", "", undefined, ""],
  ] as const)("%s %s %j → %j", (locale, key, values, text) => {
    expect(translate(locale, key, values)).toBe(text);
  });

  it("replaces a marker that appears twice", () => {
    // No dictionary text repeats a marker, so use the placeholder step through a missing key.
    expect(translate("en-US", "{a} and {a}", { a: "x" })).toBe("x and x");
  });

  it("keeps replacement text literal", () => {
    expect(translate("en-US", "errors.NOT_FOUND", { msg: "$& {msg} $1" })).toBe("Not found: $& {msg} $1");
  });
});

describe("detectLocale", () => {
  afterEach(() => vi.restoreAllMocks());

  function languages(list: string[] | undefined, single = "") {
    vi.spyOn(navigator, "languages", "get").mockReturnValue(list as never);
    vi.spyOn(navigator, "language", "get").mockReturnValue(single);
  }

  it.each([
    [["fr-FR", "en-GB"], "en-US"],
    [["ja"], "en-US"],
    [["zh-TW"], "zh-CN"],
    [["ZH-hans", "en"], "zh-CN"],
    [["de", "EN-us", "zh"], "en-US"],
    [[], "en-US"],
  ])("%j → %s", (list, locale) => {
    languages(list);
    expect(detectLocale()).toBe(locale);
  });

  it("uses the single browser language when no list is offered", () => {
    languages(undefined, "zh-CN");
    expect(detectLocale()).toBe("zh-CN");
  });
});

describe("LocaleProvider", () => {
  function Probe() {
    const { locale, setLocale, t } = useLocale();
    return (
      <button type="button" onClick={() => setLocale(locale === "zh-CN" ? "en-US" : "zh-CN")}>
        {t("common.close")}
      </button>
    );
  }

  it("answers zh-CN outside a provider", () => {
    const { result } = renderHook(() => useLocale());
    expect(result.current.locale).toBe("zh-CN");
    expect(result.current.t("common.close")).toBe("关闭");
    expect(() => result.current.setLocale("en-US")).not.toThrow();
  });

  it.each([
    ["en-US", ["zh-CN"], "en-US"],
    ["zh-CN", ["en-US"], "zh-CN"],
    ["en", ["fr", "en-GB"], "en-US"],
    ["en", ["zh-TW"], "zh-CN"],
    [null, ["ja"], "en-US"],
  ])("stored %j with browser %j starts in %s", (stored, browser, locale) => {
    if (stored) localStorage.setItem("kiv-mail-locale", stored);
    vi.spyOn(navigator, "languages", "get").mockReturnValue(browser);
    const { result } = renderHook(() => useLocale(), { wrapper: LocaleProvider });
    expect(result.current.locale).toBe(locale);
    vi.restoreAllMocks();
  });

  it("switches, stores the choice and marks the root element", async () => {
    render(
      <LocaleProvider initial="zh-CN">
        <Probe />
      </LocaleProvider>,
    );
    expect(document.documentElement.lang).toBe("zh-CN");
    expect(document.documentElement.dataset.locale).toBe("zh-CN");
    await act(async () => screen.getByRole("button").click());
    expect(screen.getByRole("button")).toHaveTextContent("Close");
    expect(localStorage.getItem("kiv-mail-locale")).toBe("en-US");
    expect(document.documentElement.lang).toBe("en-US");
    expect(document.documentElement.dataset.locale).toBe("en-US");
  });

  it("still switches when local storage refuses writes", async () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("quota", "QuotaExceededError");
    });
    render(
      <LocaleProvider initial="zh-CN">
        <Probe />
      </LocaleProvider>,
    );
    await act(async () => screen.getByRole("button").click());
    expect(screen.getByRole("button")).toHaveTextContent("Close");
    vi.restoreAllMocks();
  });
});
