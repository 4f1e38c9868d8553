// The smart inbox groups on a test host page over the real back end:
// Dovecot mail synced by kiv-invoke, the summarizer on an OpenAI-chat
// provider fake in this process that files every message as important.
// Opening the folder classifies it and the groups fill with the message
// ids; two messages of one sender dragged onto "promotion" offer a rule,
// keeping it stores the rule, and that sender's next mail is labelled by
// the rule without a model request. A build whose classification or rule
// commands are not in yet skips it.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, describe, test } from "node:test";
import { backendBridge, serverAccount, startBackend, startServers } from "./backend.mjs";
import { openUi } from "./harness.mjs";
import { buildHostPage } from "./host.mjs";
import { BACKEND_STEP_MS, eventually } from "./wait.mjs";

const configured = Boolean(process.env.KIV_INVOKE_BIN || process.env.KIV_BINARY_DIR);
const KEY = "sk-smart-host-5b1e";
const ACCOUNT = "acc-smart";
const DEALS = "deals@shop.test";
// A classification request, the core's post-processing and the write-back
// on the sanitizer build of a loaded machine.
const CLASSIFY_MS = 3 * BACKEND_STEP_MS;

const CRLF = "\r\n";
let sent = 0;
function mail({ from, subject, body = "Hello." }) {
  sent += 1;
  return [
    `From: ${from}`,
    "To: alice@example.test",
    `Subject: ${subject}`,
    `Date: ${new Date(Date.UTC(2026, 11, 1, 8, sent)).toUTCString().replace("GMT", "+0000")}`,
    `Message-ID: <smart-${sent}@example.test>`,
    "MIME-Version: 1.0",
    "Content-Type: text/plain; charset=utf-8",
    "",
    body,
    "",
  ].join(CRLF);
}

/**
 * The model's text of a chat-completions request body: every message's
 * content, a turn that the core sent as JSON read for its "content".
 */
function promptOf(body) {
  const textOf = (content) => {
    if (typeof content !== "string") return JSON.stringify(content ?? "");
    try {
      const inner = JSON.parse(content);
      return typeof inner?.content === "string" ? inner.content : content;
    } catch {
      return content;
    }
  };
  try {
    return (JSON.parse(body).messages ?? []).map((m) => textOf(m.content)).join("\n");
  } catch {
    return "";
  }
}

/** A loopback OpenAI chat-completions provider that files every listed message as important. */
async function startProvider() {
  const prompts = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const prompt = promptOf(Buffer.concat(chunks).toString("utf8"));
      prompts.push(prompt);
      // The message lines travel JSON-encoded inside the core's user turn.
      const ids = [...prompt.matchAll(/- id=(.+?) \| from=/g)].map((m) => m[1]);
      const items = ids.map((id) => ({ id, class: "important" }));
      const body = JSON.stringify({
        id: "c1",
        object: "chat.completion",
        choices: [{ index: 0, message: { role: "assistant", content: JSON.stringify({ items }) }, finish_reason: "stop" }],
        usage: { prompt_tokens: 12, completion_tokens: 4, total_tokens: 16 },
      });
      res.writeHead(200, { "content-type": "application/json" }).end(body);
    });
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return { prompts, origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((ok) => server.close(ok)) };
}

