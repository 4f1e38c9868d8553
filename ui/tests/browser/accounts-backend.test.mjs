// The account screens on the real back end: the wizard probes Dovecot and
// aiosmtpd through kiv-invoke, the proxy panel saves into the dispatcher,
// and a proxied account reaches Dovecot through tinyproxy.
import assert from "node:assert/strict";
import { createServer } from "node:net";
import { after, before, describe, test } from "node:test";
import { openRealWindow } from "./backend.mjs";
import { eventually } from "./wait.mjs";

const configured = Boolean(process.env.KIV_INVOKE_BIN || process.env.KIV_BINARY_DIR);

/** A loopback port with nothing listening on it. */
async function closedPort() {
  const server = createServer();
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}

// The suite's own bound: its steps' bounds and the servers' start, under CTest's.
describe("account screens on the real back end", { skip: !configured && "KIV_BINARY_DIR is not set", timeout: 540_000 }, () => {
  let servers;
  let backend;
  let ui;
  let real;
  before(async () => {
    real = await openRealWindow();
    ({ servers, backend, ui } = real);
  });
  after(async () => real?.close());

  const listed = async () => (await backend.invoke("account_list")).data;

  /** Opens the add dialog (onboarding or sidebar) and the manual form, then fills it. */
  async function fillManualForm({ user, password, smtpPort, displayName = "" }) {
    const { page } = ui;
    const { imap, smtp } = servers.info;
    // The store decides which screen is up, not what the page shows at this
    // instant: before its account list answers, the window is still loading.
    if ((await listed()).length === 0) {
      await page.getByRole("button", { name: "添加你的第一个邮箱账户" }).click();
    } else {
      await page.getByRole("button", { name: "添加账户" }).click();
    }
    const dialog = page.getByRole("dialog", { name: "添加账户" });
    await dialog.getByRole("button", { name: "IMAP 通用 / 手动配置" }).click();
    await dialog.getByLabel("显示名").fill(displayName);
    await dialog.getByLabel("邮箱地址").fill(user.name);
    await dialog.getByLabel("密码", { exact: true }).fill(password);
    await dialog.getByLabel("IMAP 主机").fill(imap.host);
    await dialog.getByLabel("IMAP 端口").fill(String(imap.tlsPort));
    await dialog.getByLabel("SMTP 主机").fill(smtp.host);
    await dialog.getByLabel("SMTP 端口").fill(String(smtpPort ?? smtp.tlsPort));
    return dialog;
  }

  const closeDialog = async (dialog) => {
    await dialog.getByRole("button", { name: "关闭" }).click();
    await dialog.waitFor({ state: "detached" });
  };

  test("a wrong password shows the AUTH_FAILED text and stores nothing", async () => {
    const user = servers.info.users[0];
    const dialog = await fillManualForm({ user, password: "not-the-password" });
    await dialog.getByRole("button", { name: "测试并保存" }).click();
    await dialog.getByText("登录失败：请检查密码/授权码，或到邮箱设置中开启 IMAP/SMTP 服务。").waitFor();
    assert.deepEqual(await listed(), []);
    assert.equal(await dialog.getByText("not-the-password").count(), 0);
    await closeDialog(dialog);
  });

  test("a closed SMTP port warns; save anyway stores a receive-only account", async () => {
    const user = servers.info.users[0];
    const dialog = await fillManualForm({ user, password: user.password, smtpPort: await closedPort() });
    await dialog.getByRole("button", { name: "测试并保存" }).click();
    const warning = dialog.getByTestId("smtp-warning");
    await warning.getByText(/收件服务器正常，但发件（SMTP）连接失败/).waitFor();
    assert.equal(await dialog.getByRole("button", { name: "测试并保存" }).isDisabled(), true);
    await warning.getByRole("button", { name: "仍要保存" }).click();
    await dialog.waitFor({ state: "detached" });
    await ui.shown(`已添加账户 ${user.name}`);
    const accounts = await listed();
    assert.equal(accounts.length, 1);
    assert.equal(accounts[0].email, user.name);
    assert.match(accounts[0].id, /^acc-\d+$/);
    await ui.page.getByRole("group", { name: `${user.name} ${user.name}` }).waitFor();
    // Clean up for the next cases.
    assert.equal((await backend.invoke("account_delete", { id: accounts[0].id })).ok, true);
    await ui.page.reload();
    await ui.page.getByTestId("onboarding-card").waitFor();
  });

  test("a good manual form adds the account", async () => {
    const user = servers.info.users[1];
    const dialog = await fillManualForm({ user, password: user.password, displayName: "Bob" });
    await dialog.getByRole("button", { name: "测试并保存" }).click();
    await dialog.waitFor({ state: "detached" });
    await ui.shown(`已添加账户 ${user.name}`);
    await ui.page.getByRole("group", { name: `Bob ${user.name}` }).waitFor();
    const accounts = await listed();
    assert.deepEqual(
      accounts.map((a) => [a.displayName, a.email, a.authMethod, a.useProxy, a.disabled]),
      [["Bob", user.name, "password", false, false]],
    );
  });

  test("a proxy address with credentials is refused; the launcher's proxy is saved", async () => {
    const { page } = ui;
    await page.getByRole("button", { name: "更多选项" }).click();
    await page.getByRole("menuitem", { name: "网络设置" }).click();
    const dialog = page.getByRole("dialog", { name: "网络设置" });
    const field = dialog.getByLabel("HTTP 代理地址");
    await field.fill(`http://user:pw@127.0.0.1:${servers.info.proxy.port}`);
    await dialog.getByRole("button", { name: "保存代理地址" }).click();
    await dialog.getByRole("alert").getByText("请输入有效的 HTTP 代理地址，格式为 http://主机:端口。").waitFor();
    assert.equal((await backend.invoke("network_settings_get")).data.proxyUrl, "");
    await field.fill(`  ${servers.info.proxy.url}  `);
    await field.press("Enter");
    await ui.shown("网络设置已保存。");
    assert.equal(await field.inputValue(), servers.info.proxy.url);
    assert.equal((await backend.invoke("network_settings_get")).data.proxyUrl, servers.info.proxy.url);
    await closeDialog(dialog);
  });

  test("an account with the proxy switch on connects through tinyproxy", async () => {
    const user = servers.info.users[0];
    const { imap } = servers.info;
    const before = await servers.proxyLog();
    const dialog = await fillManualForm({ user, password: user.password, displayName: "Alice" });
    await dialog.getByRole("switch").check();
    // The fold-out shows the saved address once its settings have loaded.
    const proxyField = dialog.getByLabel("HTTP 代理地址");
    await eventually(async () => (await proxyField.inputValue()) === servers.info.proxy.url, "the saved proxy address in the form");
    await dialog.getByRole("button", { name: "测试并保存" }).click();
    await dialog.waitFor({ state: "detached" });
    const log = (await servers.proxyLog()).slice(before.length);
    assert.match(log, new RegExp(`CONNECT ${imap.host.replace(/\./g, "\\.")}:${imap.tlsPort}`), log);
    const alice = (await listed()).find((a) => a.email === user.name);
    assert.equal(alice.useProxy, true);
  });

  const manage = async () => {
    await ui.page.getByRole("button", { name: "更多选项" }).click();
    await ui.page.getByRole("menuitem", { name: "管理账户" }).click();
    return ui.page.getByRole("dialog", { name: "管理账户" });
  };

  test("a wrong re-entered password keeps the dialog with the text", async () => {
    const dialog = await manage();
    const bob = dialog.getByRole("listitem").filter({ hasText: servers.info.users[1].name });
    await bob.getByRole("button", { name: "更新密码 / 授权码" }).click();
    const credential = ui.page.getByRole("dialog", { name: "更新密码 / 授权码" });
    await credential.getByLabel("密码").fill("wrong-password");
    await credential.getByRole("button", { name: "更新密码 / 授权码" }).click();
    await credential.getByRole("alert").getByText(/^登录失败/).waitFor();
    assert.equal(await credential.isVisible(), true);
    await credential.getByRole("button", { name: "取消" }).click();
    await credential.waitFor({ state: "detached" });
  });

  test("disable marks the account's group; delete removes it from account_list", async () => {
    const { page } = ui;
    const dialog = page.getByRole("dialog", { name: "管理账户" });
    await dialog.getByRole("button", { name: "禁用 Bob" }).click();
    await dialog.getByRole("button", { name: "启用 Bob" }).waitFor();
    await page.getByRole("group", { name: `Bob ${servers.info.users[1].name}` }).getByText("已停用").waitFor();
    assert.equal((await listed()).find((a) => a.displayName === "Bob").disabled, true);
    for (const [i, name] of ["Bob", "Alice"].entries()) {
      await dialog.getByRole("button", { name: `删除 ${name}` }).click();
      await page.getByRole("dialog", { name: "删除账户" }).getByRole("button", { name: "确认删除" }).click();
      await ui.shown("账户已删除", { times: i + 1 });
    }
    await page.getByTestId("onboarding-card").waitFor();
    assert.deepEqual(await listed(), []);
    assert.deepEqual(ui.problems.filter((p) => !/Failed to load resource/.test(p)), []);
  });
});
