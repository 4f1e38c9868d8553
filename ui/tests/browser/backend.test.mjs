// The window on the real back end (kiv-invoke) with the real servers. The
// mailbox commands are not in this build yet; this suite covers what is:
// the servers start and answer, and the page's calls reach the dispatcher.
import assert from "node:assert/strict";
import { connect } from "node:tls";
import { readFile } from "node:fs/promises";
import { after, before, describe, test } from "node:test";
import { backendBridge, forwardEvents, startBackend, startServers } from "./backend.mjs";
import { openUi } from "./harness.mjs";
import { seedMailbox, seedMessages } from "./seed.mjs";

const configured = Boolean(process.env.KIV_INVOKE_BIN || process.env.KIV_BINARY_DIR);

describe("the real back end", { skip: !configured && "KIV_BINARY_DIR is not set", timeout: 180_000 }, () => {
  let servers;
  let backend;
  let ui;
  before(async () => {
    servers = await startServers();
    backend = await startBackend({ caFile: servers.info.caFile });
    ui = await openUi({ locale: "zh-CN", bridge: backendBridge(backend) });
    forwardEvents(backend, ui);
  });
  after(async () => {
    await ui?.close();
    await backend?.close();
    await servers?.close();
  });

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
    await page.getByText(/^连接正常：/).waitFor();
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
