// The window on the real back end (kiv-invoke) with the real servers: the
// servers start and answer, the page's calls reach the dispatcher, and the
// accounts the back end holds drive the frame. The mailbox itself is walked
// in mailbox-backend.test.mjs.
import assert from "node:assert/strict";
import { connect } from "node:tls";
import { readFile } from "node:fs/promises";
import { after, before, describe, test } from "node:test";
import { openRealWindow, serverAccount } from "./backend.mjs";
import { seedMailbox, seedMessages } from "./seed.mjs";

const configured = Boolean(process.env.KIV_INVOKE_BIN || process.env.KIV_BINARY_DIR);

// The suite's own bound: its steps' bounds and the servers' start, under CTest's.
describe("the real back end", { skip: !configured && "KIV_BINARY_DIR is not set", timeout: 540_000 }, () => {
  let servers;
  let backend;
  let ui;
  let real;
  before(async () => {
    real = await openRealWindow();
    ({ servers, backend, ui } = real);
  });
  after(async () => real?.close());

  test("the launcher's IMAP server speaks TLS with its CA and takes an APPEND", async () => {
    const { imap, caFile, users } = servers.info;
    const greeting = await new Promise((ok, fail) => {
      const socket = connect({ host: imap.host, port: imap.tlsPort, ca: [], servername: "localhost" });
      socket.setEncoding("utf8");
      socket.once("error", fail);
      socket.once("data", (data) => {
        socket.end();
        ok(data);
      });
    }).catch((err) => err);
    // Without the CA the certificate is refused.
    assert.ok(greeting instanceof Error, String(greeting));
    const ca = await readFile(caFile);
    const trusted = await new Promise((ok, fail) => {
      const socket = connect({ host: imap.host, port: imap.tlsPort, ca, servername: "localhost" });
      socket.setEncoding("utf8");
      socket.once("error", fail);
      socket.once("data", (data) => {
        socket.end();
        ok(data);
      });
    });
    assert.match(trusted, /^\* OK/);
    const message = "From: a@example.test\r\nTo: b@example.test\r\nSubject: =?UTF-8?B?5rWL6K+V?=\r\n\r\n你好\r\n";
    const uid = await servers.append(users[0].name, "INBOX", message);
    assert.ok(uid >= 1);
    // doveadm prints the mailbox GUID and the UID of every match.
    const listed = await servers.doveadm(["search", "-u", users[0].name, "mailbox", "INBOX", "ALL"]);
    assert.match(listed, new RegExp(` ${uid}\\b`));
  });

  test("the seed mailbox goes onto Dovecot with its flags", async () => {
    const user = servers.info.users[1].name;
    const uids = await seedMailbox(servers, user);
    assert.equal(uids.length, seedMessages().length);
    const seen = await servers.doveadm(["search", "-u", user, "mailbox", "INBOX", "SEEN"]);
    assert.equal(seen.trim().split("\n").length, 10);
    const flagged = await servers.doveadm(["search", "-u", user, "mailbox", "INBOX", "FLAGGED"]);
    assert.equal(flagged.trim().split("\n").length, 3);
  });

  test("the page's diagnostics reach the real dispatcher", async () => {
    const { page } = ui;
    await page.getByRole("button", { name: "更多选项" }).click();
    await page.getByRole("menuitem", { name: "诊断连接" }).click();
    await ui.shown(/^连接正常：/);
  });

  test("an account on Dovecot replaces onboarding; disabling, enabling and deleting it go through the back end", async () => {
    const { page } = ui;
    const { users } = servers.info;
    await page.getByTestId("onboarding-card").waitFor();
    const cfg = serverAccount(servers.info, { id: "acc-ui-1", displayName: "Alice" });
    const added = await backend.invoke("account_add", { cfg, password: users[0].password });
    assert.equal(added.ok, true, JSON.stringify(added));
    await page.reload();
    const group = page.getByRole("group", { name: `Alice ${users[0].name}` });
    await group.waitFor();
    assert.equal(await page.getByTestId("onboarding-card").count(), 0);
    // Before its first sync the account has no folders: the group says so.
    await group.getByText("正在进行首次同步…").waitFor();

    const manage = async () => {
      await page.getByRole("button", { name: "更多选项" }).click();
      await page.getByRole("menuitem", { name: "管理账户" }).click();
      return page.getByRole("dialog", { name: "管理账户" });
    };
    const dialog = await manage();
    await dialog.getByRole("button", { name: "禁用 Alice" }).click();
    await dialog.getByRole("button", { name: "启用 Alice" }).waitFor();
    await group.getByText("已停用").waitFor();
    const listed = await backend.invoke("account_list");
    assert.equal(listed.data.find((a) => a.id === "acc-ui-1").disabled, true);

    await dialog.getByRole("button", { name: "启用 Alice" }).click();
    await dialog.getByRole("button", { name: "禁用 Alice" }).waitFor();
    await dialog.getByRole("button", { name: "删除 Alice" }).click();
    await page.getByRole("dialog", { name: "删除账户" }).getByRole("button", { name: "确认删除" }).click();
    await page.getByTestId("onboarding-card").waitFor();
    assert.deepEqual((await backend.invoke("account_list")).data, []);
  });

  test("open_external reaches the shell for https and is refused for other schemes", async () => {
    const reply = await ui.page.evaluate(async () => {
      const bridge = window.__KIV_BRIDGE__;
      const ok = await bridge.invoke("open_external", { url: "https://example.test/x" }).then(
        () => "resolved",
        (err) => `rejected: ${err.message ?? err}`,
      );
      const js = await bridge.invoke("open_external", { url: "javascript:alert(1)" }).then(
        (value) => JSON.stringify(value),
        (err) => `rejected: ${err.message ?? err}`,
      );
      return { ok, js };
    });
    assert.equal(reply.ok, "resolved");
    assert.ok(backend.opened().includes("https://example.test/x"), backend.stderr.join("\n"));
    assert.ok(!backend.opened().some((url) => url.startsWith("javascript:")));
  });
});
