// The languages the reader translates into, the interface's own one among
// them, their labels and the tag each is sent with.
import type { Locale } from "../i18n/types";

export const translationLanguages = ["en", "zh", "ja", "es", "de", "ko", "pt", "fr", "it", "ru", "id"] as const;
export type TranslationLanguage = (typeof translationLanguages)[number];

export function isTranslationLanguage(code: string): code is TranslationLanguage {
  return (translationLanguages as readonly string[]).includes(code);
}

/** The locale's language when it is one of the eleven, else Chinese. */
export function interfaceLanguage(locale: string): TranslationLanguage {
  const code = locale.split("-")[0].toLowerCase();
  return isTranslationLanguage(code) ? code : "zh";
}

/** The tag the text command gets: Chinese goes as simplified Chinese of China. */
export function targetLangFor(language: TranslationLanguage): string {
  return language === "zh" ? "zh-CN" : language;
}

/** The language's name in the locale; Chinese interfaces name English and Chinese their own way. */
export function languageLabel(code: string, locale: Locale | string): string {
  if (/^zh/i.test(locale)) {
    if (code === "en") return "英文";
    if (code === "zh") return "简体中文";
  }
  try {
    const name = new Intl.DisplayNames([locale], { type: "language", fallback: "none" }).of(code === "zh" ? "zh-Hans" : code);
    return name || code;
  } catch {
    return code;
  }
}
