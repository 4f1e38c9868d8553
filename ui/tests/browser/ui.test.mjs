import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { DIST_DIR, openUi } from "./harness.mjs";
import { UI_STEP_MS, eventually } from "./wait.mjs";

const rootAttr = (page, name) => page.evaluate((n) => document.documentElement.getAttribute(n), name);

// Picks a checkable item of the "more" menu.
async function choose(page, moreLabel, name) {
  await page.getByRole("button", { name: moreLabel }).click();
  await page.getByRole("menu").getByRole("menuitemcheckbox", { name }).click();
}

test("the built page has no inline script or style and only relative asset URLs", async () => {
  const html = await readFile(join(DIST_DIR, "index.html"), "utf8");
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/);
  assert.doesNotMatch(html, /<style|\sstyle=/);
  const urls = [...html.matchAll(/\b(?:src|href)="([^"]+)"/g)].map((m) => m[1]);
  assert.ok(urls.length >= 2, html);
  for (const url of urls) assert.match(url, /^\.\/assets\//);
});

describe("outside the shell", { timeout: 60_000 }, () => {
  let ui;
  before(async () => {
    ui = await openUi({ locale: "zh-CN" });
  });
  after(async () => ui?.close());

  test("loads under the page's policy without errors or window controls", async () => {
    const { page } = ui;
    assert.equal(await page.title(), "KIV Mail");
    assert.equal(await rootAttr(page, "data-platform"), "other");
    assert.equal(await rootAttr(page, "data-locale"), "zh-CN");
    assert.equal(await page.getByTestId("window-controls").count(), 0);
    await page.getByRole("button", { name: "更多选项" }).waitFor();
    await page.waitForFunction(() => document.querySelector("header img")?.naturalWidth === 64);
    assert.deepEqual(ui.problems, []);
  });

  test("a command fails softly with a toast", async () => {
    const { page } = ui;
    await page.getByRole("button", { name: "更多选项" }).click();
    await page.getByRole("menuitem", { name: "诊断连接" }).click();
    await page.getByText("连接失败：操作失败：请稍后重试。").waitFor();
    assert.deepEqual(ui.problems, []);
  });

  test("switches language and keeps it across a reload", async () => {
    const { page } = ui;
    await choose(page, "更多选项", "English");
    await page.getByRole("button", { name: "More options" }).waitFor();
    assert.equal(await rootAttr(page, "lang"), "en-US");
    await page.reload();
    await page.getByRole("button", { name: "More options" }).waitFor();
    await choose(page, "More options", "简体中文");
    await page.getByRole("button", { name: "更多选项" }).waitFor();
    assert.equal(await rootAttr(page, "data-locale"), "zh-CN");
  });

  test("switches theme; the system preference follows the system without a reload", async () => {
    const { page } = ui;
    const canvas = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(await canvas(), "rgb(247, 248, 250)");
    await choose(page, "更多选项", "深色");
    assert.equal(await rootAttr(page, "data-theme"), "dark");
    assert.equal(await canvas(), "rgb(23, 24, 28)");
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), "dark");

    await choose(page, "更多选项", "跟随系统");
    assert.equal(await rootAttr(page, "data-theme"), "light");
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");

    await choose(page, "更多选项", "浅色");
    await page.emulateMedia({ colorScheme: "light" });
    await page.emulateMedia({ colorScheme: "dark" });
    assert.equal(await rootAttr(page, "data-theme"), "light");
    await page.reload();
    await page.getByTestId("app-shell").waitFor();
    assert.equal(await rootAttr(page, "data-theme"), "light");
    assert.deepEqual(ui.problems, []);
  });
});

describe("inside the shell (injected bridge)", { timeout: 60_000 }, () => {
  let ui;
  const calls = [];
  const windowOps = [];
  before(async () => {
    ui = await openUi({
      locale: "en-US",
      bridge: {
        invoke: async (name, args) => {
          calls.push([name, args]);
          if (name === "ping") return { ok: true, data: "pong" };
          if (name === "app_about") return { ok: true, data: { name: "KIV Mail", version: "0.1.0", commit: "abc1234" } };
          throw new Error(`unknown command ${name}`);
        },
        window: async (op) => {
          windowOps.push(op);
          return op === "isMaximized" ? false : undefined;
        },
      },
    });
  });
  after(async () => ui?.close());

  test("commands reach the bridge and their replies show", async () => {
    const { page } = ui;
    await page.getByRole("button", { name: "More options" }).click();
    await page.getByRole("menuitem", { name: "Diagnostics" }).click();
    await page.getByText("Connection OK: pong").waitFor();
    // The window loads its accounts first; ping goes without arguments.
    assert.deepEqual(calls.filter((c) => c[0] === "ping"), [["ping", undefined]]);

    await page.getByRole("button", { name: "More options" }).click();
    await page.getByRole("menuitem", { name: "About KIV Mail" }).click();
    await page.getByRole("dialog", { name: "About" }).getByText("Version 0.1.0 · abc1234").waitFor();
    await page.keyboard.press("Escape");
    assert.equal(await page.getByRole("dialog").count(), 0);
  });

  test("the test bridge refuses an unknown command as the shell does", async () => {
    const reply = await ui.page.evaluate(() =>
      window.__KIV_BRIDGE__.invoke("no_such_command").then(
        () => "resolved",
        (err) => err.message,
      ),
    );
    assert.equal(reply, "unknown command no_such_command");
  });

  test("window controls drive the window", async () => {
    const { page } = ui;
    const controls = page.getByTestId("window-controls");
    await controls.getByRole("button", { name: "Minimize" }).click();
    await controls.getByRole("button", { name: "Maximize" }).click();
    await controls.getByRole("button", { name: "Close" }).click();
    // Window operations travel from the page to Node asynchronously.
    await eventually(
      () => ["isMaximized", "minimize", "toggleMaximize", "close"].every((op) => windowOps.includes(op)),
      "the four window operations",
      UI_STEP_MS,
    );
    assert.deepEqual(ui.problems, []);
  });
});
