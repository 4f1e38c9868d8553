// The composer in chromium against a scripted back end: a reused draft whose
// HTML would call out or run code is cleaned before the editor shows it.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { openUi } from "./harness.mjs";
import { startRecorders } from "./recorder.mjs";
import { holds } from "./wait.mjs";

const ok = (data) => ({ ok: true, data });
const account = { id: "acc1", displayName: "Alice", email: "alice@example.test", disabled: false, authMethod: "password" };

describe("a reused draft", { timeout: 120_000 }, () => {
  let ui;
  let rec;
  const saved = [];

  const hostileDraft = () => ({
    id: "draft-1",
    accountId: "acc1",
    to: "bob@example.test",
    cc: "",
    bcc: "",
    subject: "Draft",
    body:
      `<p id="draft-text">kept text</p>` +
      `<img src="${rec.httpsOrigin}/draft-img" onerror="window.__draftRan = 'onerror'">` +
      `<img src="nope.png" onerror="window.__draftRan = 'relative onerror'">` +
      `<div style="background-image:url(${rec.httpsOrigin}/draft-css);width:10px;height:10px"></div>` +
      `<script>window.__draftRan = 'script'</script>` +
      `<iframe src="${rec.httpsOrigin}/draft-frame"></iframe>` +
      `<form action="${rec.httpsOrigin}/draft-form"><input name="x"></form>`,
    html: true,
    attachments: [],
    inReplyTo: "",
    originMessageId: "",
    updatedAt: "2026-01-01T00:00:00Z",
  });

  before(async () => {
    rec = await startRecorders();
    ui = await openUi({
      locale: "zh-CN",
      args: ["--ignore-certificate-errors"],
      bridge: {
        invoke: async (name, args) => {
          switch (name) {
            case "account_list":
              return ok([account]);
            case "folder_list":
              return ok([{ id: "inbox", accountId: "acc1", name: "INBOX", specialUse: "inbox", unreadCount: 0, totalCount: 0 }]);
            case "mail_list":
              return ok([]);
            case "draft_list":
              return ok([hostileDraft()]);
            case "draft_save":
              saved.push(args.draft);
              return ok(args.draft);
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
    await ui?.close();
    await rec?.close();
  });

  test("makes no request and runs no script; its text stays", async () => {
    const { page } = ui;
    // The recorder answers for real, so a request would show up here.
    const loaded = await page.evaluate(
      (origin) =>
        new Promise((done) => {
          const img = new Image();
          img.onload = () => done(true);
          img.onerror = () => done(false);
          img.src = `${origin}/probe`;
        }),
      rec.httpsOrigin,
    );
    assert.equal(loaded, true);
    assert.deepEqual(rec.secure, ["/probe"]);
    rec.secure.length = 0;

    await page.getByRole("button", { name: "写邮件", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "写邮件" });
    const editor = dialog.getByRole("textbox", { name: "正文" });
    await editor.getByText("kept text").waitFor();
    assert.equal(await dialog.getByLabel("收件人").inputValue(), "bob@example.test");
    // Time for any image, frame or style to load.
    await holds(async () => rec.secure.length === 0 && (await page.evaluate(() => window.__draftRan ?? null)) === null, "nothing loaded or ran", 1500);
    assert.deepEqual(rec.secure, []);
    assert.equal(await page.evaluate(() => window.__draftRan ?? null), null);
    const html = await editor.evaluate((el) => el.innerHTML);
    assert.doesNotMatch(html, /onerror|<script|<iframe|<form|url\(|src=/i);
    // Cleaning parses the draft in an inert document; Chromium still reports
    // the page policy refusing its handlers there (it does so for any
    // DOMParser document). None of them ran, as the checks above show.
    const blockedHandler = /Executing inline event handler violates/;
    assert.deepEqual(ui.problems.filter((p) => !blockedHandler.test(p) && !/is scripted out|Failed to load resource/.test(p)), []);
  });
});
