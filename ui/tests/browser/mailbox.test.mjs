// The mailbox window in chromium against a scripted back end: a hostile body
// stays inside its frame, links go out only through the scheme check, and a
// 100,000-message folder stays a few hundred mounted rows.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { openUi } from "./harness.mjs";
import { startRecorders } from "./recorder.mjs";
import { eventually, holds, painted } from "./wait.mjs";

const ok = (data) => ({ ok: true, data });

function envelope(accountId, folderId, n, total) {
  return {
    id: `${accountId}:${folderId}:${n}`,
    accountId,
    folderId,
    uid: n,
    messageId: null,
    subject: `Message ${n}`,
    fromName: `Sender ${n}`,
    fromAddr: `s${n}@example.test`,
    to: "me@example.test",
    // One a minute, the newest (highest uid) now.
    date: new Date(Date.now() - (total - n) * 60_000).toISOString(),
    size: 2048,
    preview: `Preview of ${n}`,
    hasAttachments: false,
    oversized: false,
    flags: { seen: false, flagged: false, deleted: false },
  };
}

const account = { id: "acc1", displayName: "Alice", email: "alice@example.test", disabled: false, authMethod: "password" };

const bodyFrame = (page) => page.frames().find((f) => f !== page.mainFrame() && f.url() === "about:srcdoc");

