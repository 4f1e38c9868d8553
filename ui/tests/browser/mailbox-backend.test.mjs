// The mailbox journey in chromium on the real back end: Dovecot seeded with
// the thirty-message mailbox, kiv-invoke's store filled by a real
// sync_account, and every flag, move, search and save checked on the server
// or on disk.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { backendBridge, forwardEvents, serverAccount, startBackend, startServers } from "./backend.mjs";
import { openUi } from "./harness.mjs";
import { startRecorders } from "./recorder.mjs";
import { SEED_ATTACHMENT, seedMessages } from "./seed.mjs";
import { BACKEND_STEP_MS, eventually, holds, painted } from "./wait.mjs";

const configured = Boolean(process.env.KIV_INVOKE_BIN || process.env.KIV_BINARY_DIR);

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

// The suite's own bound: its steps' bounds and the servers' start, under CTest's.
describe("the mailbox on the real back end", { skip: !configured && "KIV_BINARY_DIR is not set", timeout: 540_000 }, () => {
  let servers;
  let backend;
  let ui;
  let rec;
  let user;
  const seed = seedMessages();
  // The subject of seed message n (1-based, its UID on the fresh mailbox).
  const subjectOf = (n) => seed[n - 1].subject;
  const idOf = (n) => `acc-mbx:acc-mbx:INBOX:${n}`;

  // UIDs of the mailbox on Dovecot that match an IMAP search key.
  const serverUids = async (mailbox, key = "ALL") => {
    const out = await servers.doveadm(["search", "-u", user, "mailbox", mailbox, key]);
    return out
      .split("\n")
      .filter(Boolean)
      .map((line) => Number(line.trim().split(/\s+/).pop()))
      .sort((a, b) => a - b);
  };
  const row = (n) => ui.page.locator(`[role="option"][data-message-id="${idOf(n)}"]`);
  // The list mounts only the rows in view: scroll it until row n is there.
  const reveal = async (n) => {
    const list = ui.page.getByRole("listbox", { name: "邮件列表" });
    for (let step = 0; step < 60 && (await row(n).count()) === 0; step++) {
      await list.evaluate((el, down) => {
        el.scrollTop = down ? el.scrollTop + el.clientHeight / 2 : 0;
        el.dispatchEvent(new Event("scroll"));
      }, step > 0);
      await painted(ui.page);
    }
    await row(n).scrollIntoViewIfNeeded();
    return row(n);
  };
  // Every mail_list the page sent, with its arguments.
  const lists = [];
  const treeItem = (name) => ui.page.getByRole("treeitem", { name: new RegExp(`^${name}`) });
  const bodyFrame = () => ui.page.frames().find((f) => f !== ui.page.mainFrame() && f.url() === "about:srcdoc");

  before(async () => {
    rec = await startRecorders();
    servers = await startServers();
    user = servers.info.users[0].name;
    const remote = seedMessages({ remoteImage: `${rec.httpsOrigin}/pixel.png` });
    for (const { message, flags } of remote) await servers.append(user, "INBOX", message, flags);
    backend = await startBackend({ caFile: servers.info.caFile });
    const added = await backend.invoke("account_add", {
      cfg: serverAccount(servers.info, { id: "acc-mbx", displayName: "Alice" }),
      password: servers.info.users[0].password,
    });
    assert.equal(added.ok, true, JSON.stringify(added));
    const synced = await backend.invoke("sync_account", { accountId: "acc-mbx" });
    assert.equal(synced.ok, true, JSON.stringify(synced));
    const real = backendBridge(backend);
    const bridge = {
      ...real,
      invoke: (name, args) => {
        if (name === "mail_list") lists.push(args);
        return real.invoke(name, args);
      },
    };
    ui = await openUi({ locale: "zh-CN", args: ["--ignore-certificate-errors"], bridge, stepTimeoutMs: BACKEND_STEP_MS });
    forwardEvents(backend, ui);
  });
  after(async () => {
    await ui?.close();
    await backend?.close();
    await servers?.close();
    await rec?.close();
  });

  test("folders come in special-use order with the store's counts", async () => {
    const { page } = ui;
    await row(30).waitFor();
    const names = await page.getByRole("treeitem").evaluateAll((items) => items.map((i) => i.getAttribute("aria-label")));
    // The sidebar's own order of the special uses: sent before drafts.
    assert.deepEqual(names.slice(0, 6), [
      "收件箱，20 封未读，共 30 封",
      "已发送，0 封未读，共 0 封",
      "草稿箱，0 封未读，共 0 封",
      "垃圾箱，0 封未读，共 0 封",
      "垃圾邮件，0 封未读，共 0 封",
      "归档，0 封未读，共 0 封",
    ]);
    await eventually(() => page.evaluate(() => performance.getEntriesByName("kiv:inbox-painted").length === 1), "the paint mark");
  });

  test("opening a message sets \\Seen on Dovecot", async () => {
    const { page } = ui;
    assert.ok(!(await serverUids("INBOX", "SEEN")).includes(29));
    await (await reveal(29)).click();
    await page.getByTestId("reader-pane").getByRole("heading", { name: subjectOf(29) }).waitFor();
    await eventually(async () => (await serverUids("INBOX", "SEEN")).includes(29), "\\Seen on uid 29");
  });

  test("the unread filter reads the store's unread view a page at a time", async () => {
    const { page } = ui;
    const unread = (await serverUids("INBOX", "UNSEEN")).length;
    lists.length = 0;
    const toggle = page.getByRole("button", { name: "只看未读" });
    await toggle.click();
    await eventually(async () => (await toggle.getAttribute("aria-pressed")) === "true", "the filter");
    assert.deepEqual(lists, [{ accountId: "acc-mbx", folderId: "acc-mbx:INBOX", offset: 0, limit: 100, unread: true }]);
    const rows = page.locator('[role="option"]');
    await eventually(async () => (await rows.count()) > 0, "unread rows");
    assert.equal(await rows.first().getAttribute("aria-setsize"), String(unread));
    const labels = await rows.evaluateAll((all) => all.map((r) => r.getAttribute("aria-label")));
    assert.ok(labels.every((label) => label.startsWith("未读")), JSON.stringify(labels));
    await toggle.click();
    await eventually(async () => (await toggle.getAttribute("aria-pressed")) === "false", "all messages again");
    await row(30).waitFor();
  });

  test("a remote image of the sandboxed body loads only after 显示, once", async () => {
    const { page } = ui;
    await (await reveal(12)).click();
    await page.getByTitle("邮件正文").waitFor();
    await eventually(() => bodyFrame()?.evaluate(() => window.__kivMailLinkCatcher === true).catch(() => false), "the catcher");
    assert.equal(await page.getByTitle("邮件正文").getAttribute("sandbox"), "allow-scripts");
    await page.getByRole("status").filter({ hasText: "为保护隐私，远程图片已拦截" }).waitFor();
    await holds(() => rec.secure.length === 0, "no fetch before 显示", 1000);
    await page.getByRole("button", { name: "显示" }).click();
    await eventually(() => rec.secure.length > 0, "the remote image");
    await holds(() => rec.secure.length === 1, "one fetch", 1000);
    assert.deepEqual(rec.secure, ["/pixel.png"]);
    assert.deepEqual(rec.plain, []);
  });

  test("the star sets \\Flagged on Dovecot", async () => {
    const { page } = ui;
    await (await reveal(28)).click();
    await page.getByTestId("reader-pane").getByRole("heading", { name: subjectOf(28) }).waitFor();
    await page.getByTestId("reader-pane").getByRole("button", { name: "星标" }).click();
    await eventually(async () => (await serverUids("INBOX", "FLAGGED")).includes(28), "\\Flagged on uid 28");
  });

  test("delete moves to Trash on Dovecot and restore brings it back", async () => {
    const { page } = ui;
    await (await reveal(26)).click();
    await page.getByTestId("reader-pane").getByRole("heading", { name: subjectOf(26) }).waitFor();
    await page.getByTestId("reader-pane").getByRole("button", { name: "删除" }).click();
    await eventually(async () => !(await serverUids("INBOX")).includes(26), "uid 26 out of INBOX");
    assert.equal((await serverUids("Trash")).length, 1);
    await row(26).waitFor({ state: "detached" });

    await treeItem("垃圾箱").click();
    const trashed = page.getByRole("option", { name: new RegExp(subjectOf(26).replace(/[.*+?^${}()|[\]\\]/g, "\\$&")) });
    await trashed.waitFor();
    await page.getByRole("checkbox", { name: `选择邮件：${subjectOf(26)}` }).check();
    await page.getByRole("toolbar", { name: "邮件列表操作" }).getByRole("button", { name: "还原" }).click();
    await eventually(async () => (await serverUids("Trash")).length === 0, "the trash emptied");
    assert.equal((await serverUids("INBOX")).length, 30);
    await treeItem("收件箱").click();
    await reveal(30);
  });

  test("bulk marks reach Dovecot", async () => {
    const { page } = ui;
    const bar = page.getByRole("toolbar", { name: "批量操作" });
    const select = async (numbers) => {
      for (const n of numbers) {
        await reveal(n);
        await page.getByRole("checkbox", { name: `选择邮件：${subjectOf(n)}` }).check();
      }
      await bar.getByText(`已选 ${numbers.length}`).waitFor();
    };
    const marked = [23, 22, 21];
    await select(marked);
    await bar.getByRole("button", { name: "标为已读" }).click();
    await eventually(async () => {
      const seen = await serverUids("INBOX", "SEEN");
      return marked.every((n) => seen.includes(n));
    }, "\\Seen on 23, 22 and 21");
    await ui.shown("已处理 3 封邮件");
    // A finished batch clears its selection; wait for that before choosing again.
    await bar.waitFor({ state: "detached" });
    await select(marked);
    await bar.getByRole("button", { name: "星标", exact: true }).click();
    await eventually(async () => {
      const flagged = await serverUids("INBOX", "FLAGGED");
      return marked.every((n) => flagged.includes(n));
    }, "\\Flagged on 23, 22 and 21");
    await bar.waitFor({ state: "detached" });
  });

  test("a double-click on the inbox focuses its newest unread message", async () => {
    const { page } = ui;
    const unseen = await serverUids("INBOX", "UNSEEN");
    const newest = Math.max(...unseen);
    await treeItem("收件箱").dblclick();
    await eventually(
      async () => (await page.evaluate(() => document.activeElement?.getAttribute("data-message-id") ?? null)) === idOf(newest),
      "the newest unread row focused",
    );
  });

  test("mark folder read leaves nothing unseen on Dovecot", async () => {
    const { page } = ui;
    await page.getByRole("toolbar", { name: "邮件列表操作" }).getByRole("button", { name: /全部已读/ }).click();
    await eventually(async () => (await serverUids("INBOX", "UNSEEN")).length === 0, "no unseen mail");
    await treeItem("收件箱，0 封未读").waitFor();
  });

  test("search finds a CJK phrase", async () => {
    const { page } = ui;
    const box = page.getByRole("searchbox", { name: "搜索邮件…" }).or(page.getByRole("textbox", { name: "搜索邮件…" }));
    await box.fill("预算审批");
    await box.press("Enter");
    await page.getByRole("option", { name: /季度预算审批会议纪要/ }).waitFor();
    await box.press("Escape");
    await page.keyboard.press("Escape");
    await row(30).waitFor();
  });

  test("an attachment saved through the scripted dialog is byte-equal", async () => {
    const { page } = ui;
    await (await reveal(20)).click();
    const target = join(backend.dataDir, "saved-report.pdf");
    backend.scriptSaveDialog(target);
    await page.getByTestId("reader-pane").getByRole("button", { name: /report\.pdf/ }).click();
    await ui.shown("附件「report.pdf」已保存。");
    assert.equal(sha256(await readFile(target)), sha256(SEED_ATTACHMENT));
    assert.deepEqual(backend.saveDialogs(), ["report.pdf"]);
  });

  test("a message appended on Dovecot appears after a sync without a reload", async () => {
    const { page } = ui;
    const late =
      "From: late@example.test\r\nTo: alice@example.test\r\nSubject: =?UTF-8?B?" +
      Buffer.from("迟到的新邮件", "utf8").toString("base64") +
      "?=\r\nMessage-ID: <late@example.test>\r\nDate: " +
      new Date().toUTCString().replace("GMT", "+0000") +
      "\r\n\r\nlate\r\n";
    const uid = await servers.append(user, "INBOX", late);
    await page.getByRole("button", { name: "立即同步" }).click();
    await row(uid).waitFor();
    assert.match(await row(uid).getAttribute("aria-label"), /迟到的新邮件/);
    const problems = ui.problems.filter((p) => !/Content Security Policy|Refused|ERR_|Blocked/i.test(p));
    assert.deepEqual(problems, []);
  });
});
