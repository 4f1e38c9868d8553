import react from "@vitejs/plugin-react";
import { configDefaults, defineConfig } from "vitest/config";

const freshModuleFiles = ["src/compose/composerLoading.test.tsx"];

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
    // Files that need the window's modules fresh (a module mocked before
    // its first load, a lazy chunk not yet fetched) run in a project of
    // their own with a module registry per file: in a shared worker another
    // file may already have loaded what they hold back.
    projects: [
      {
        extends: true,
        test: {
          name: "window",
          include: ["src/**/*.test.{ts,tsx}"],
          exclude: [...configDefaults.exclude, ...freshModuleFiles],
        },
      },
      { extends: true, test: { name: "fresh-modules", isolate: true, include: freshModuleFiles } },
    ],
    globals: true,
    setupFiles: ["./src/test-setup.ts"],
    // Bounds sized to a loaded machine (CI shares its cores with other
    // work): window tests that take 0.5 s alone took over 5 s, vitest's
    // default, at a load of 40 on 8 cores.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    css: { modules: { classNameStrategy: "non-scoped" } },
  },
});
