// The AI settings dialog on the real back end: a slot chosen from the
// catalogue and saved with its key through kiv-invoke, the key gone from
// the page and its storage, the stored slot shown again on reopening; and a
// slot stored with a loopback address tested from the panel against a
// provider fake in this process that speaks OpenAI chat completions.
// Builds whose menu has no AI settings item skip it.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { backendBridge, startBackend } from "./backend.mjs";
import { openUi } from "./harness.mjs";
import { BACKEND_STEP_MS } from "./wait.mjs";

const configured = Boolean(process.env.KIV_INVOKE_BIN || process.env.KIV_BINARY_DIR);
const KEY = "sk-browser-secret-7f3a";
const WRONG_KEY = "sk-browser-wrong-91c2";

/** A loopback OpenAI chat-completions provider: any key but WRONG_KEY gets an answer. */
async function startProvider() {
  const requests = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      requests.push({ path: req.url, headers: req.headers, body: Buffer.concat(chunks).toString("utf8") });
      if (req.headers.authorization === `Bearer ${WRONG_KEY}`) {
        // Providers echo the key they refused; the panel must not show it.
        const body = JSON.stringify({ error: { message: `Incorrect API key provided: ${WRONG_KEY}`, type: "invalid_request_error" } });
        res.writeHead(401, { "content-type": "application/json" }).end(body);
        return;
      }
      const body = JSON.stringify({
        id: "c1",
        object: "chat.completion",
        choices: [{ index: 0, message: { role: "assistant", content: "pong" }, finish_reason: "stop" }],
        usage: { prompt_tokens: 12, completion_tokens: 1, total_tokens: 13 },
      });
      res.writeHead(200, { "content-type": "application/json" }).end(body);
    });
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return { requests, baseUrl: `http://127.0.0.1:${server.address().port}/v1`, close: () => new Promise((ok) => server.close(ok)) };
}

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
    await again.getByRole("button", { name: "关闭" }).first().click();
  });

  test("a slot with a loopback address tests from the panel: the latency, then a refused key's detail", async (t) => {
    const { page } = ui;
    const probe = await openSettings(t);
    if (!probe) return;
    await probe.getByRole("button", { name: "关闭" }).first().click();
    await probe.waitFor({ state: "detached" });
    const provider = await startProvider();
    t.after(() => provider.close());
    const slot = { providerId: "openai", modelId: "gpt-6", baseUrl: provider.baseUrl, format: "openai_chat" };
    const none = { providerId: "", modelId: "", baseUrl: "", format: "" };
    const set = await backend.invoke("ai_config_set", { cfg: { assistant: slot, summarizer: none, embedding: none } });
    assert.equal(set.ok, true, JSON.stringify(set));
    const dialog = await openSettings(t);
    await dialog.getByTestId("ai-model").locator("option:checked", { hasText: "GPT-6" }).waitFor({ state: "attached" });
    await dialog.getByTestId("ai-api-key").fill(` ${KEY} `);
    await dialog.getByTestId("ai-test").click();
    await ui.shown(/^连接正常（\d+ ms）$/);
    const seen = provider.requests.at(-1);
    assert.equal(seen.path, "/v1/chat/completions");
    assert.equal(seen.headers.authorization, `Bearer ${KEY}`);
    // The stored slot kept its loopback address: the model list matched it by name only.
    assert.equal((await backend.invoke("ai_config_get")).data.assistant.baseUrl, provider.baseUrl);

    await dialog.getByTestId("ai-api-key").fill(WRONG_KEY);
    await dialog.getByTestId("ai-test").click();
    const notice = dialog.getByTestId("ai-notice");
    await ui.shown(/^[A-Z_]+: /);
    const detail = await notice.textContent();
    assert.equal(detail.includes(WRONG_KEY), false, detail);
    assert.equal((await page.content()).includes(WRONG_KEY), false);
    await page.screenshot({ path: join(tmpdir(), "kiv-ui-ai-settings-test.png") });
    assert.deepEqual(ui.problems, []);
  });
});
