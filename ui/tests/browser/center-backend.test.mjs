// The mail-center mailbox in chromium on the real back end: kiv-invoke with
// the launcher's mail-center fake as its mail center. The device-code
// sign-in adds a mailbox, the four main views list and open, and a draft
// saved while the fake is stopped is kept locally and later sent once.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { backendBridge, forwardEvents, startBackend, startServers } from "./backend.mjs";
import { openUi } from "./harness.mjs";
import { BACKEND_STEP_MS, eventually } from "./wait.mjs";

const configured = Boolean(process.env.KIV_INVOKE_BIN || process.env.KIV_BINARY_DIR);

const SUBJECT = "sub-ui";
const MAILBOX = "alice@center.test";


// The suite's own bound: its steps' bounds and the servers' start, under CTest's.
describe("the mail center on the real back end", { skip: !configured && "KIV_BINARY_DIR is not set", timeout: 540_000 }, () => {
  let servers;
  let backend;
  let ui;
  let page;

  before(async () => {
    servers = await startServers();
    await servers.center({ mailboxes: { subject: SUBJECT, list: [{ address: MAILBOX, name: "Alice", enabled: true }] } });
    const seed = (folder, subject, textBody, receivedAt) =>
      servers.center({
        message: {
          mailbox: MAILBOX,
          folder,
          subject,
          sender: "Ann <ann@example.test>",
          recipients: [MAILBOX],
          receivedAt,
          textBody,
          isRead: false,
        },
      });
    await seed("inbox", "Inbox hello", "Hello from the inbox", "2026-03-02T08:00:00Z");
    await seed("inbox", "Inbox second", "Second body", "2026-03-01T08:00:00Z");
    backend = await startBackend({ caFile: servers.info.caFile, env: { KIV_ACCOUNT_BASE_URL: servers.info.center.origin } });
    ui = await openUi({ locale: "zh-CN", bridge: backendBridge(backend), stepTimeoutMs: BACKEND_STEP_MS });
    forwardEvents(backend, ui);
    page = ui.page;
  });
  after(async () => {
    await ui?.close();
    await backend?.close();
    await servers?.close();
  });

  const requests = async () => (await servers.center({ requests: true })).requests;
  const group = () => page.getByRole("group", { name: `Alice ${MAILBOX}` });
  const openView = async (label) => {
    await group().getByRole("treeitem", { name: label }).click();
    await page.getByTestId("center-mailbox").getByText(label, { exact: true }).first().waitFor();
  };
  const row = (subject) => page.locator('[role="option"]', { hasText: subject });
  const bodyFrame = () => page.frameLocator('[data-testid="reader-pane"] iframe');

  test("the device-code sign-in adds the mailbox and shows its inbox", async () => {
    await page.getByRole("button", { name: "添加你的第一个邮箱账户" }).click();
    const dialog = page.getByRole("dialog", { name: "添加账户" });
    await dialog.getByRole("button", { name: /KIV 邮箱/ }).click();
    await dialog.getByRole("button", { name: "登录并连接" }).click();
    await dialog.getByText(/请在浏览器批准连接，并核对连接码：/).waitFor();
    await eventually(() => backend.opened().length > 0, "the verification page to be opened");
    assert.deepEqual((await servers.center({ confirm: { subject: SUBJECT } })).confirmed, true);
    await dialog.getByRole("checkbox", { name: `Alice · ${MAILBOX}` }).check();
    await dialog.getByRole("button", { name: "添加所选邮箱" }).click();
    await dialog.waitFor({ state: "detached" });
    const accounts = (await backend.invoke("center_accounts")).data.accounts;
    assert.deepEqual(
      accounts.map((a) => a.email),
      [MAILBOX],
    );
    await row("Inbox hello").waitFor();
    await row("Inbox second").waitFor();
  });

  test("the inbox opens a message and marks it read on the mail center", async () => {
    await row("Inbox hello").click();
    await bodyFrame().getByText("Hello from the inbox").waitFor();
    // The detail was read live, so the message is marked read on the mail center.
    await eventually(async () => {
      const list = await requests();
      const detail = list.find((r) => r.method === "GET" && /\/messages\/[^/]+$/.test(r.path));
      return detail && list.some((r) => r.method === "PATCH" && r.path === detail.path && JSON.parse(r.body).is_read === true);
    }, "the read mark");
  });

  test("a saved draft lists in drafts and opens in the composer; a sent one lists in sent", async () => {
    await page.getByRole("button", { name: "写邮件", exact: true }).click();
    const composer = page.getByTestId("composer");
    await composer.getByLabel("收件人").fill("bob@example.test");
    await composer.getByLabel("主题").fill("Draft subject");
    await composer.getByLabel("正文").fill("Draft text");
    await ui.shown("草稿已保存到邮件中心");
    await composer.getByRole("button", { name: "关闭" }).click();
    await composer.waitFor({ state: "detached" });
    await openView("草稿");
    await row("Draft subject").click();
    await page.getByTestId("composer").getByLabel("主题").waitFor();
    assert.equal(await page.getByTestId("composer").getByLabel("主题").inputValue(), "Draft subject");
    await page.getByTestId("composer").getByRole("button", { name: "发送" }).click();
    await page.getByTestId("composer").waitFor({ state: "detached" });
    await ui.shown("已加入发送队列，请在已发送中查看状态；发送后新增的编辑会保留为另一份本机草稿。");
    await openView("已发送");
    await row("Draft subject").click();
    await bodyFrame().getByText("Draft text").waitFor();
    await page.getByText(/服务商已接收|待发送|发送中/).first().waitFor();
  });

  test("a message moved to the trash lists and opens there", async () => {
    await openView("收件箱");
    await row("Inbox second").click();
    await bodyFrame().getByText("Second body").waitFor();
    await page.getByTestId("reader-pane").getByRole("button", { name: "删除" }).click();
    await page.getByRole("dialog", { name: "删除邮件" }).getByRole("button", { name: "删除" }).click();
    await row("Inbox second").waitFor({ state: "detached" });
    await openView("垃圾箱");
    await row("Inbox second").click();
    await bodyFrame().getByText("Second body").waitFor();
  });

  test("a draft saved while the mail center is down is kept locally, then sent with one POST", async () => {
    await openView("收件箱");
    await servers.center({ clearRequests: true });
    await page.getByRole("button", { name: "写邮件", exact: true }).click();
    const composer = page.getByTestId("composer");
    await servers.center({ stop: true });
    await composer.getByLabel("收件人").fill("carol@example.test");
    await composer.getByLabel("主题").fill("Written offline");
    await composer.getByLabel("正文").fill("Kept on this device");
    await ui.shown("已保存到本机，联网后继续保存到邮件中心。");
    const accountId = (await backend.invoke("center_accounts")).data.accounts[0].id;
    // The status may come from a save made before the subject was typed; the one with it follows.
    await eventually(async () => {
      const kept = (await backend.invoke("center_local_draft", { accountId, action: "list", value: null })).data;
      return kept.some((d) => d.subject === "Written offline" && d.text === "Kept on this device" && d.attempt);
    }, "the draft and its attempt to be stored locally");
    await servers.center({ restart: true });
    await composer.getByRole("button", { name: "发送" }).click();
    await composer.waitFor({ state: "detached" });
    const sends = (await requests()).filter((r) => r.method === "POST" && r.path.endsWith("/outbound") && JSON.parse(r.body).send === true);
    assert.equal(sends.length, 1);
    assert.equal(JSON.parse(sends[0].body).subject, "Written offline");
    const outbound = (await servers.center({ outbound: { mailbox: MAILBOX } })).items;
    assert.equal(outbound.filter((o) => o.payload?.subject === "Written offline" || o.compose?.subject === "Written offline").length, 1);
  });
});
