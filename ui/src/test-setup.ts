import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// findBy… and waitFor wait on conditions; on a loaded machine a render
// that takes 100 ms alone can take seconds, so their bound is not the
// library's 1 s.
configure({ asyncUtilTimeout: 20_000 });

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  delete window.__KIV_BRIDGE__;
  delete document.documentElement.dataset.locale;
  delete document.documentElement.dataset.theme;
});
