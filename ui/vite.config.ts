import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [react()],
  // The shell serves the page from its own URI scheme, so every asset URL is
  // relative to the page.
  base: "./",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The preload polyfill would be one more script for the page's policy to admit.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    // The page comes from the program's own asset table, never over a
    // network, so its one main chunk costs no download time; only what few
    // readers need (the language detector) is split off.
    chunkSizeWarningLimit: 1024,
    // Escaped to ASCII, the script decodes to a one-byte string in the web
    // process: the Chinese texts alone made the whole 400 KB a two-byte one.
    rolldownOptions: { output: { charset: "ascii" } },
  },
  test: {
    environment: "jsdom",
    // One jsdom per worker rather than per file: its set-up took as long as
    // the tests themselves. The per-test clean-up in the setup file keeps
    // the files apart, and they pass in any order.
    isolate: false,
    globals: true,
    setupFiles: ["./src/test-setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    // Bounds sized to a loaded machine (CI shares its cores with other
    // work): window tests that take 0.5 s alone took over 5 s, vitest's
    // default, at a load of 40 on 8 cores.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    css: { modules: { classNameStrategy: "non-scoped" } },
  },
});
