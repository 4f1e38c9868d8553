// Voice dictation from the assistant panel's message box on the real back
// end: kiv-invoke signed in to the launcher's account fake, a private
// PulseAudio server whose pipe source is the microphone, and a mailbox
// synced from Dovecot. The microphone first shows the transcription terms;
// accepting them records, the tone goes into the pipe source once the page
// says it records, stopping uploads the recording once, and the transcript
// joins what was typed. A second recording starts without the terms;
// Escape while recording releases the microphone on the back end and
// leaves the panel open; a recording nobody stops ends by itself after 20 s
// and is transcribed.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { backendBridge, forwardEvents, serverAccount, startBackend, startServers } from "./backend.mjs";
import { openUi } from "./harness.mjs";
import { BACKEND_STEP_MS, eventually } from "./wait.mjs";

const configured = Boolean(process.env.KIV_INVOKE_BIN || process.env.KIV_BINARY_DIR);
const UPLOAD = "/api/v1/products/managed/v1/audio/transcriptions/mail";
const VENDOR_USER = "u-voice";
const TRANSCRIPT = "  明天上午十点开会 \n";
const RATE = 16000;

/**
 * Half a second of a loud tone as the microphone's s16le mono bytes, then
 * silence: as long again and at least 256 KiB, so that once the pipe
 * source has taken it all but its FIFO's 64 KiB, the tone has left the FIFO.
 */
function tone() {
  const frames = RATE / 2;
  const silence = Math.max(frames, (256 * 1024) / 2 + 1);
  const out = Buffer.alloc((frames + silence) * 2);
  for (let i = 0; i < frames; i++) out.writeInt16LE(Math.trunc(0.6 * Math.sin(0.05 * i) * 32767), i * 2);
  return out;
}

