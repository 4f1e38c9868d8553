import { createContext, useCallback, useContext, useLayoutEffect, useMemo, useState, type ReactNode } from "react";
import { applyLocaleToDocument, initialLocale, storeLocale, translate } from "./translate";
import type { Locale, TextValues, TFunction } from "./types";

export interface LocaleContextValue {
  locale: Locale;
  setLocale: (locale: Locale) => void;
  t: TFunction;
}

const zhT: TFunction = (key, values) => translate("zh-CN", key, values);

const fallbackValue: LocaleContextValue = { locale: "zh-CN", setLocale: () => {}, t: zhT };

const LocaleContext = createContext<LocaleContextValue | null>(null);

export function LocaleProvider({ initial, children }: { initial?: Locale; children?: ReactNode }) {
  const [locale, setLocaleState] = useState<Locale>(() => initial ?? initialLocale());

  useLayoutEffect(() => {
    applyLocaleToDocument(locale);
  }, [locale]);

  const setLocale = useCallback((next: Locale) => {
    storeLocale(next);
    setLocaleState(next);
  }, []);

  const value = useMemo<LocaleContextValue>(
    () => ({ locale, setLocale, t: (key: string, values?: TextValues) => translate(locale, key, values) }),
    [locale, setLocale],
  );
  return <LocaleContext.Provider value={value}>{children}</LocaleContext.Provider>;
}

export function useLocale(): LocaleContextValue {
  return useContext(LocaleContext) ?? fallbackValue;
}

export function useT(): TFunction {
  return useLocale().t;
}
