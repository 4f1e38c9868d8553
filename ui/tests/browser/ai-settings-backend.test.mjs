// The AI settings dialog on the real back end: a slot chosen from the
// catalogue and saved with its key through kiv-invoke, the key gone from
// the page and its storage, the stored slot shown again on reopening.
// Builds whose menu has no AI settings item skip it.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { backendBridge, startBackend } from "./backend.mjs";
import { openUi } from "./harness.mjs";
import { BACKEND_STEP_MS } from "./wait.mjs";

const configured = Boolean(process.env.KIV_INVOKE_BIN || process.env.KIV_BINARY_DIR);
const KEY = "sk-browser-secret-7f3a";

describe("AI settings on the real back end", { skip: !configured && "KIV_BINARY_DIR is not set", timeout: 300_000 }, () => {
  let backend;
  let ui;
  const calls = [];

  before(async () => {
    backend = await startBackend();
    const real = backendBridge(backend);
    ui = await openUi({
      locale: "zh-CN",
      stepTimeoutMs: BACKEND_STEP_MS,
      bridge: {
        ...real,
        invoke: (name, args) => {
          calls.push({ name, args });
          return real.invoke(name, args);
        },
      },
    });
  });
  after(async () => {
    await ui?.close();
    await backend?.close();
  });

  const openSettings = async (t) => {
    const { page } = ui;
    await page.getByRole("button", { name: "更多选项" }).click();
    const item = page.getByRole("menuitem", { name: "AI 设置" });
    if ((await item.count()) === 0) {
      await page.keyboard.press("Escape");
      t.skip("AI settings are off in this build");
      return null;
    }
    await item.click();
    const dialog = page.getByRole("dialog", { name: "AI 设置" });
    await dialog.getByTestId("ai-settings-panel").waitFor();
    return dialog;
  };

  test("a slot saved with its key is stored, and the key is kept nowhere in the page", async (t) => {
    const { page } = ui;
    const dialog = await openSettings(t);
    if (!dialog) return;
    await dialog.getByTestId("ai-provider").selectOption("openai");
    await dialog.getByTestId("ai-model").selectOption("gpt-6");
    await dialog.getByTestId("ai-api-key").fill(` ${KEY} `);
    await dialog.getByTestId("ai-save").click();
    await ui.shown(/^已保存。$/);
    assert.equal(await dialog.getByTestId("ai-api-key").inputValue(), "");

    assert.deepEqual(
      calls.filter((c) => c.name === "ai_secret_set" || c.name === "ai_config_set").map((c) => c.name),
      ["ai_secret_set", "ai_config_set"],
    );
    const stored = await backend.invoke("ai_config_get");
    assert.equal(stored.ok, true, JSON.stringify(stored));
    assert.deepEqual(stored.data.assistant, {
      providerId: "openai",
      modelId: "gpt-6",
      baseUrl: "https://api.openai.com/v1",
      format: "openai_chat",
    });
    const html = await page.content();
    assert.equal(html.includes(KEY), false);
    const storage = await page.evaluate(() => JSON.stringify({ ...localStorage, ...sessionStorage }));
    assert.equal(storage.includes(KEY), false);

    // Reopened, the dialog reads the stored slot back.
    await dialog.getByRole("button", { name: "关闭" }).first().click();
    await dialog.waitFor({ state: "detached" });
    const again = await openSettings(t);
    await again.getByTestId("ai-model").locator("option:checked", { hasText: "GPT-6" }).waitFor({ state: "attached" });
    assert.equal(await again.getByTestId("ai-provider").inputValue(), "openai");
    assert.deepEqual(ui.problems, []);
  });
});
