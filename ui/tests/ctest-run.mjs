// Entry for CTest: `vitest`, `browser <distDir> [file]` or
// `backend <distDir> [file]` (the real-back-end suite; it needs
// KIV_INVOKE_BIN and KIV_SERVERS_LAUNCHER). With a file of tests/browser,
// only that file runs, so each file can be a CTest test of its own.
// Exits 77 (skipped) when the npm tree has not been installed yet, which
// `scripts/install-deps` does.
import { spawnSync } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
const [mode, dir, only] = process.argv.slice(2);

if (!existsSync(join(ui, "node_modules", "vite"))) {
  console.log("ui/node_modules is missing: run scripts/install-deps");
  process.exit(77);
}

function run(args, env = {}) {
  const result = spawnSync(process.execPath, args, { cwd: ui, stdio: "inherit", env: { ...process.env, ...env } });
  if (result.error) throw result.error;
  if (result.status !== 0) process.exit(result.status ?? 1);
}

const bin = (path) => join(ui, "node_modules", path);

switch (mode) {
  case "vitest":
    run([bin("vitest/vitest.mjs"), "run"]);
    break;
  case "browser":
    run(["--test", "--test-concurrency=1", only ? join("tests", "browser", only) : join("tests", "browser")], {
      KIV_UI_DIST: dir,
    });
    break;
  case "backend":
    run(
      [
        "--test",
        "--test-concurrency=1",
        ...(only
          ? [only]
          : readdirSync(join(ui, "tests", "browser")).filter((name) => name.endsWith("backend.test.mjs"))
        ).map((name) => join("tests", "browser", name)),
      ],
      { KIV_UI_DIST: dir },
    );
    break;
  default:
    console.error(`unknown mode ${mode}`);
    process.exit(2);
}
