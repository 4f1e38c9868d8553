// A new user's first minutes on the real back end: a search typed on the
// onboarding card, the first account added through the wizard, and New
// Message pressed before the window knows its accounts and again while the
// composer reads its drafts. The bridge forwards every command to kiv-invoke
// and can hold a command's answers back, as a busy back end would.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { backendBridge, forwardEvents, startBackend, startServers } from "./backend.mjs";
import { openUi } from "./harness.mjs";
import { seedMessages } from "./seed.mjs";

const configured = Boolean(process.env.KIV_INVOKE_BIN || process.env.KIV_BINARY_DIR);

// Back-end work in the sanitizer tree on a loaded machine: the bound is
// sized to an account probe and a first sync, not to a quiet machine.
const WORK_MS = 90_000;

async function eventually(check, what, limitMs = WORK_MS) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((ok) => setTimeout(ok, 100));
  }
}

describe("a new user's first minutes on the real back end", { skip: !configured && "KIV_BINARY_DIR is not set", timeout: 480_000 }, () => {
  let servers;
  let backend;
  let ui;
  let user;
  const seed = seedMessages().slice(0, 3);
  const calls = [];
  const replies = [];
  // Commands whose answers are held, and the calls waiting on each.
  const holding = new Set();
  const waiting = new Map();
  const hold = (name) => holding.add(name);
  const releaseOne = (name) => waiting.get(name)?.shift()?.();
  const release = (name) => {
    holding.delete(name);
    for (const go of waiting.get(name)?.splice(0) ?? []) go();
  };
  const callsOf = (name) => calls.filter((c) => c === name).length;

  before(async () => {
    servers = await startServers();
    user = servers.info.users[0];
    for (const { message, flags } of seed) await servers.append(user.name, "INBOX", message, flags);
    backend = await startBackend({ caFile: servers.info.caFile });
    const real = backendBridge(backend);
    ui = await openUi({
      locale: "zh-CN",
      bridge: {
        ...real,
        invoke: async (name, args) => {
          calls.push(name);
          if (holding.has(name)) await new Promise((go) => waiting.set(name, [...(waiting.get(name) ?? []), go]));
          const reply = await real.invoke(name, args);
          replies.push([name, reply]);
          return reply;
        },
      },
    });
    forwardEvents(backend, ui);
  });
  after(async () => {
    await ui?.close();
    await backend?.close();
    await servers?.close();
  });

  test("a search typed on the onboarding card is left when the first account arrives", async () => {
    const { page } = ui;
    const { imap, smtp } = servers.info;
    await page.getByTestId("onboarding-card").waitFor({ timeout: WORK_MS });
    const box = page.getByRole("searchbox");
    await box.fill("发票");
    await box.press("Enter");
    const searched = await eventually(() => replies.find(([name]) => name === "ai_search_unified"), "the search's answer");
    assert.equal(searched[1].ok, true, JSON.stringify(searched[1]));

    await page.getByRole("button", { name: "添加你的第一个邮箱账户" }).click();
    const dialog = page.getByRole("dialog", { name: "添加账户" });
    await dialog.getByRole("button", { name: "IMAP 通用 / 手动配置" }).click();
    await dialog.getByLabel("显示名").fill("Alice");
    await dialog.getByLabel("邮箱地址").fill(user.name);
    await dialog.getByLabel("密码", { exact: true }).fill(user.password);
    await dialog.getByLabel("IMAP 主机").fill(imap.host);
    await dialog.getByLabel("IMAP 端口").fill(String(imap.tlsPort));
    await dialog.getByLabel("SMTP 主机").fill(smtp.host);
    await dialog.getByLabel("SMTP 端口").fill(String(smtp.tlsPort));
    await dialog.getByRole("button", { name: "测试并保存" }).click();
    await dialog.waitFor({ state: "detached", timeout: WORK_MS });
    await page.getByRole("group", { name: `Alice ${user.name}` }).waitFor({ timeout: WORK_MS });

    await page.getByTestId("status-bar").getByRole("button", { name: "立即同步" }).click();
    // The inbox's rows, or the onboarding search's results over them.
    const row = page.getByRole("option").filter({ hasText: seed[0].subject });
    await row.or(page.getByTestId("search-results")).first().waitFor({ timeout: WORK_MS });
    assert.equal(await page.getByTestId("search-results").count(), 0);
    await row.first().waitFor({ timeout: WORK_MS });
    assert.equal(await box.inputValue(), "");
  });

  test("New Message before the accounts are known waits; asked again while the drafts load, it opens one composer, which keeps its file", async () => {
    const { page } = ui;
    hold("account_list");
    hold("draft_list");
    await page.reload();
    await page.getByTestId("app-shell").waitFor();
    await eventually(() => waiting.get("account_list")?.length, "the held account list");
    const compose = page.getByRole("button", { name: "写邮件", exact: true });
    for (let i = 0; i < 3; i++) await compose.click();
    // With the list still unanswered nothing is decided: no add-account dialog, no composer.
    assert.equal(await page.getByRole("dialog").count(), 0);
    assert.equal(await page.getByText("请先添加发件账户").count(), 0);

    release("account_list");
    await eventually(() => waiting.get("draft_list")?.length, "the composer's draft list");
    for (let i = 0; i < 2; i++) await compose.click();
    assert.equal(callsOf("draft_list"), 1);
    releaseOne("draft_list");
    const composer = page.getByRole("dialog", { name: "写邮件" });
    await composer.getByTestId("composer").waitFor({ timeout: WORK_MS });
    release("draft_list");
    await composer.getByTestId("attachment-picker").setInputFiles({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("kept notes\n") });
    await composer.getByRole("button", { name: "移除 notes.txt" }).waitFor({ timeout: WORK_MS });
    assert.equal(callsOf("draft_list"), 1);
    assert.equal(await page.getByRole("dialog", { name: "添加账户" }).count(), 0);

    await composer.getByRole("button", { name: "关闭" }).click();
    await composer.waitFor({ state: "detached", timeout: WORK_MS });
    const accountId = (await backend.invoke("account_list")).data[0].id;
    const drafts = (await backend.invoke("draft_list", { accountId })).data;
    assert.deepEqual(
      drafts.map((d) => d.attachments.map((a) => a.filename)),
      [["notes.txt"]],
    );
  });
});
