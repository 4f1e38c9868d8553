// Renders the window as main.tsx mounts it, in English unless asked.
import { render } from "@testing-library/react";
import { App } from "../App";
import { ToastProvider } from "../components/Toast";
import { LocaleProvider } from "../i18n/LocaleProvider";
import type { Locale } from "../i18n/types";

export function renderApp(locale: Locale = "en-US") {
  return render(
    <LocaleProvider initial={locale}>
      <ToastProvider>
        <App />
      </ToastProvider>
    </LocaleProvider>,
  );
}
