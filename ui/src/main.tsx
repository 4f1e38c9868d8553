// First: React takes its task queue from what the page holds when it loads.
import "./app/pageTasks";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { takeFirstInbox } from "./app/firstInbox";
import { startEarlyLoads } from "./app/startup";
import { applyPlatform, inShell } from "./bridge";
import { takeFirstLoads } from "./commands";
import { ToastProvider } from "./components/Toast";
import { LocaleProvider } from "./i18n/LocaleProvider";
import { applyTheme, readThemePreference } from "./theme/theme";
import { installDragRegions } from "./windowOps";
import "./theme/tokens.css";

// The start-up benchmark's step: the bundle has arrived and run up to here.
performance.mark("kiv:script-start");
applyPlatform();
// Before the first paint, so the page never flashes in the wrong theme.
applyTheme(readThemePreference());
installDragRegions();
if (inShell()) {
  takeFirstLoads();
  // The early loads skip what the document answered, so the first inbox is
  // taken from its answers only after them.
  startEarlyLoads();
  takeFirstInbox();
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <LocaleProvider>
      <ToastProvider>
        <App />
      </ToastProvider>
    </LocaleProvider>
  </StrictMode>,
);
