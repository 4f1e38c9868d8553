// Builds the test host page of ui/tests/host (the smart views the frame
// does not show) into a temporary directory that `openUi({dist})` serves.
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { build } from "vite";

const hostRoot = fileURLToPath(new URL("../host/", import.meta.url));

/** Resolves to {dir, remove}; `dir` holds the built page and its assets. */
export async function buildHostPage() {
  const dir = await mkdtemp(join(tmpdir(), "kiv-ui-host-"));
  await build({
    configFile: false,
    root: hostRoot,
    base: "./",
    logLevel: "warn",
    plugins: [react()],
    build: { outDir: dir, emptyOutDir: true, modulePreload: { polyfill: false }, assetsInlineLimit: 0 },
  });
  return { dir, remove: () => rm(dir, { recursive: true, force: true }) };
}