describe("voice dictation in the assistant panel on the real back end", { skip: !configured && "KIV_BINARY_DIR is not set", timeout: 540_000 }, () => {
  let servers;
  let backend;
  let ui;
  const calls = [];
  const answered = (name) => calls.filter((c) => c.name === name && "reply" in c);

  before(async () => {
    servers = await startServers();
    const pulse = await servers.pulse({ start: { format: "s16le", rate: RATE, channels: 1 } });
    await servers.center({ account: { user: { userId: VENDOR_USER, email: "voice@kiv.test" } } });
    await servers.center({ account: { transcript: TRANSCRIPT } });
    backend = await startBackend({
      caFile: servers.info.caFile,
      env: { KIV_ACCOUNT_BASE_URL: servers.info.center.origin, PULSE_SERVER: pulse.server },
    });
    const [alice] = servers.info.users;
    const added = await backend.invoke("account_add", { cfg: serverAccount(servers.info, { id: "acc-a", displayName: "Alice", user: alice }), password: alice.password });
    assert.equal(added.ok, true, JSON.stringify(added));
    const synced = await backend.invoke("sync_account", { accountId: "acc-a" });
    assert.equal(synced.ok, true, JSON.stringify(synced));

    // Signed in before the page opens, so no identity change cancels a dictation.
    const login = await backend.invoke("ai_login_start");
    assert.equal(login.ok, true, JSON.stringify(login));
    await eventually(async () => (await servers.center({ account: { complete: { userId: VENDOR_USER } } })).completed, "the sign-in flow to complete");
    await eventually(async () => "loggedIn" in ((await backend.invoke("ai_login_status")).data ?? {}), "the signed-in session");

    const real = backendBridge(backend);
    ui = await openUi({
      locale: "zh-CN",
      stepTimeoutMs: BACKEND_STEP_MS,
      bridge: {
        ...real,
        invoke: async (name, args) => {
          const call = { name, args, at: Date.now() };
          calls.push(call);
          call.reply = await real.invoke(name, args);
          call.answeredAt = Date.now();
          return call.reply;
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

  const panel = () => ui.page.locator("#mail-assistant");
  const box = () => panel().getByTestId("assistant-input");
  const button = () => panel().getByTestId("voice-button");
  const uploads = async () => (await servers.center({ requests: true })).requests.filter((r) => r.method === "POST" && r.path === UPLOAD);
  const screenshot = (name) => ui.page.screenshot({ path: `${process.env.TMPDIR || "/tmp"}/kiv-ui-voice-${name}.png` });

  /** Once the page says it records, the microphone hears the tone; then the user stops. */
  const speakAndStop = async (sound) => {
    await eventually(async () => (await button().getAttribute("data-phase")) === "recording", "the recording phase");
    assert.equal(await panel().getByTestId("voice-status").textContent(), "录音中");
    assert.equal(await button().getAttribute("aria-label"), "停止并转写");
    assert.equal(await button().getAttribute("aria-pressed"), "true");
    const written = await servers.pulse({ write: sound.toString("base64") });
    assert.equal(written.written, sound.length);
    await button().click();
  };

  test("terms, accept, recording, stop: the transcript joins the typed text", async () => {
    const { page } = ui;
    await page.getByTestId("assistant-button").click();
    await eventually(async () => (await box().isEnabled()) && (await button().count()) === 1, "the panel's message box on the mailbox");
    await box().fill("请记下：  ");
    assert.equal(await button().getAttribute("aria-label"), "开始语音输入");

    await button().click();
    const terms = panel().getByTestId("voice-terms");
    await terms.waitFor();
    assert.equal(await terms.getAttribute("aria-label"), "语音转写数据处理说明");
    assert.deepEqual(await terms.getByTestId("voice-provider").allTextContents(), ["Speech ProviderEUnoneimmediate"]);
    assert.equal(await terms.locator("a").getAttribute("href"), "https://speech.example.test/terms");
    assert.equal(await button().isDisabled(), true);
    await screenshot("terms");

    const sound = tone();
    await terms.getByTestId("voice-accept").click();
    await terms.waitFor({ state: "detached" });
    await eventually(async () => (await button().getAttribute("data-phase")) === "recording", "the recording phase");
    await screenshot("recording");
    await speakAndStop(sound);
    await eventually(async () => (await box().inputValue()) === "请记下： 明天上午十点开会", "the transcript appended to the message");
    assert.equal(await box().evaluate((b) => document.activeElement === b), true);
    assert.equal(await button().getAttribute("data-phase"), "idle");
    assert.equal(await panel().getByTestId("voice-error").count(), 0);
    await screenshot("appended");

    const [start] = answered("ai_voice_start");
    assert.deepEqual(start.reply, { ok: true, data: null });
    assert.deepEqual(start.args.reviews, ["voice-review-1"]);
    const [finish] = answered("ai_voice_finish");
    assert.equal(finish.args.id, start.args.id);
    assert.deepEqual(finish.reply, { ok: true, data: "明天上午十点开会" });
    const sent = await uploads();
    assert.equal(sent.length, 1);
    // At 16 kHz mono s16 the service gets the microphone's bytes unchanged,
    // up to where the stop cut the silence after the tone.
    const pcm = Buffer.from(JSON.parse(sent[0].body).pcm, "base64");
    assert.ok(pcm.length >= 8000 && pcm.length <= sound.length, `${pcm.length} bytes uploaded`);
    assert.equal(pcm.equals(sound.subarray(0, pcm.length)), true, "the uploaded audio is what the microphone heard");
    assert.deepEqual(ui.problems, []);
  });

  test("a second recording in the same mailbox starts without the terms", async () => {
    await box().fill("");
    await servers.center({ account: { transcript: "第二段" } });
    await button().click();
    await speakAndStop(tone());
    await eventually(async () => (await box().inputValue()) === "第二段", "the second transcript in the empty box");
    assert.equal(answered("ai_voice_disclosures").length, 1);
    assert.equal(answered("ai_voice_start").length, 2);
    assert.equal((await uploads()).length, 2);
    assert.deepEqual(ui.problems, []);
  });

  test("Escape while recording cancels it on the back end, before the panel sees the key", async () => {
    const before = (await uploads()).length;
    await button().click();
    await eventually(async () => (await button().getAttribute("data-phase")) === "recording", "the recording phase");
    assert.equal((await servers.pulse({ sourceOutputs: true })).count, 1);
    const start = answered("ai_voice_start").at(-1);
    await ui.page.keyboard.press("Escape");
    await eventually(async () => (await button().getAttribute("data-phase")) === "idle", "the idle phase");
    const cancel = await eventually(() => answered("ai_voice_cancel").at(-1), "the cancel");
    assert.deepEqual(cancel.args, { id: start.args.id });
    assert.deepEqual(cancel.reply, { ok: true, data: null });
    await eventually(async () => (await servers.pulse({ sourceOutputs: true })).count === 0, "the record stream closed");
    assert.equal(await panel().count(), 1, "the panel stays open");
    assert.equal(answered("ai_voice_finish").filter((c) => c.args.id === start.args.id).length, 0);
    assert.equal((await uploads()).length, before);
    assert.equal(await panel().getByTestId("voice-error").count(), 0);
  });

  test("a recording nobody stops ends by itself after 20 s and is transcribed", async () => {
    await box().fill("");
    await servers.center({ account: { transcript: "自动停止" } });
    await button().click();
    await eventually(async () => (await button().getAttribute("data-phase")) === "recording", "the recording phase");
    const start = answered("ai_voice_start").at(-1);
    const sound = tone();
    await servers.pulse({ write: sound.toString("base64") });
    await eventually(async () => (await box().inputValue()) === "自动停止", "the transcript without a stop", 20_000 + BACKEND_STEP_MS);
    const finish = answered("ai_voice_finish").at(-1);
    assert.equal(finish.args.id, start.args.id);
    assert.ok(finish.at - start.answeredAt >= 19_900, `finished ${finish.at - start.answeredAt} ms after the start`);
    assert.deepEqual(ui.problems, []);
  });
});
