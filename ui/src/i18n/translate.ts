import { enUS, enUSCountForms } from "./en-US";
import type { CountForms, Dictionary, Locale, TextValues } from "./types";
import { zhCN } from "./zh-CN";

export const dictionaries: Record<Locale, Dictionary> = { "zh-CN": zhCN, "en-US": enUS };
// Chinese counts have one form.
export const countForms: Record<Locale, CountForms> = { "zh-CN": {}, "en-US": enUSCountForms };

// Each locale's plural category of a count, written out rather than asked of
// Intl.PluralRules: the page's first Intl formatter costs the start 15-40 ms of
// locale data set-up, and the list's toolbar counts its rows in the first
// render. English: one for a whole 1, its sign aside; Chinese has one form.
export const pluralCategory: Record<Locale, (n: number) => Intl.LDMLPluralRule> = {
  "zh-CN": () => "other",
  "en-US": (n) => (Math.abs(n) === 1 ? "one" : "other"),
};

export const LOCALE_STORAGE_KEY = "kiv-mail-locale";

/** The text at exactly the end of the dotted path, or undefined. */
export function lookup(dict: Dictionary, key: string): string | undefined {
  let node: string | Dictionary | undefined = dict;
  for (const name of key.split(".")) {
    if (typeof node !== "object" || !Object.hasOwn(node, name)) return undefined;
    node = node[name];
  }
  return typeof node === "string" ? node : undefined;
}

export function hasKey(locale: Locale, key: string): boolean {
  return lookup(dictionaries[locale], key) !== undefined;
}

export function fillPlaceholders(text: string, values?: TextValues): string {
  if (!values) return text;
  let out = text;
  for (const [name, value] of Object.entries(values)) {
    out = out.split(`{${name}}`).join(String(value));
  }
  return out;
}

/** The locale's form of a key's text for the count {n}, when it has one. */
function countForm(locale: Locale, key: string, values?: TextValues): string | undefined {
  const forms = Object.hasOwn(countForms[locale], key) ? countForms[locale][key] : undefined;
  const n = values?.n;
  if (!forms || n === undefined || n === "" || !Number.isFinite(Number(n))) return undefined;
  const category = pluralCategory[locale](Number(n));
  return category === "other" ? undefined : forms[category];
}

/** Text of a key in a locale, falling back to zh-CN and then to the key itself. */
export function translate(locale: Locale, key: string, values?: TextValues): string {
  const text = countForm(locale, key, values) ?? lookup(dictionaries[locale], key) ?? lookup(dictionaries["zh-CN"], key) ?? key;
  return fillPlaceholders(text, values);
}

export function isLocale(value: unknown): value is Locale {
  return value === "zh-CN" || value === "en-US";
}

export function detectLocale(): Locale {
  if (typeof navigator === "undefined") return "zh-CN";
  const languages =
    navigator.languages && navigator.languages.length > 0 ? navigator.languages : [navigator.language];
  for (const lang of languages) {
    const lower = (lang ?? "").toLowerCase();
    if (lower.startsWith("zh")) return "zh-CN";
    if (lower.startsWith("en")) return "en-US";
  }
  return "en-US";
}

export function readStoredLocale(): Locale | null {
  try {
    const stored = window.localStorage.getItem(LOCALE_STORAGE_KEY);
    return isLocale(stored) ? stored : null;
  } catch {
    return null;
  }
}

export function storeLocale(locale: Locale): void {
  try {
    window.localStorage.setItem(LOCALE_STORAGE_KEY, locale);
  } catch {
    // The choice still holds for as long as the window stays open.
  }
}

export function initialLocale(): Locale {
  return readStoredLocale() ?? detectLocale();
}

/** The root element carries the locale for styles and for texts read outside React. */
export function applyLocaleToDocument(locale: Locale): void {
  const root = document.documentElement;
  root.lang = locale;
  root.dataset.locale = locale;
}