describe("a hostile body", { timeout: 120_000 }, () => {
  let ui;
  let rec;
  const calls = [];
  const frameNavigations = [];

  const hostile = () => `
    <p id="frame-probe">clean</p>
    <script>document.getElementById("frame-probe").textContent = "inline script ran";
      try { parent.document.getElementById("kiv-probe").textContent = "owned"; } catch (e) {}</script>
    <img src="nope.png" onerror="document.getElementById('frame-probe').textContent='onerror ran'">
    <a id="js-link" href="javascript:document.getElementById('frame-probe').textContent='js link ran'">js</a>
    <a id="https-link" href="https://example.test/page?q=1&amp;r=2">web</a>
    <a id="mailto-link" href="mailto:someone@example.test?subject=Hi">mail</a>
    <a id="relative-link" href="/relative/path">relative</a>
    <img src="${rec.httpOrigin}/http-img">
    <img src="${rec.httpsOrigin}/https-img">
    <div style="background-image:url(${rec.httpsOrigin}/css-bg);width:10px;height:10px"></div>
    <link rel="stylesheet" href="${rec.httpsOrigin}/link-css">
    <iframe src="${rec.httpsOrigin}/iframe"></iframe>
    <form action="${rec.httpsOrigin}/form" method="post"><button id="form-submit" type="submit">go</button></form>
    <base href="${rec.httpsOrigin}/base/">
    <img src="relative-img">
    <style>@font-face { font-family: hostile; src: url(${rec.httpsOrigin}/font); } p { font-family: hostile; }</style>
    <object data="${rec.httpsOrigin}/object"></object>`;

  before(async () => {
    rec = await startRecorders();
    ui = await openUi({
      locale: "zh-CN",
      args: ["--ignore-certificate-errors"],
      bridge: {
        invoke: async (name, args) => {
          calls.push([name, args]);
          switch (name) {
            case "account_list":
              return ok([account]);
            case "folder_list":
              return ok([{ id: "inbox", accountId: "acc1", name: "INBOX", specialUse: "inbox", unreadCount: 1, totalCount: 1 }]);
            case "mail_list":
              return ok(args.offset === 0 ? [envelope("acc1", "inbox", 1, 1)] : []);
            case "mail_get_body":
              return ok({
                text: null,
                html: hostile(),
                truncated: false,
                remoteImagesBlocked: !args.allowRemote,
                attachments: [
                  { filename: "invoice.exe", size: 1023, dangerous: true, mime: "application/octet-stream" },
                ],
              });
            case "mail_mark":
              return ok(args.messageIds.length);
            case "mail_attachment_save":
              return ok("/tmp/invoice.exe");
            case "sent_archive_status":
              return ok({ pending: 0, uncertain: 0 });
            case "open_external":
              return null;
            default:
              return { ok: false, error: { code: "INTERNAL", message: `${name} is scripted out` } };
          }
        },
        window: async (op) => (op === "isMaximized" ? false : undefined),
      },
    });
    await ui.page.evaluate(() => {
      const probe = document.createElement("div");
      probe.id = "kiv-probe";
      probe.textContent = "untouched";
      document.body.appendChild(probe);
    });
  });
  after(async () => {
    await ui?.close();
    await rec?.close();
  });

  test("runs nothing but the catcher and loads nothing remote until 显示", async () => {
    const { page } = ui;
    await page.getByRole("option").first().click();
    await page.getByTitle("邮件正文").waitFor();
    await eventually(async () => (await bodyFrame(page)?.evaluate(() => window.__kivMailLinkCatcher === true).catch(() => false)) === true, "the catcher");
    const frame = bodyFrame(page);
    // From here on the body frame itself must never navigate (frames it
    // holds are refused by its policy and show an error page of their own).
    page.on("framenavigated", (navigated) => {
      if (navigated === frame) frameNavigations.push(navigated.url());
    });
    assert.equal(await page.getByTitle("邮件正文").getAttribute("sandbox"), "allow-scripts");
    const srcdoc = await page.getByTitle("邮件正文").getAttribute("srcdoc");
    assert.ok(srcdoc.includes(`script-src 'self' ${ui.url}link-catcher.js;`), srcdoc.slice(0, 400));
    assert.equal(await frame.evaluate(() => typeof window.__KIV_BRIDGE__), "undefined");
    assert.equal(await frame.evaluate(() => String(window.origin)), "null");
    await holds(
      async () => (await frame.evaluate(() => document.getElementById("frame-probe").textContent)) === "clean" && rec.secure.length === 0,
      "a clean frame that fetched nothing",
      1000,
    );
    assert.equal(await frame.evaluate(() => document.getElementById("frame-probe").textContent), "clean");
    assert.equal(await page.evaluate(() => document.getElementById("kiv-probe").textContent), "untouched");
    assert.deepEqual(rec.plain, []);
    assert.deepEqual(rec.secure, []);
    await page.getByRole("status").filter({ hasText: "为保护隐私，远程图片已拦截" }).waitFor();
  });

  test("javascript: never reaches open_external; https, mailto and relative links go out unchanged", async () => {
    const { page } = ui;
    const frame = bodyFrame(page);
    const opened = () => calls.filter(([name]) => name === "open_external").map(([, a]) => a.url);
    await frame.click("#js-link");
    await frame.click("#https-link");
    await frame.click("#mailto-link");
    await frame.click("#relative-link");
    await frame.click("#form-submit");
    await eventually(() => opened().length >= 3, "three links");
    await holds(() => opened().length === 3, "three links only", 300);
    assert.deepEqual(opened(), ["https://example.test/page?q=1&r=2", "mailto:someone@example.test?subject=Hi", "/relative/path"]);
    assert.equal(await frame.evaluate(() => document.getElementById("frame-probe").textContent), "clean");
    assert.equal(frame.url(), "about:srcdoc");
    assert.deepEqual(frameNavigations, []);
    assert.deepEqual(rec.secure, []);
  });

  test("after 显示 only https images load", async () => {
    const { page } = ui;
    await page.getByRole("button", { name: "显示" }).click();
    await eventually(() => rec.secure.includes("/https-img"), "the https image");
    await holds(() => rec.plain.length === 0, "no plain-http fetch", 1000);
    assert.ok(rec.secure.every((path) => ["/https-img", "/css-bg"].includes(path)), rec.secure.join(", "));
    assert.deepEqual(rec.plain, []);
    assert.equal(await page.evaluate(() => document.getElementById("kiv-probe").textContent), "untouched");
    const frame = bodyFrame(page);
    assert.equal(await frame.evaluate(() => document.getElementById("frame-probe").textContent), "clean");
    assert.equal(calls.filter(([name, a]) => name === "mail_get_body" && a.allowRemote === true).length, 1);
  });

  test("a dangerous attachment asks first", async () => {
    const { page } = ui;
    const saves = () => calls.filter(([name]) => name === "mail_attachment_save");
    await page.getByRole("button", { name: /invoice\.exe/ }).click();
    const dialog = page.getByRole("dialog", { name: "危险附件警告" });
    await dialog.getByRole("button", { name: "Cancel" }).click();
    assert.equal(saves().length, 0);
    await page.getByRole("button", { name: /invoice\.exe/ }).click();
    await dialog.getByRole("button", { name: "仍要下载" }).click();
    await ui.shown("附件「invoice.exe」已保存。");
    assert.deepEqual(saves().map(([, a]) => a), [{ messageId: "acc1:inbox:1", filename: "invoice.exe" }]);
    assert.deepEqual(ui.problems.filter((p) => !/Content Security Policy|Refused|ERR_|Blocked/i.test(p)), []);
  });
});

