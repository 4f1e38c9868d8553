// Updates on the real back end: the page's update controller and panel
// against kiv-invoke and the update fake (TLS, range requests). "More" →
// updates opens About and checks; the floating notice shows the offer; a
// download shows its progress, is cancelled and resumed, and "Start
// installer" hands the verified package to the (recorded) system installer,
// after which the program exits.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, test } from "node:test";
import { backendBridge, startBackend } from "./backend.mjs";
import { openUi } from "./harness.mjs";
import { BACKEND_STEP_MS, eventually } from "./wait.mjs";

const configured = Boolean(process.env.KIV_INVOKE_BIN || process.env.KIV_BINARY_DIR);
const WORK_MS = 90_000;
const SIZE = 6_000_000;

function fakePath() {
  return process.env.KIV_UPDATE_FAKE || join(process.env.KIV_BINARY_DIR ?? "", "tests/support/servers/test-update-fake");
}

// The fake as a line child: the first line describes it, each request gets {"ok":true}.
async function startFake() {
  const child = spawn(fakePath(), [String(SIZE)], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const queue = [];
  let wake = null;
  lines.on("line", (line) => {
    queue.push(JSON.parse(line));
    wake?.();
  });
  const next = async () => {
    await eventually(() => queue.length > 0, "the update fake's line", 60_000);
    return queue.shift();
  };
  const info = await next();
  return {
    info,
    async send(request) {
      child.stdin.write(`${JSON.stringify(request)}\n`);
      return next();
    },
    async close() {
      child.stdin.end();
      await new Promise((ok) => child.once("exit", ok));
    },
  };
}

describe("updates on the real back end", { skip: !configured && "KIV_BINARY_DIR is not set", timeout: 480_000 }, () => {
  let fake;
  let backend;
  let ui;

  before(async () => {
    fake = await startFake();
    backend = await startBackend({
      args: [
        ...fake.info.connectTo.map((c) => `--update-connect-to=${c}`),
        `--update-ca=${fake.info.ca}`,
        // The stalled request must outlast the slowest click that cancels it.
        "--update-limits-ms=60000,600000,900000",
      ],
    });
    ui = await openUi({ locale: "en-US", bridge: backendBridge(backend), stepTimeoutMs: BACKEND_STEP_MS });
  });
  after(async () => {
    await ui?.close();
    // The fake first: closing it ends a held download, which the back end
    // would otherwise wait for before it exits.
    await fake?.close();
    await backend?.close().catch(() => {});
  });

  // Waits for the download bar to show `value` percent; a timeout names
  // what was read last, the dialogs on the page and the back end's status.
  async function barShows(bar, value) {
    let last = null;
    try {
      await eventually(
        async () => {
          last = await bar.getAttribute("aria-valuenow").catch((e) => `(${e.message.split("\n")[0]})`);
          return last === value;
        },
        `${value}% on the bar`,
        WORK_MS,
      );
    } catch (e) {
      const dialogs = await ui.page.locator("[role=dialog]").allInnerTexts().catch(() => []);
      const status = await backend.invoke("update_status").catch((x) => String(x));
      assert.fail(
        `${e.message}; last read: ${last}; dialogs: ${JSON.stringify(dialogs)}; ` +
          `update_status: ${JSON.stringify(status)}; page problems: ${JSON.stringify(ui.problems)}`,
      );
    }
  }

  test("more → updates, the notice, progress, cancel and resume, then the installer", async () => {
    const { page } = ui;
    // The window's own size: in a smaller view the notice, drawn above
    // other content, covers the lower items of the "more" menu.
    await page.setViewportSize({ width: 1440, height: 900 });
    await fake.send({ fault: "stall", bytes: 2_000_000 });
    // The page checks once on its own a few seconds after it opens; waited
    // for, so that it cannot land after the cancel below and show a fresh
    // offer instead of the resume.
    await page
      .getByRole("region", { name: "Software updates" })
      .getByText("Version 0.4.0 is available")
      .waitFor({ timeout: WORK_MS });
    // "More" → updates opens About and checks. About first shows the
    // offer already known, with its download button, until the check's
    // "checking" state is drawn; a click in that moment is ignored while the
    // check runs. So the offer is awaited only once the check has reached
    // the service: it clears the offer while it runs.
    const { catalogueRequests: checksBefore } = await fake.send({});
    await page.getByRole("button", { name: "More options" }).click();
    await page.getByRole("menuitem", { name: "Check for updates" }).click();
    await eventually(
      async () => (await fake.send({})).catalogueRequests > checksBefore,
      "the check from the menu at the update service",
      WORK_MS,
    );
    const about = page.getByRole("dialog");
    await about.getByText("New version").waitFor({ timeout: WORK_MS });
    await about.getByText("Faster search").count();
    await mkdir(join(backend.dataDir, "shots"), { recursive: true });
    await page.screenshot({ path: join(backend.dataDir, "shots", "about.png") });
    await about.getByRole("button", { name: "Download update" }).click();
    const bar = about.getByRole("progressbar", { name: "Update download progress" });
    await barShows(bar, "33");
    assert.match(await bar.getAttribute("aria-valuetext"), /^33%, 2 MB \/ 6 MB$/);
    await about.getByRole("button", { name: "Cancel download" }).click();
    await about.getByText("Download cancelled").waitFor({ timeout: WORK_MS });
    await about.getByText("Download progress has been saved.").waitFor();
    await fake.send({ release: true });
    await fake.send({ fault: "none" });

    // Closed About: the floating notice offers the resume.
    await page.keyboard.press("Escape");
    const notice = page.getByRole("region", { name: "Software updates" });
    await notice.getByRole("button", { name: "Resume download" }).click();
    await notice.getByRole("button", { name: "Start installer" }).waitFor({ timeout: WORK_MS });
    await page.screenshot({ path: join(backend.dataDir, "shots", "ready.png") });
    await notice.getByRole("button", { name: "Start installer" }).click();
    await eventually(() => backend.shellLines().some((l) => l.openPath), "the installer handed over", WORK_MS);
    const opened = backend.shellLines().find((l) => l.openPath).openPath;
    assert.equal(opened.sha256, fake.info.sha256);
    assert.ok(opened.path.endsWith(join("com.zembrik.mail", "updates", fake.info.sha256, "package.deb")));
    const { code } = await backend.exited;
    assert.equal(code, 0);
    assert.deepEqual(ui.problems.filter((p) => !/kiv-invoke exited/.test(p)), []);
  });
});
