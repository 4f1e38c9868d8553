import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  delete window.__KIV_BRIDGE__;
  delete document.documentElement.dataset.locale;
  delete document.documentElement.dataset.theme;
});
