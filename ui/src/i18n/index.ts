export { LocaleProvider, useLocale, useT } from "./LocaleProvider";
export type { LocaleContextValue } from "./LocaleProvider";
export { detectLocale, dictionaries, hasKey, translate, LOCALE_STORAGE_KEY } from "./translate";
export type { Dictionary, Locale, TextValues, TFunction } from "./types";
