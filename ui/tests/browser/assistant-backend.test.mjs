// The assistant panel on the real back end: Dovecot-synced mailboxes of two
// accounts, kiv-invoke with its staged core, and the assistant slot on a
// provider fake in this process that speaks OpenAI chat completions and is
// scripted round by round. A turn that reads a mail and drafts a reply
// answers with markup, a Markdown image and a link naming a loopback
// recorder: the page shows it as text, its egress line as the event
// counted it, the draft under review, and the recorder sees nothing. A
// stop and a mailbox switch while the provider stalls cancel the turn on
// the back end. Builds whose menu has no assistant item skip it.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { after, before, describe, test } from "node:test";
import { backendBridge, forwardEvents, serverAccount, startBackend, startServers } from "./backend.mjs";
import { openUi } from "./harness.mjs";
import { startRecorders } from "./recorder.mjs";
import { BACKEND_STEP_MS, eventually, holds } from "./wait.mjs";

const configured = Boolean(process.env.KIV_INVOKE_BIN || process.env.KIV_BINARY_DIR);
const KEY = "sk-assistant-browser-5d21";
const CRLF = "\r\n";

const mail = ({ from, to, subject, body, id }) =>
  [
    `From: ${from}`,
    `To: ${to}`,
    `Subject: ${subject}`,
    "Date: Tue, 01 Dec 2026 10:00:00 +0000",
    `Message-ID: <${id}@partner.test>`,
    "MIME-Version: 1.0",
    "Content-Type: text/plain; charset=utf-8",
    "",
    body,
    "",
  ].join(CRLF);

const completion = (message, finish) => ({
  id: "c1",
  object: "chat.completion",
  choices: [{ index: 0, message, finish_reason: finish }],
  usage: { prompt_tokens: 40, completion_tokens: 10, total_tokens: 50 },
});

// One chunk per piece, as a provider streams them, then the usage and the end.
function streamed(step) {
  const chunk = (delta, finish = null) => ({
    id: "c1",
    object: "chat.completion.chunk",
    choices: [{ index: 0, delta, finish_reason: finish }],
  });
  const chunks = [];
  if (step.tools) {
    step.tools.forEach((call, index) =>
      chunks.push(
        chunk({
          role: "assistant",
          tool_calls: [{ index, id: `call_${step.round}_${index}`, type: "function", function: { name: call.name, arguments: JSON.stringify(call.args) } }],
        }),
      ),
    );
    chunks.push(chunk({}, "tool_calls"));
  } else {
    chunks.push(chunk({ role: "assistant", content: step.text }), chunk({}, "stop"));
  }
  chunks.push({ id: "c1", object: "chat.completion.chunk", choices: [], usage: { prompt_tokens: 40, completion_tokens: 10, total_tokens: 50 } });
  return chunks.map((c) => `data: ${JSON.stringify(c)}\n\n`).join("") + "data: [DONE]\n\n";
}

/**
 * The model: each request takes the next scripted step ({tools: [{name,
 * args}]}, {text} or {stall: true}, which holds the request open) and is
 * answered in the form it asked for, whole or streamed.
 */
async function startModel() {
  const requests = [];
  const steps = [];
  const held = new Set();
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks).toString("utf8");
      requests.push({ path: req.url, headers: req.headers, body });
      // Call ids are unique across rounds, as a provider's are.
      const step = { round: requests.length, ...(steps.shift() ?? { text: "(unscripted)" }) };
      if (step.stall) {
        held.add(res);
        res.on("close", () => held.delete(res));
        return;
      }
      let asked = {};
      try {
        asked = JSON.parse(body);
      } catch {
        // an unreadable request is answered whole
      }
      if (asked.stream === true) {
        res.writeHead(200, { "content-type": "text/event-stream" }).end(streamed(step));
        return;
      }
      const message = step.tools
        ? {
            role: "assistant",
            content: null,
            tool_calls: step.tools.map((call, i) => ({ id: `call_${step.round}_${i}`, type: "function", function: { name: call.name, arguments: JSON.stringify(call.args) } })),
          }
        : { role: "assistant", content: step.text };
      res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(completion(message, step.tools ? "tool_calls" : "stop")));
    });
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return {
    requests,
    script: (...more) => steps.push(...more),
    stalled: () => held.size,
    release: () => held.forEach((res) => res.destroy()),
    baseUrl: `http://127.0.0.1:${server.address().port}/v1`,
    close: () => {
      held.forEach((res) => res.destroy());
      server.closeAllConnections();
      return new Promise((ok) => server.close(ok));
    },
  };
}

