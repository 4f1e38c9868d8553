// Renders the window as main.tsx mounts it, in English.
import { render } from "@testing-library/react";
import { App } from "../App";
import { ToastProvider } from "../components/Toast";
import { LocaleProvider } from "../i18n/LocaleProvider";

export function renderApp() {
  return render(
    <LocaleProvider initial="en-US">
      <ToastProvider>
        <App />
      </ToastProvider>
    </LocaleProvider>,
  );
}
