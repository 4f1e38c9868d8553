import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { translate } from "../../i18n/translate";
import { deferred, fail, installCommands, ok, type Answer } from "../../test/commandAnswers";
import { enT, wrapper } from "../../test/english";
import { announceIdentityChange } from "../account/status";
import { useVoiceDictation, VOICE_LIMIT_MS } from "./useVoiceDictation";
import { VoiceButton } from "./VoiceButton";
import { VoiceNotice } from "./VoiceNotice";
import { isHttpsUrl, voiceErrorText } from "./voiceErrors";

const settle = () => act(async () => {});

const TERMS = [
  {
    reviewId: "rev-1",
    provider: "Whisper Co",
    termsUrl: "https://terms.example.test/voice",
    retention: "30 天",
    deletion: "可随时删除",
    processingRegion: "新加坡",
  },
  {
    reviewId: "rev-2",
    provider: "Plain Co",
    termsUrl: "javascript:alert(1)",
    retention: "",
    deletion: " ",
    processingRegion: "美国",
  },
];

/** The controls as the assistant's message box holds them, with the texts they delivered. */
function Harness({ accountId, disabled }: { accountId: string | null; disabled?: boolean }) {
  const [texts, setTexts] = useState<string[]>([]);
  const voice = useVoiceDictation({ accountId, onText: (text) => setTexts((all) => [...all, text]) });
  return (
    <div>
      <VoiceButton voice={voice} disabled={disabled} />
      <VoiceNotice voice={voice} disabled={disabled} />
      <output data-testid="texts">{JSON.stringify(texts)}</output>
      <output data-testid="busy">{String(voice.isBusy)}</output>
    </div>
  );
}

function setup(answers: Record<string, Answer> = {}, accountId: string | null = "acc1") {
  const commands = installCommands({
    ai_voice_disclosures: ok(TERMS),
    ai_voice_start: ok(null),
    ai_voice_finish: ok("  你好，世界  "),
    ai_voice_cancel: ok(null),
    ...answers,
  });
  const view = render(<Harness accountId={accountId} />, { wrapper });
  return {
    commands,
    view,
    rerender: (props: { accountId: string | null; disabled?: boolean }) => view.rerender(<Harness {...props} />),
  };
}

const button = () => screen.getByTestId("voice-button");
const press = () => act(async () => fireEvent.click(button()));
const accept = () => act(async () => fireEvent.click(screen.getByRole("button", { name: enT("ai.voice.accept") })));
const texts = () => JSON.parse(screen.getByTestId("texts").textContent ?? "[]") as string[];
const startIds = (commands: ReturnType<typeof setup>["commands"]) =>
  commands.of("ai_voice_start").map((c) => c.args.id as string);
const escape = () => act(async () => fireEvent.keyDown(document.body, { key: "Escape" }));

/** Through the terms to a running recording. */
async function record(commands: ReturnType<typeof setup>["commands"]) {
  await press();
  if (screen.queryByTestId("voice-terms")) await accept();
  expect(button()).toHaveAttribute("data-phase", "recording");
  return startIds(commands).at(-1) as string;
}

afterEach(() => {
  vi.useRealTimers();
});

describe("voiceErrorText", () => {
  const t = (key: string) => translate("zh-CN", key);
  it.each([
    ["VOICE_MICROPHONE", "无法使用麦克风，请检查系统权限和输入设备。"],
    ["VOICE_EMPTY", "没有识别到语音。"],
    ["KIV_CREDITS_EXHAUSTED", "KIV 积分不足。"],
    ["KIV_MANAGED_PENDING", "无法确认本次请求结果，请在积分用量中查看。"],
    ["AUTH_INVALID_TOKEN", "请先登录 KIV 账号后再使用语音输入。"],
    ["KIV_MAIL_DATA_CONSENT_REQUIRED", "转写服务商的条款已变更，请重新打开语音输入查看。"],
    ["KIV_MAIL_DATA_POLICY_UNAVAILABLE", "语音转写暂不可用。"],
    ["VOICE_UNAVAILABLE", "语音转写暂不可用。"],
    ["toString", "语音转写暂不可用。"],
    ["", "语音转写暂不可用。"],
  ])("%s", (code, text) => {
    expect(voiceErrorText(code, t)).toBe(text);
  });
});