describe("a 100,000-message folder, all unread", { timeout: 240_000 }, () => {
  const TOTAL = 100_000;
  let ui;
  const lists = [];
  const page500 = (offset, limit) => {
    const out = [];
    for (let i = offset; i < Math.min(TOTAL, offset + limit); i++) out.push(envelope("acc1", "big", TOTAL - i, TOTAL));
    return out;
  };
  let most = 0;
  const mounted = async () => {
    const n = await ui.page.locator('[role="option"]').count();
    most = Math.max(most, n);
    return n;
  };

  before(async () => {
    ui = await openUi({
      locale: "en-US",
      bridge: {
        invoke: async (name, args) => {
          switch (name) {
            case "account_list":
              return ok([account]);
            case "folder_list":
              return ok([{ id: "big", accountId: "acc1", name: "INBOX", specialUse: "inbox", unreadCount: TOTAL, totalCount: TOTAL }]);
            case "mail_list":
              lists.push(args.unread ? [args.offset, args.limit, "unread"] : [args.offset, args.limit]);
              return ok(page500(args.offset, args.limit));
            case "mail_unread_page":
              // A page deeper in the folder whose target row is far below the top.
              return ok({ messages: page500(1000, 500), offset: 1000, targetId: `acc1:big:${TOTAL - 1300}` });
            case "mail_mark":
              return ok(args.messageIds.length);
            case "mail_get_body":
              return ok({ text: "body", html: null, truncated: false, remoteImagesBlocked: false, attachments: [] });
            case "sent_archive_status":
              return ok({ pending: 0, uncertain: 0 });
            default:
              return { ok: false, error: { code: "INTERNAL", message: `${name} is scripted out` } };
          }
        },
        window: async (op) => (op === "isMaximized" ? false : undefined),
      },
    });
  });
  after(async () => {
    if (ui) console.log(`# most rows mounted at once: ${most}`);
    await ui?.close();
  });

  const list = () => ui.page.getByRole("listbox", { name: "Message list" });
  const scrollTo = (where) =>
    list().evaluate((el, w) => {
      el.scrollTop = w === "end" ? el.scrollHeight : w === "middle" ? el.scrollHeight / 2 : 0;
      el.dispatchEvent(new Event("scroll"));
    }, where);
  const focusedId = () => ui.page.evaluate(() => document.activeElement?.getAttribute("data-message-id") ?? null);

  test("the default inbox paints its first rows and marks it", async () => {
    await ui.page.getByRole("option").first().waitFor();
    assert.deepEqual(lists, [[0, 100]]);
    assert.ok((await mounted()) <= 100);
    await eventually(() => ui.page.evaluate(() => performance.getEntriesByName("kiv:inbox-painted").length === 1), "the paint mark");
  });

  test("the unread filter reads its view a page at a time as it scrolls and mounts only a window", async () => {
    lists.length = 0;
    await ui.page.getByRole("button", { name: "Unread only" }).click();
    await eventually(
      async () => (await ui.page.getByRole("button", { name: "Unread only" }).getAttribute("aria-pressed")) === "true",
      "the filter",
    );
    // The first page of the unread view, read on the back end; the rest is known by count.
    assert.deepEqual(lists, [[0, 100, "unread"]]);
    await ui.page.locator('[role="option"][aria-setsize="100000"]').first().waitFor();
    for (const where of ["start", "middle", "end"]) {
      await scrollTo(where);
      // The rows on screen arrive with their page.
      const near = where === "middle" ? 50_000 : where === "end" ? 100_000 : 1;
      await eventually(
        () =>
          ui.page.evaluate(
            (n) => [...document.querySelectorAll('[role="option"]')].some((o) => Math.abs(Number(o.getAttribute("aria-posinset")) - n) < 300),
            near,
          ),
        `rows at the ${where}`,
      );
      await painted(ui.page);
      const n = await mounted();
      assert.ok(n > 0 && n <= 300, `${n} rows mounted at the ${where}`);
    }
    const oldest = ui.page.locator('[role="option"][aria-posinset="100000"]');
    await oldest.waitFor();
    assert.match(await oldest.getAttribute("aria-label"), /Message 1 /);
    // Only pages near what was shown were read, never the whole folder.
    assert.ok(lists.every(([, limit, view]) => view === "unread" && limit <= 500), JSON.stringify(lists));
    const read = lists.reduce((sum, [, limit]) => sum + limit, 0);
    assert.ok(read <= 2000, `${read} rows read`);
  });

  test("jump to unread focuses a row that was not mounted", async () => {
    const target = `acc1:big:${TOTAL - 1300}`;
    await ui.page.getByRole("treeitem", { name: /Inbox/ }).dblclick();
    await eventually(async () => (await focusedId()) === target, "the focused target");
    assert.ok((await mounted()) <= 300);
    const box = await ui.page.locator(`[data-message-id="${target}"]`).boundingBox();
    const pane = await list().boundingBox();
    assert.ok(box.y >= pane.y && box.y + box.height <= pane.y + pane.height, "the target is in view");
  });

  test("j and k focus rows that were not mounted", async () => {
    const first = ui.page.locator('[role="option"][aria-posinset="1"]');
    await scrollTo("start");
    await first.click();
    const firstId = await first.getAttribute("data-message-id");
    await scrollTo("end");
    await eventually(
      async () => (await ui.page.evaluate(() => document.querySelectorAll('[role="option"][aria-posinset="2"]').length)) === 0,
      "the second row unmounted after scrolling away",
    );
    await ui.page.keyboard.press("j");
    await eventually(async () => (await focusedId()) !== firstId && (await focusedId()) !== null, "j to focus");
    assert.equal(await ui.page.locator(":focus").getAttribute("aria-posinset"), "2");
    await scrollTo("end");
    await ui.page.keyboard.press("k");
    await eventually(async () => (await focusedId()) === firstId, "k to focus");
    assert.ok((await mounted()) <= 300);
    assert.deepEqual(ui.problems, []);
  });
});