describe("the assistant panel on the real back end", { skip: !configured && "KIV_BINARY_DIR is not set", timeout: 540_000 }, () => {
  let servers;
  let backend;
  let ui;
  let rec;
  let model;
  let alice;
  let bob;
  const chatEvents = [];
  // Every command the page sent, with the answer it got (once it came).
  const calls = [];
  const answered = (name, pick = () => true) => calls.filter((c) => c.name === name && "reply" in c && pick(c));
  const planId = "acc-a:acc-a:INBOX:1";

  before(async () => {
    rec = await startRecorders();
    servers = await startServers();
    [alice, bob] = servers.info.users;
    await servers.append(
      alice.name,
      "INBOX",
      mail({
        from: "Ann Lee <ann@partner.test>",
        to: alice.name,
        subject: "Quarterly plan",
        id: "plan",
        body: "Hello,\r\n\r\nThe plan for next quarter is ready. Please confirm the meeting on Friday.\r\n\r\nAnn",
      }),
    );
    await servers.append(
      bob.name,
      "INBOX",
      mail({ from: "Carl <carl@partner.test>", to: bob.name, subject: "Lunch", id: "lunch", body: "Lunch on Monday?" }),
    );
    backend = await startBackend({ caFile: servers.info.caFile, env: { KIV_ACCOUNT_BASE_URL: servers.info.center.origin } });
    for (const [id, user, displayName] of [
      ["acc-a", alice, "Alice"],
      ["acc-b", bob, "Bob"],
    ]) {
      const added = await backend.invoke("account_add", { cfg: serverAccount(servers.info, { id, displayName, user }), password: user.password });
      assert.equal(added.ok, true, JSON.stringify(added));
      const synced = await backend.invoke("sync_account", { accountId: id });
      assert.equal(synced.ok, true, JSON.stringify(synced));
    }
    model = await startModel();
    const slot = { providerId: "openai", modelId: "gpt-6", baseUrl: model.baseUrl, format: "openai_chat" };
    const none = { providerId: "", modelId: "", baseUrl: "", format: "" };
    const secret = await backend.invoke("ai_secret_set", { slot: "assistant", providerId: "openai", secret: KEY });
    assert.equal(secret.ok, true, JSON.stringify(secret));
    const set = await backend.invoke("ai_config_set", { cfg: { assistant: slot, summarizer: none, embedding: none } });
    assert.equal(set.ok, true, JSON.stringify(set));

    backend.onEvent((event, payload) => {
      if (event === "ai://chat-event") chatEvents.push(payload);
    });
    const real = backendBridge(backend);
    ui = await openUi({
      locale: "zh-CN",
      stepTimeoutMs: BACKEND_STEP_MS,
      bridge: {
        ...real,
        invoke: async (name, args) => {
          const call = { name, args };
          calls.push(call);
          call.reply = await real.invoke(name, args);
          return call.reply;
        },
      },
    });
    forwardEvents(backend, ui);
  });
  after(async () => {
    await ui?.close();
    await backend?.close();
    await model?.close();
    await servers?.close();
    await rec?.close();
  });

  const panel = () => ui.page.getByTestId("assistant-panel");
  const openPanel = async (t) => {
    const { page } = ui;
    if ((await panel().count()) > 0) return true;
    await page.getByRole("button", { name: "更多选项" }).click();
    const item = page.getByRole("menuitem", { name: "AI 助手" });
    if ((await item.count()) === 0) {
      await page.keyboard.press("Escape");
      t.skip("the assistant is off in this build");
      return false;
    }
    await item.click();
    await panel().waitFor();
    return true;
  };
  const ask = async (text) => {
    const box = panel().getByRole("textbox", { name: "给邮件助手的消息" });
    await box.fill(text);
    await box.press("Enter");
  };
  /** The ai_chat call the page made for `text`, once it was answered. */
  const turnOf = (text) =>
    eventually(() => answered("ai_chat", (c) => c.args.request.turn.userMessage === text)[0], `the answer of the turn "${text}"`);
  const sentTurn = (text) =>
    eventually(() => calls.find((c) => c.name === "ai_chat" && c.args.request.turn.userMessage === text), `the turn "${text}" sent`);

  /** The review card shows `draft` in its fields; it is closed again, leaving the draft pending. */
  const reviewShows = async (draft) => {
    const card = ui.page.getByRole("dialog", { name: "AI 代回 · 审阅" });
    await card.waitFor();
    assert.equal(await card.getByTestId("review-to").inputValue(), draft.to);
    assert.equal(await card.getByTestId("review-subject").inputValue(), draft.subject);
    // A text area shows line breaks as "\n"; what the card sends is the draft's own text.
    assert.equal(await card.getByTestId("review-body").inputValue(), draft.body.replace(/\r\n?/g, "\n"));
    await card.getByRole("button", { name: "关闭" }).click();
    await card.waitFor({ state: "detached" });
  };

  test("a turn reads, drafts and answers: literal text, the egress the back end counted, the draft under review, nothing fetched", async (t) => {
    if (!(await openPanel(t))) return;
    await ui.page.getByRole("option", { name: "Quarterly plan" }).first().waitFor();
    const hostile =
      `<img src="${rec.httpOrigin}/img.png"> 已起草回复，请审阅。\n` +
      `![logo](${rec.httpOrigin}/md.png) 详见 [计划](${rec.httpOrigin}/link)`;
    model.script(
      { tools: [{ name: "read_mail", args: { messageId: planId } }] },
      { tools: [{ name: "draft_reply", args: { messageId: planId, body: "好的，周五见。" } }] },
      { text: hostile },
    );
    await ask("帮我回复 Ann 的计划邮件");
    const turn = await turnOf("帮我回复 Ann 的计划邮件");
    assert.deepEqual(turn.reply, { ok: true, data: true }, `${model.requests.map((r) => r.body).join("\n")}\n${backend.stderr.join("\n")}`);
    const { sessionId, operationId } = turn.args.request.turn;
    assert.equal(turn.args.request.accountId, "acc-a");
    const mine = chatEvents.filter((e) => e.sessionId === sessionId && e.operationId === operationId && e.accountId === "acc-a");

    const reply = panel().getByTestId("assistant-reply-text");
    await eventually(async () => (await reply.allTextContents()).join("") === hostile, "the reply shown as its text");
    assert.equal(await reply.count(), 1);
    assert.equal(await panel().locator("img, a, script, iframe").count(), 0);

    const egress = mine.filter((e) => e.event.kind === "egress").at(-1);
    assert.ok(egress, JSON.stringify(mine.map((e) => e.event.kind)));
    assert.equal(egress.event.toolCalls, 2);
    assert.ok(egress.event.readMessageIds.includes(planId), JSON.stringify(egress.event));
    assert.equal(
      await panel().getByTestId("assistant-egress").textContent(),
      `本次已读取 ${egress.event.readMessageIds.length} 封邮件 · 注入邮件内容 ${egress.event.injectedChars} 字符 · 调用 2 次工具`,
    );

    const created = mine.find((e) => e.event.kind === "draftCreated");
    assert.ok(created, JSON.stringify(mine.map((e) => e.event.kind)));
    assert.equal(created.event.draft.to, "ann@partner.test");
    await reviewShows(created.event.draft);

    assert.equal(model.requests.length, 3);
    await ui.page.screenshot({ path: `${process.env.TMPDIR || "/tmp"}/kiv-ui-assistant-turn.png` });
    await holds(() => rec.plain.length === 0, "the recorder seeing nothing", 3_000);
    assert.deepEqual(ui.problems, []);
  });

  test("the drafts still pending are offered as buttons that open their review", async (t) => {
    if (!(await openPanel(t))) return;
    const listed = await backend.invoke("ai_pending_drafts");
    if (!listed.ok) {
      t.skip(`the pending-draft list is not in this build (${listed.error.code})`);
      return;
    }
    const drafts = listed.data.filter((d) => d.accountId === "acc-a");
    assert.ok(drafts.length >= 1, JSON.stringify(listed));
    const button = panel().getByRole("button", { name: `审阅草稿：${drafts[0].subject}` });
    await button.first().click();
    await reviewShows(drafts[0]);
  });

  test("stopping while the provider stalls cancels the turn on the back end and marks the reply stopped", async (t) => {
    if (!(await openPanel(t))) return;
    const before = model.requests.length;
    model.script({ stall: true });
    await ask("整理本周的邮件");
    const sent = await sentTurn("整理本周的邮件");
    await eventually(() => model.stalled() === 1 && model.requests.length === before + 1, "the stalled provider request");
    await panel().getByRole("button", { name: "停止当前任务" }).click();
    await panel().getByTestId("assistant-stopped").waitFor();
    assert.equal(await panel().getByTestId("assistant-stopped").textContent(), "已停止生成");
    const cancel = answered("ai_execution_cancel").at(-1);
    assert.deepEqual(cancel.args, { operationId: sent.args.request.turn.operationId });
    assert.deepEqual(cancel.reply, { ok: true, data: true });
    const turn = await turnOf("整理本周的邮件");
    assert.equal(turn.reply.ok, false, JSON.stringify(turn.reply));
    // The superseded turn's failure is not the panel's to show.
    assert.equal(await panel().getByRole("alert").count(), 0);
    assert.equal(await panel().getByTestId("assistant-thinking").count(), 0);
    model.release();
  });

  test("switching the mailbox during a turn cancels it on the back end and empties the conversation", async (t) => {
    if (!(await openPanel(t))) return;
    const before = model.requests.length;
    model.script({ stall: true });
    await ask("找出带附件的邮件");
    const sent = await sentTurn("找出带附件的邮件");
    await eventually(() => model.stalled() === 1 && model.requests.length === before + 1, "the stalled provider request");
    await ui.page.getByRole("group", { name: new RegExp(`Bob`) }).getByText("收件箱").click();
    await panel().getByTestId("assistant-welcome").waitFor();
    assert.equal(await panel().getByRole("combobox", { name: "切换助手邮箱" }).inputValue(), "acc-b");
    assert.equal(await panel().getByTestId("assistant-user").count(), 0);
    const cancel = await eventually(
      () => answered("ai_execution_cancel", (c) => c.args.operationId === sent.args.request.turn.operationId)[0],
      "the cancel of the switched-away turn",
    );
    assert.deepEqual(cancel.reply, { ok: true, data: true });
    const turn = await turnOf("找出带附件的邮件");
    assert.equal(turn.reply.ok, false, JSON.stringify(turn.reply));
    await ui.page.screenshot({ path: `${process.env.TMPDIR || "/tmp"}/kiv-ui-assistant-switched.png` });
    model.release();
    assert.deepEqual(ui.problems, []);
  });
});