describe("the smart inbox groups on the real back end", { skip: !configured && "KIV_BINARY_DIR is not set", timeout: 540_000 }, () => {
  let servers;
  let backend;
  let provider;
  let host;
  let ui;
  let folderId;
  // Why the suite skips: a command it needs that this build does not have.
  let missing = "";
  const byMail = new Map();

  const expect = async (name, args) => {
    const answer = await backend.invoke(name, args);
    assert.equal(answer.ok, true, `${name}: ${JSON.stringify(answer)}`);
    return answer.data;
  };
  // The store ids of the folder's messages by subject.
  const readIds = async () => {
    const listed = await expect("mail_list", { accountId: ACCOUNT, folderId, offset: 0, limit: 100, unread: false });
    const rows = Array.isArray(listed) ? listed : (listed.messages ?? listed.items ?? []);
    for (const row of rows) byMail.set(row.subject, row.id);
  };
  const sync = () => expect("sync_account", { accountId: ACCOUNT });
  const item = (cls, id) => ui.page.locator(`[data-testid="inbox-item-${cls}-${id}"]`);
  const hostCalls = () => ui.page.evaluate(() => window.__smartHostCalls);
  // A drag from the message's button onto a group, as synthetic events
  // carrying one DataTransfer from dragstart to drop.
  const drag = (id, fromCls, toCls) =>
    ui.page.evaluate(
      ([source, target]) => {
        const from = document.querySelector(`[data-testid="${source}"]`);
        const to = document.querySelector(`[data-testid="${target}"]`);
        if (!from || !to) return false;
        const dataTransfer = new DataTransfer();
        const fire = (element, type) => element.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer }));
        fire(from, "dragstart");
        fire(to, "dragenter");
        fire(to, "dragover");
        fire(to, "drop");
        fire(from, "dragend");
        return true;
      },
      [`inbox-item-${fromCls}-${id}`, `inbox-group-${toCls}`],
    );

  before(async () => {
    provider = await startProvider();
    servers = await startServers();
    const user = servers.info.users[0];
    for (const m of [
      { from: `Shop Deals <${DEALS}>`, subject: "Flash sale one" },
      { from: `Shop Deals <${DEALS}>`, subject: "Flash sale two" },
      { from: "Ann Lee <ann@corp.test>", subject: "合同审阅", body: "请在周五前审阅合同。" },
    ])
      await servers.append(user.name, "INBOX", mail(m));
    backend = await startBackend({ caFile: servers.info.caFile, env: { KIV_ACCOUNT_BASE_URL: servers.info.center.origin } });
    for (const [name, args] of [
      ["ai_inbox_buckets", { folderId: "probe", limit: 1 }],
      ["ai_list_rules", {}],
    ]) {
      const probe = await backend.invoke(name, args);
      if (!probe.ok && /not available in this build/.test(probe.error?.message ?? "")) missing ||= `${name} is not in this build`;
    }
    if (missing) return;
    await expect("account_add", { cfg: serverAccount(servers.info, { id: ACCOUNT, displayName: "Alice" }), password: user.password });
    await sync();
    const folders = await expect("folder_list", { accountId: ACCOUNT });
    folderId = folders.find((f) => f.specialUse === "inbox").id;
    await readIds();
    assert.equal(byMail.size, 3, JSON.stringify([...byMail]));
    const none = { providerId: "", modelId: "", baseUrl: "", format: "" };
    const summarizer = { providerId: "p-model", modelId: "model-t", baseUrl: `${provider.origin}/v1/`, format: "openai_chat" };
    await expect("ai_secret_set", { slot: "summarizer", providerId: "p-model", secret: KEY });
    await expect("ai_config_set", { cfg: { assistant: none, summarizer, embedding: none, cloudDataReviews: [] } });
    host = await buildHostPage();
    ui = await openUi({ dist: host.dir, ready: "smart-host", bridge: backendBridge(backend), stepTimeoutMs: BACKEND_STEP_MS });
  });
  after(async () => {
    await ui?.close();
    await host?.remove();
    await backend?.close();
    await servers?.close();
    await provider?.close();
  });

  test("opening the folder classifies it, and the groups fill with the message ids", async (t) => {
    if (missing) return t.skip(missing);
    const { page } = ui;
    await page.evaluate((id) => (location.hash = `folder=${encodeURIComponent(id)}`), folderId);
    for (const id of byMail.values()) await item("important", id).waitFor({ timeout: CLASSIFY_MS });
    for (const id of byMail.values()) assert.equal(await item("important", id).textContent(), id);
    assert.equal(await page.getByTestId("inbox-group-important").getAttribute("data-count"), "3");
    assert.equal(await page.getByTestId("inbox-unclassified-important").count(), 0);
    // One request of the three message lines.
    assert.equal(provider.prompts.length, 1);
    for (const id of byMail.values()) assert.ok(provider.prompts[0].includes(`- id=${id} | from=`), provider.prompts[0]);
    assert.deepEqual(ui.problems, []);
  });

  test("two messages of one sender dropped on promotion offer a rule; keeping it stores the rule", async (t) => {
    if (missing) return t.skip(missing);
    const { page } = ui;
    const one = byMail.get("Flash sale one");
    const two = byMail.get("Flash sale two");
    assert.equal(await drag(one, "important", "promotion"), true);
    await page.getByTestId("inbox-group-promotion").and(page.locator('[data-count="1"]')).waitFor();
    assert.equal(await page.getByTestId("rule-suggestion").count(), 0);
    assert.equal(await drag(two, "important", "promotion"), true);
    const box = page.getByTestId("rule-suggestion");
    await box.waitFor();
    assert.equal(await box.locator("p").textContent(), `这 2 封来自 ${DEALS} 的邮件你都归成了「促销」，生成规则？`);
    await page.getByTestId("inbox-group-promotion").and(page.locator('[data-count="2"]')).waitFor();
    assert.equal(await page.getByTestId("inbox-group-important").getAttribute("data-count"), "1");
    const corrections = (await hostCalls()).filter((c) => c.name === "correct").map((c) => c.args);
    assert.deepEqual(corrections, [
      [one, "promotion"],
      [two, "promotion"],
    ]);

    await page.getByTestId("rule-suggestion-keep").click();
    await box.waitFor({ state: "detached" });
    const applied = (await hostCalls()).filter((c) => c.name === "applySuggestion");
    assert.equal(applied.length, 1);
    assert.equal(applied[0].args[0].value, DEALS);
    const rules = await expect("ai_list_rules");
    const stored = rules.filter((r) => !r.builtin && r.value === DEALS);
    assert.deepEqual(
      stored.map(({ kind, class: cls, hits }) => ({ kind, class: cls, hits })),
      [{ kind: "fromAddr", class: "promotion", hits: 0 }],
    );
    assert.deepEqual(ui.problems, []);
  });

  test("that sender's next mail is labelled by the rule, with no model request", async (t) => {
    if (missing) return t.skip(missing);
    const { page } = ui;
    const asked = provider.prompts.length;
    await servers.append(servers.info.users[0].name, "INBOX", mail({ from: `Shop Deals <${DEALS}>`, subject: "Flash sale three" }));
    await sync();
    await readIds();
    const three = byMail.get("Flash sale three");
    assert.ok(three, JSON.stringify([...byMail]));
    // Opened again, the view classifies the folder once more.
    await page.reload();
    await page.getByTestId("smart-host").waitFor();
    await page.getByTestId("inbox-group-promotion").and(page.locator('[data-count="3"]')).waitFor({ timeout: CLASSIFY_MS });
    await page.getByTestId("inbox-group-toggle-promotion").click();
    await item("promotion", three).waitFor();
    assert.equal(provider.prompts.length, asked);
    const rule = (await expect("ai_list_rules")).find((r) => !r.builtin && r.value === DEALS);
    assert.equal(rule.hits, 1);
    await eventually(async () => (await backend.invoke("ai_inbox_buckets", { folderId, limit: 200 })).data?.[3]?.messageIds?.includes(three), "the rule's label in the store");
    assert.deepEqual(ui.problems, []);
  });
});