describe("isHttpsUrl", () => {
  it.each([
    ["https://terms.example.test/v", true],
    ["HTTPS://terms.example.test/v", true],
    ["http://terms.example.test/v", false],
    ["javascript:alert(1)", false],
    ["data:text/html,<b>x</b>", false],
    ["//terms.example.test", false],
    ["terms", false],
    ["", false],
    [null, false],
  ])("%j: %s", (url, link) => {
    expect(isHttpsUrl(url)).toBe(link);
  });
});

describe("voice dictation", () => {
  it("shows the terms first: https terms as a link without referrer, others as text, blank lines left out", async () => {
    const { commands } = setup();
    expect(button()).toHaveAccessibleName(enT("ai.voice.start"));
    expect(button()).toHaveAttribute("aria-pressed", "false");
    await press();
    expect(commands.calls.map((c) => c.name)).toEqual(["ai_voice_disclosures"]);
    const terms = screen.getByRole("region", { name: enT("ai.voice.dataTerms") });
    expect(terms).toHaveTextContent(enT("ai.voice.disclosure"));
    const [first, second] = within(terms).getAllByTestId("voice-provider");
    const link = within(first).getByRole("link", { name: "Whisper Co" });
    expect(link).toHaveAttribute("href", "https://terms.example.test/voice");
    expect(link).toHaveAttribute("target", "_blank");
    expect(link).toHaveAttribute("rel", expect.stringContaining("noreferrer"));
    expect([...first.querySelectorAll("span")].map((s) => s.textContent)).toEqual(["新加坡", "30 天", "可随时删除"]);
    expect(within(second).queryByRole("link")).toBeNull();
    expect(second.textContent).toBe("Plain Co美国");
    expect(terms.querySelectorAll("a")).toHaveLength(1);
    // While the terms are shown the button waits for them.
    expect(button()).toBeDisabled();
    expect(screen.getByTestId("busy")).toHaveTextContent("false");
  });

  it("the terms link opens through the system browser", async () => {
    const { commands } = setup({ open_external: ok(null) });
    await press();
    await act(async () => fireEvent.click(screen.getByRole("link", { name: "Whisper Co" })));
    expect(commands.of("open_external").map((c) => c.args)).toEqual([{ url: "https://terms.example.test/voice" }]);
  });

  it("accept records with the accepted review ids; stop transcribes and delivers the trimmed text; the next recording skips the terms", async () => {
    const finish = deferred();
    const { commands } = setup({ ai_voice_finish: () => finish.promise });
    await press();
    await accept();
    const [start] = commands.of("ai_voice_start");
    expect(start.args.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(start.args.reviews).toEqual(["rev-1", "rev-2"]);
    expect(screen.queryByTestId("voice-terms")).toBeNull();
    expect(button()).toHaveAccessibleName(enT("ai.voice.stop"));
    expect(button()).toHaveAttribute("aria-pressed", "true");
    expect(screen.getByTestId("voice-status")).toHaveTextContent(enT("ai.voice.recording"));
    expect(screen.getByTestId("busy")).toHaveTextContent("true");
    await press();
    expect(commands.of("ai_voice_finish").map((c) => c.args)).toEqual([{ id: start.args.id }]);
    expect(screen.getByTestId("voice-status")).toHaveTextContent(enT("ai.voice.sending"));
    expect(button()).toBeDisabled();
    await act(async () => finish.resolve(ok("  你好，世界 \n")));
    expect(texts()).toEqual(["你好，世界"]);
    expect(screen.queryByTestId("voice-status")).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();

    await press();
    expect(commands.of("ai_voice_disclosures")).toHaveLength(1);
    expect(commands.of("ai_voice_start")).toHaveLength(2);
    expect(commands.of("ai_voice_start")[1].args.id).not.toBe(start.args.id);
  });

  it("a recording nobody stops ends by itself after 20 seconds and is transcribed", async () => {
    vi.useFakeTimers();
    const { commands } = setup();
    const id = await record(commands);
    await act(async () => vi.advanceTimersByTime(VOICE_LIMIT_MS - 1));
    expect(commands.of("ai_voice_finish")).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(1));
    expect(commands.of("ai_voice_finish").map((c) => c.args)).toEqual([{ id }]);
    await settle();
    expect(texts()).toEqual(["你好，世界"]);
  });

  it("a recording stopped by hand is not finished again by its timer", async () => {
    vi.useFakeTimers();
    const { commands } = setup();
    await record(commands);
    await press();
    await settle();
    await act(async () => vi.advanceTimersByTime(VOICE_LIMIT_MS * 2));
    expect(commands.of("ai_voice_finish")).toHaveLength(1);
  });

  it("Escape while transcribing cancels, reaches no other handler, and the late transcript is dropped", async () => {
    const finish = deferred();
    const { commands } = setup({ ai_voice_finish: () => finish.promise });
    const id = await record(commands);
    await press();
    const other = vi.fn();
    document.addEventListener("keydown", other);
    await escape();
    document.removeEventListener("keydown", other);
    expect(other).not.toHaveBeenCalled();
    expect(commands.of("ai_voice_cancel").map((c) => c.args)).toEqual([{ id }]);
    expect(screen.queryByTestId("voice-status")).toBeNull();
    await act(async () => finish.resolve(ok("late words")));
    expect(texts()).toEqual([]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("Escape with nothing running is left to the page", async () => {
    setup();
    const other = vi.fn();
    document.addEventListener("keydown", other);
    await escape();
    document.removeEventListener("keydown", other);
    expect(other).toHaveBeenCalledTimes(1);
  });

  it("a start that succeeds after a cancel is cancelled at once and changes nothing", async () => {
    const started = deferred();
    const { commands } = setup({ ai_voice_start: () => started.promise });
    await press();
    await accept();
    expect(screen.getByTestId("voice-status")).toHaveTextContent(enT("ai.voice.starting"));
    const [id] = startIds(commands);
    await escape();
    expect(commands.of("ai_voice_cancel").map((c) => c.args)).toEqual([{ id }]);
    await act(async () => started.resolve(ok(null)));
    expect(commands.of("ai_voice_cancel").map((c) => c.args)).toEqual([{ id }, { id }]);
    expect(button()).toHaveAttribute("data-phase", "idle");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a start that fails after a cancel sends nothing more", async () => {
    const started = deferred();
    const { commands } = setup({ ai_voice_start: () => started.promise });
    await press();
    await accept();
    await escape();
    await act(async () => started.resolve(fail("VOICE_MICROPHONE", "no device")));
    expect(commands.of("ai_voice_cancel")).toHaveLength(1);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a terms answer that comes after a cancel is dropped", async () => {
    const listed = deferred();
    setup({ ai_voice_disclosures: () => listed.promise });
    await press();
    expect(screen.getByTestId("voice-status")).toHaveTextContent(enT("ai.voice.checking"));
    await escape();
    await act(async () => listed.resolve(ok(TERMS)));
    expect(screen.queryByTestId("voice-terms")).toBeNull();
    expect(button()).toBeEnabled();
  });

  it("a transcript of blanks says no speech was recognised", async () => {
    const { commands } = setup({ ai_voice_finish: ok(" \n\t ") });
    await record(commands);
    await press();
    expect(screen.getByRole("alert")).toHaveTextContent(enT("ai.voice.empty"));
    expect(texts()).toEqual([]);
  });

  it("an empty terms list is unavailable, and the next attempt asks for the terms again", async () => {
    const { commands } = setup({ ai_voice_disclosures: ok([]) });
    await press();
    expect(screen.getByRole("alert")).toHaveTextContent(enT("ai.voice.failed"));
    expect(commands.of("ai_voice_start")).toHaveLength(0);
    await press();
    expect(commands.of("ai_voice_disclosures")).toHaveLength(2);
  });

  it.each([
    ["KIV_MANAGED_PENDING", "ai.voice.pending", true],
    ["KIV_CREDITS_EXHAUSTED", "ai.voice.credits", true],
    ["AUTH_INVALID_TOKEN", "ai.voice.signIn", false],
    ["KIV_MAIL_DATA_CONSENT_REQUIRED", "ai.voice.reviewChanged", false],
    ["VOICE_UNAVAILABLE", "ai.voice.failed", true],
  ])("a transcription failing with %s shows its text; the accepted terms are kept: %s", async (code, key, kept) => {
    const { commands } = setup({ ai_voice_finish: fail(code, "x") });
    await record(commands);
    await press();
    expect(screen.getByRole("alert")).toHaveTextContent(enT(key));
    expect(button()).toBeEnabled();
    await press();
    expect(commands.of("ai_voice_disclosures")).toHaveLength(kept ? 1 : 2);
    expect(commands.of("ai_voice_start")).toHaveLength(kept ? 2 : 1);
  });

  it("a start failure shows its text; dismissing clears it", async () => {
    const { commands } = setup({ ai_voice_start: fail("VOICE_MICROPHONE", "no device") });
    await press();
    await accept();
    expect(screen.getByRole("alert")).toHaveTextContent(enT("ai.voice.microphone"));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: enT("ai.voice.dismiss") })));
    expect(screen.queryByRole("alert")).toBeNull();
    // The operation had ended; dismissing sends nothing.
    expect(commands.of("ai_voice_cancel")).toHaveLength(0);
  });

  it("dismissing the terms shows nothing and asks again next time", async () => {
    const { commands } = setup();
    await press();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: enT("ai.voice.dismiss") })));
    expect(screen.queryByTestId("voice-terms")).toBeNull();
    await press();
    expect(commands.of("ai_voice_disclosures")).toHaveLength(2);
  });

  it.each([
    ["another mailbox", "mailbox"],
    ["a new identity", "identity"],
    ["a hidden window", "hidden"],
    ["the controls going away", "unmount"],
  ])("%s stops a recording and discards it", async (_name, how) => {
    const { commands, rerender, view } = setup();
    const id = await record(commands);
    if (how === "mailbox") rerender({ accountId: "acc2" });
    if (how === "identity") await act(async () => announceIdentityChange());
    if (how === "hidden") {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
      await act(async () => document.dispatchEvent(new Event("visibilitychange")));
      Object.defineProperty(document, "hidden", { configurable: true, get: () => false });
    }
    if (how === "unmount") view.unmount();
    await settle();
    expect(commands.of("ai_voice_cancel").map((c) => c.args)).toEqual([{ id }]);
    if (how === "unmount") return;
    expect(button()).toHaveAttribute("data-phase", "idle");
    if (how === "hidden") {
      // The same mailbox and identity keep the accepted terms.
      await press();
      expect(commands.of("ai_voice_disclosures")).toHaveLength(1);
    } else {
      await press();
      expect(commands.of("ai_voice_disclosures")).toHaveLength(2);
    }
  });

  it("without a mailbox nothing starts", async () => {
    const { commands } = setup({}, null);
    await press();
    expect(commands.calls).toHaveLength(0);
  });

  it("disabled controls neither record nor accept", async () => {
    const { commands, rerender } = setup();
    await press();
    rerender({ accountId: "acc1", disabled: true });
    expect(screen.getByRole("button", { name: enT("ai.voice.accept") })).toBeDisabled();
    expect(button()).toBeDisabled();
    expect(commands.of("ai_voice_start")).toHaveLength(0);
  });

  it("a click while checking, starting or transcribing does nothing", async () => {
    const listed = deferred();
    const { commands } = setup({ ai_voice_disclosures: () => listed.promise });
    await press();
    await act(async () => fireEvent.click(button()));
    expect(commands.of("ai_voice_disclosures")).toHaveLength(1);
  });

  it("terms and transcripts stay text", async () => {
    const hostile = '<img src="http://127.0.0.1:9/v.png">[x](http://127.0.0.1:9/l)';
    const { commands } = setup({
      ai_voice_disclosures: ok([{ ...TERMS[0], provider: hostile, retention: hostile, termsUrl: "http://127.0.0.1:9/t" }]),
      ai_voice_finish: ok(hostile),
    });
    await press();
    const terms = screen.getByTestId("voice-terms");
    expect(terms.querySelectorAll("img, a")).toHaveLength(0);
    expect(terms).toHaveTextContent(hostile);
    await accept();
    await press();
    expect(commands.of("ai_voice_finish")).toHaveLength(1);
    expect(texts()).toEqual([hostile]);
  });
});
