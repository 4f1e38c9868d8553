// Sending from the composer on the real back end: kiv-invoke hands the
// message to aiosmtpd (once), Python's email package reads what arrived,
// and a server that drops the line before its reply leaves the send
// uncertain and the composer locked.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, beforeEach, describe, test } from "node:test";
import { openRealWindow, serverAccount } from "./backend.mjs";
import { BACKEND_STEP_MS, bulkStepMs, eventually, holds } from "./wait.mjs";

const configured = Boolean(process.env.KIV_INVOKE_BIN || process.env.KIV_BINARY_DIR);
const PYTHON_VIEW = fileURLToPath(new URL("../../../lib/mail-smtp/tests/python_email_view.py", import.meta.url));
const UNCERTAIN_TEXT = "发送结果暂时无法确认，请先核对收件或已发送，勿重复发送。";

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

/** What Python's email package reads from one received message. */
async function pythonView(data) {
  const dir = await mkdtemp(join(tmpdir(), "kiv-ui-mime-"));
  try {
    const file = join(dir, "message.eml");
    await writeFile(file, data, "utf8");
    const run = spawnSync("/usr/bin/python3", [PYTHON_VIEW, file], { encoding: "utf8", env: { PATH: "/usr/bin:/bin", LANG: "C.UTF-8" } });
    assert.equal(run.status, 0, run.stderr);
    return JSON.parse(run.stdout);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

/** The header block of a received message, folded lines joined. */
const headerBlock = (data) => data.slice(0, data.indexOf("\r\n\r\n")).replace(/\r\n[ \t]+/g, " ");

/** The Subject of a received message, its encoded words decoded. */
function subjectOf(data) {
  const line = /^Subject: (.*)$/im.exec(headerBlock(data))?.[1] ?? "";
  return line
    .replace(/\?=\s+=\?/g, "?==?")
    .replace(/=\?utf-8\?([bq])\?([^?]*)\?=/gi, (_, how, text) =>
      how.toLowerCase() === "b"
        ? Buffer.from(text, "base64").toString("utf8")
        : Buffer.from(text.replace(/_/g, " ").replace(/=([0-9a-f]{2})/gi, (_m, hex) => String.fromCharCode(parseInt(hex, 16))), "latin1").toString("utf8"),
    );
}

// The suite's own bound: its steps' bounds, a 20 MiB send among them (see
// ui/CMakeLists.txt), under CTest's.
describe("sending from the composer on the real back end", { skip: !configured && "KIV_BINARY_DIR is not set", timeout: 1_740_000 }, () => {
  let servers;
  let backend;
  let ui;
  let real;
  let alice;
  let bob;

  before(async () => {
    real = await openRealWindow();
    ({ servers, backend, ui } = real);
    [alice, bob] = servers.info.users;
    await servers.append(
      alice.name,
      "INBOX",
      "From: Olga <olga@example.test>\r\nTo: alice@example.test\r\nSubject: Question\r\n" +
        "Message-ID: <ui-orig-1@example.test>\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n\r\nWhat do you think?\r\n",
    );
    const uncertainSmtp = { ...serverAccount(servers.info, { id: "acc-b", displayName: "Bob", user: bob }), smtpPort: servers.info.smtpUncertain.tlsPort };
    for (const [account, user] of [
      [serverAccount(servers.info, { id: "acc-a", displayName: "Alice", user: alice }), alice],
      [uncertainSmtp, bob],
    ]) {
      const added = await backend.invoke("account_add", { cfg: account, password: user.password });
      assert.equal(added.ok, true, JSON.stringify(added));
      const synced = await backend.invoke("sync_account", { accountId: account.id });
      assert.equal(synced.ok, true, JSON.stringify(synced));
    }
    await ui.page.reload();
    await ui.page.getByRole("group", { name: `Alice ${alice.name}` }).waitFor();
  });
  after(async () => real?.close());

  // Each case starts from the window as a user finds it: no dialog open and
  // no draft left behind, whatever an earlier case did or failed to do.
  beforeEach(async () => {
    await ui.page.reload();
    await ui.page.getByRole("group", { name: `Alice ${alice.name}` }).waitFor();
    for (const accountId of ["acc-a", "acc-b"]) {
      for (const draft of (await backend.invoke("draft_list", { accountId })).data) {
        assert.equal((await backend.invoke("draft_delete", { id: draft.id })).ok, true);
      }
    }
  });

  const composer = () => ui.page.getByRole("dialog", { name: "写邮件" });

  async function openComposer(accountId) {
    await ui.page.getByRole("button", { name: "写邮件", exact: true }).click();
    const dialog = composer();
    await dialog.getByTestId("composer").waitFor();
    await dialog.locator("#c-from").selectOption(accountId);
    return dialog;
  }

  // The files are picked from disk, as a user picks them: chromium then reads
  // them itself rather than receiving megabytes through the test's protocol.
  async function attach(dialog, files) {
    const dir = await mkdtemp(join(tmpdir(), "kiv-ui-attach-"));
    try {
      const paths = [];
      for (const file of files) {
        paths.push(join(dir, file.name));
        await writeFile(paths.at(-1), file.buffer);
      }
      const limit = bulkStepMs(files.reduce((sum, file) => sum + file.buffer.length, 0));
      await dialog.getByTestId("attachment-picker").setInputFiles(paths, { timeout: limit });
      for (const file of files) await dialog.getByRole("list", { name: "附件" }).getByText(file.name).waitFor({ timeout: limit });
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  }

  const received = (which = "smtp") => servers.smtpReceived(which);
  /** The messages with this subject that reached the server, waiting for the first. */
  const arrived = (subject, which = "smtp", limitMs = BACKEND_STEP_MS) =>
    eventually(
      async () => {
        const got = (await received(which)).filter((m) => subjectOf(m.data) === subject);
        return got.length > 0 ? got : null;
      },
      `"${subject}" at the server`,
      limitMs,
    );

  test("a rich message with Cc, Bcc and two attachments arrives once, byte-equal, without a Bcc header", async () => {
    const dialog = await openComposer("acc-a");
    await dialog.locator("#c-to").fill("rita@example.test");
    await dialog.getByRole("button", { name: "密送", exact: true }).click();
    await dialog.locator("#c-bcc").fill("hidden@example.test");
    await dialog.locator("#c-cc").fill("sam@example.test");
    await dialog.locator("#c-subject").fill("富文本 with files");
    await dialog.getByRole("button", { name: "富文本" }).click();
    const editor = dialog.getByRole("textbox", { name: "正文" });
    await editor.click();
    await ui.page.keyboard.type("Hello ");
    await dialog.getByRole("button", { name: "粗体" }).click();
    await ui.page.keyboard.type("bold");
    const files = [
      { name: "报告.pdf", mimeType: "application/pdf", buffer: Buffer.concat([Buffer.from("%PDF-1.4\n"), randomBytes(60_000)]) },
      { name: "data.bin", mimeType: "application/octet-stream", buffer: randomBytes(150_000) },
    ];
    await attach(dialog, files);
    await dialog.getByRole("button", { name: "发送", exact: true }).click();
    await dialog.waitFor({ state: "detached" });

    const [message] = await arrived("富文本 with files");
    // Nothing more arrives: the command, which has answered, sent it once.
    await holds(async () => (await arrived("富文本 with files")).length === 1, "one delivery", 1000);
    assert.deepEqual([...message.rcptTo].sort(), ["hidden@example.test", "rita@example.test", "sam@example.test"]);
    assert.doesNotMatch(headerBlock(message.data), /^bcc:/im);
    const view = await pythonView(message.data);
    assert.deepEqual(view.defects, []);
    assert.equal(view.subject, "富文本 with files");
    assert.equal(view.bcc, null);
    assert.deepEqual(view.cc, [["", "sam@example.test"]]);
    assert.equal(view.body.type, "multipart/mixed");
    const [alternative, ...attachments] = view.body.parts;
    assert.deepEqual(alternative.parts.map((p) => p.type), ["text/plain", "text/html"]);
    assert.match(alternative.parts[1].text, /Hello <(b|strong)>bold<\/(b|strong)>/);
    assert.match(alternative.parts[0].text, /Hello bold/);
    assert.deepEqual(
      attachments.map((a) => [a.filename, a.type, a.size, a.sha256]),
      files.map((f) => [f.name, f.mimeType, f.buffer.length, sha256(f.buffer)]),
    );
    // The draft went once the send succeeded.
    assert.deepEqual((await backend.invoke("draft_list", { accountId: "acc-a" })).data, []);
  });

  test("a reply keeps Re: and quotes the original", async () => {
    const { page } = ui;
    await page.getByRole("group", { name: `Alice ${alice.name}` }).getByText("收件箱").click();
    await page.getByRole("option").filter({ hasText: "Question" }).click();
    await page.getByTestId("reader-pane").getByRole("heading", { name: "Question" }).waitFor();
    await page.getByRole("button", { name: "回复", exact: true }).click();
    const dialog = composer();
    await dialog.getByTestId("composer").waitFor();
    assert.equal(await dialog.locator("#c-subject").inputValue(), "Re: Question");
    assert.equal(await dialog.locator("#c-to").inputValue(), "olga@example.test");
    const body = dialog.getByRole("textbox", { name: "正文" });
    await body.click();
    await page.keyboard.press("Control+Home");
    await page.keyboard.type("Agreed.");
    await dialog.getByRole("button", { name: "发送", exact: true }).click();
    await dialog.waitFor({ state: "detached" });
    const [reply] = await arrived("Re: Question");
    const head = headerBlock(reply.data);
    assert.match(head, /^In-Reply-To: <ui-orig-1@example\.test>$/m);
    assert.match(head, /^References: <ui-orig-1@example\.test>$/m);
    const view = await pythonView(reply.data);
    assert.equal(view.subject, "Re: Question");
    assert.match(view.body.text, /^Agreed\./);
    assert.match(view.body.text, /—— 原始邮件 ——/);
    assert.match(view.body.text, /What do you think\?/);
    assert.deepEqual((await backend.invoke("draft_list", { accountId: "acc-a" })).data, []);
  });

  test("a 20 MiB attachment arrives intact", async () => {
    const dialog = await openComposer("acc-a");
    await dialog.locator("#c-to").fill("rita@example.test");
    await dialog.locator("#c-subject").fill("Large file");
    const big = { name: "large.bin", mimeType: "application/octet-stream", buffer: randomBytes(20 * 1024 * 1024) };
    await attach(dialog, [big]);
    await dialog.getByRole("button", { name: "发送", exact: true }).click();
    await dialog.waitFor({ state: "detached", timeout: bulkStepMs(big.buffer.length) });
    const [large] = await arrived("Large file", "smtp", bulkStepMs(big.buffer.length));
    const view = await pythonView(large.data);
    const part = view.body.parts[1];
    assert.deepEqual([part.filename, part.size, part.sha256], [big.name, big.buffer.length, sha256(big.buffer)]);
  });

  test("an uncertain send shows its text, keeps Send disabled and the draft, and arrives once", async () => {
    const dialog = await openComposer("acc-b");
    await dialog.locator("#c-to").fill("rita@example.test");
    await dialog.locator("#c-subject").fill("Maybe");
    await dialog.getByRole("textbox", { name: "正文" }).fill("Did this arrive?");
    const send = dialog.getByRole("button", { name: "发送", exact: true });
    await send.click();
    const error = dialog.getByTestId("send-error");
    await error.getByText(UNCERTAIN_TEXT, { exact: false }).waitFor();
    assert.equal(await send.isDisabled(), true);
    await error.getByRole("button", { name: "关闭" }).click();
    await error.waitFor({ state: "detached" });
    assert.equal(await send.isDisabled(), true);
    const drafts = (await backend.invoke("draft_list", { accountId: "acc-b" })).data;
    assert.equal(drafts.length, 1);
    assert.equal(drafts[0].subject, "Maybe");
    assert.equal((await arrived("Maybe", "smtpUncertain")).length, 1);
    const status = await backend.invoke("sent_archive_status", { accountId: "acc-b" });
    assert.deepEqual(status.data, { pending: 0, uncertain: 1 });
  });
});
