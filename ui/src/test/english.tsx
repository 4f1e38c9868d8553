// What tests that run in English render inside, and the texts they expect.
import type { ReactNode } from "react";
import { ToastProvider } from "../components/Toast";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { translate } from "../i18n/translate";

/** The render wrapper: the English locale and a toast host. */
export function wrapper({ children }: { children?: ReactNode }) {
  return (
    <LocaleProvider initial="en-US">
      <ToastProvider>{children}</ToastProvider>
    </LocaleProvider>
  );
}

/** A key's English text, as the wrapped component shows it. */
export const enT = (key: string, values?: Record<string, string | number>) => translate("en-US", key, values);
