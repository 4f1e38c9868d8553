import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { announceIdentityChange } from "../ai/account/status";
import type { TextScope } from "../ai/text/textScope";
import { features } from "../features";
import { LocaleProvider } from "../i18n/LocaleProvider";
import type { Locale } from "../i18n/types";
import { cleanGuessText, guessLanguage, loadDetector, type DetectorLoader, type RankLanguages } from "./languageGuess";
import { ReaderPane } from "./ReaderPane";
import { ReaderTranslation } from "./ReaderTranslation";
import { chunkText, placeholderPrefix, protectLinks, restoreLinks, translateChunks } from "./translationChunks";
import { interfaceLanguage, languageLabel, targetLangFor } from "./translationLanguages";
import { translationText } from "./translationText";
import { deferred, fail, installCommands, ok, type Answer } from "../test/commandAnswers";

const chunks = (text: string, limit?: number) => chunkText(text, limit).map((c) => [Array.from(c.text).length, c.separator]);

describe("chunkText", () => {
  it("cuts a 7,200-character body of words before the last space of each 3,500, past half of it", () => {
    const body = "word123 ".repeat(900);
    expect(chunks(body)).toEqual([
      [3495, " "],
      [3495, " "],
      [208, ""],
    ]);
  });

  it.each<[string, string, (number | string)[][]]>([
    ["a space exactly at the 3,501st character is not the cut", "a".repeat(2000) + " " + "b".repeat(1499) + " " + "c".repeat(100), [
      [2000, " "],
      [1600, ""],
    ]],
    ["a line feed exactly at the 3,501st character gives a full chunk", "a".repeat(2000) + " " + "b".repeat(1499) + "\n" + "c".repeat(100), [
      [3500, "\n"],
      [100, ""],
    ]],
    ["a line feed wins over later spaces", "a".repeat(3000) + "\n" + "b ".repeat(500), [
      [3000, "\n"],
      [1000, ""],
    ]],
    ["white space before the half does not count: a hard cut", "a".repeat(1000) + " " + "b".repeat(5000), [
      [3500, ""],
      [2501, ""],
    ]],
    ["no white space at all", "x".repeat(7200), [
      [3500, ""],
      [3500, ""],
      [200, ""],
    ]],
    ["a run of white space is one separator", "a".repeat(3000) + "\n \t" + "b".repeat(1000), [
      [3000, "\n \t"],
      [1000, ""],
    ]],
    ["short text is one chunk", "Hello there", [[11, ""]]],
    ["empty text has none", "", []],
  ])("%s", (_, text, expected) => {
    expect(chunks(text)).toEqual(expected);
  });

  it("counts code points, not UTF-16 units", () => {
    const emoji = "😀".repeat(4000);
    const cut = chunkText(emoji);
    expect(cut.map((c) => Array.from(c.text).length)).toEqual([3500, 500]);
    expect(cut[0].text.length).toBe(7000);
  });

  it.each(["word ".repeat(2000), "line\n".repeat(1500) + "tail", "mixed 中文 text\n\n".repeat(700), "😀 ".repeat(5000)])(
    "joins back to the same text with every chunk within the limit (%#)",
    (text) => {
      const cut = chunkText(text);
      expect(cut.map((c) => c.text + c.separator).join("")).toBe(text);
      for (const c of cut) expect(Array.from(c.text).length).toBeLessThanOrEqual(3500);
    },
  );
});

describe("translateChunks", () => {
  it("sends each non-blank chunk once, in order, and keeps every separator", async () => {
    const sent: string[] = [];
    const text = "   \n" + "a".repeat(10) + "\n\n" + "b".repeat(10);
    const out = await translateChunks(
      text,
      async (chunk) => {
        sent.push(chunk);
        return chunk.toUpperCase();
      },
      20,
    );
    expect(sent).toEqual(["   \n" + "a".repeat(10) + "\n", "b".repeat(10)]);
    expect(out).toBe("   \n" + "A".repeat(10) + "\n\n" + "B".repeat(10));
  });

  it("leaves a blank chunk unsent", async () => {
    const translate = vi.fn(async (s: string) => s);
    expect(await translateChunks(" ".repeat(20), translate, 8)).toBe(" ".repeat(20));
    expect(translate).not.toHaveBeenCalled();
  });
});

describe("link placeholders", () => {
  it("numbers every candidate untrimmed and puts each back", () => {
    const p = protectLinks("See https://a.test/x?y=1, and www.b.test. Then http://c.test/(p)", "P_");
    expect(p.text).toBe("See P_0_END and P_1_END Then P_2_END");
    expect(p.links).toEqual(["https://a.test/x?y=1,", "www.b.test.", "http://c.test/(p)"]);
    expect(restoreLinks("Voir P_2_END, P_0_END et P_1_END", p)).toBe("Voir http://c.test/(p), https://a.test/x?y=1, et www.b.test.");
  });

  it.each([
    ["a placeholder twice", "P_0_END P_0_END P_1_END"],
    ["a placeholder dropped", "only P_1_END"],
    ["a stray placeholder", "P_0_END P_1_END P_2_END"],
    ["a mangled placeholder", "P_0_END P_1 END"],
  ])("fails on %s", (_, translated) => {
    const p = protectLinks("https://a.test and https://b.test", "P_");
    expect(restoreLinks(translated, p)).toBeNull();
  });

  it("tells the tenth placeholder from the first", () => {
    const text = Array.from({ length: 12 }, (_, i) => `https://h${i}.test`).join(" ");
    const p = protectLinks(text, "P_");
    expect(restoreLinks(p.text, p)).toBe(text);
  });

  it("makes a fresh random prefix", () => {
    const a = placeholderPrefix();
    expect(a).toMatch(/^KIV_LINK_[0-9a-f]{32}_$/);
    expect(placeholderPrefix()).not.toBe(a);
    expect(protectLinks("no links").links).toEqual([]);
  });
});

describe("translationText", () => {
  it.each<[string, string | null, string | null, string]>([
    ["plain text as it is", "Hello\nthere", null, "Hello\nthere"],
    ["nothing at all", null, null, ""],
    [
      "HTML text without scripts, styles or templates, with its line structure",
      null,
      "<h1>Title</h1><p>One<br>two</p><script>evil()</script><style>p{}</style><template>hidden</template><ul><li>a</li><li>b</li></ul>",
      "Title\nOne\ntwo\na\nb",
    ],
    ["the plain part when it is not blank", "Plain part", "<p>HTML part</p>", "Plain part"],
    ["the HTML text when the plain part is blank", "  ", "<div>HTML part</div>", "HTML part"],
    [
      "web links appended once, others and ones already in the text skipped",
      null,
      '<p>Read <a href="https://a.test/x">the post</a>, <a href="https://a.test/x">again</a>, ' +
        '<a href="mailto:x@y.test">mail</a>, <a href="/rel">rel</a>, <a href="https://b.test/">https://b.test/</a></p>',
      "Read the post, again, mail, rel, https://b.test/\nthe post: https://a.test/x",
    ],
  ])("%s", (_, text, html, expected) => {
    expect(translationText(text, html)).toBe(expected);
  });
});

describe("languages", () => {
  it.each([
    ["zh-CN", "zh"],
    ["en-US", "en"],
    ["JA-jp", "ja"],
    ["nl-NL", "zh"],
  ])("the interface language of %s is %s", (locale, language) => {
    expect(interfaceLanguage(locale)).toBe(language);
  });

  it("labels English and Chinese its own way in Chinese, and asks the platform otherwise", () => {
    expect(languageLabel("en", "zh-CN")).toBe("英文");
    expect(languageLabel("zh", "zh-CN")).toBe("简体中文");
    expect(languageLabel("ja", "zh-CN")).toBe("日语");
    expect(languageLabel("ja", "en-US")).toBe("Japanese");
    expect(languageLabel("zh", "en-US")).toBe("Simplified Chinese");
  });

  it("sends Chinese as zh-CN and the rest by their code", () => {
    expect(targetLangFor("zh")).toBe("zh-CN");
    expect(targetLangFor("ja")).toBe("ja");
  });
});

/** A detector that answers by sample; each call is recorded. */
function fakeDetector(rank: RankLanguages) {
  const ranker = vi.fn(rank);
  const load = vi.fn<DetectorLoader>(async () => ranker);
  return { load, ranker };
}

describe("language guess", () => {
  it("cleans addresses, quoted lines, digits and punctuation", () => {
    expect(
      cleanGuessText("Hi Bob, see https://x.test/a?b=1 or www.y.test!\n> quoted reply\nMail me@z.test 42 times. Danke—schön"),
    ).toBe("Hi Bob  see   or  \n \nMail      times  Danke schön");
  });

  it.each<[string, string, [string, number][][], string | null, number]>([
    ["23 letters: no guess, no detector", "abcdefghij klmnopqrst uvw", [], null, 0],
    ["24 letters are enough", "abcdefghij klmnopqrst uvwx", [[["eng", 1]]], "en", 1],
    ["two close candidates: no guess", "a".repeat(100), [[["eng", 1], ["sco", 0.96]]], null, 1],
    ["a clear lead", "a".repeat(100), [[["deu", 1], ["eng", 0.95]]], "de", 1],
    ["an unmapped code", "a".repeat(100), [[["nld", 1]]], null, 1],
    ["no candidate", "a".repeat(100), [[]], null, 1],
    ["long text, both ends agree", "a ".repeat(500), [[["jpn", 1]], [["jpn", 1]]], "ja", 2],
    ["long text, the ends disagree", "a ".repeat(500), [[["eng", 1]], [["jpn", 1]]], null, 2],
    ["650 characters: one sample", "a".repeat(650), [[["fra", 1]]], "fr", 1],
  ])("%s", async (_, text, answers, expected, samples) => {
    let n = 0;
    const { load, ranker } = fakeDetector(() => answers[n++] ?? []);
    expect(await guessLanguage(text, load)).toBe(expected);
    expect(ranker).toHaveBeenCalledTimes(samples);
    for (const [sample, options] of ranker.mock.calls) {
      expect(sample.length).toBeLessThanOrEqual(500);
      expect(options).toEqual({ minLength: 24 });
    }
  });

  it("samples the first and the last 500 of the cleaned text", async () => {
    const text = "a".repeat(400) + " " + "b".repeat(600);
    const { load, ranker } = fakeDetector(() => [["eng", 1]]);
    await guessLanguage(text, load);
    expect(ranker.mock.calls.map(([s]) => s)).toEqual([text.slice(0, 500), text.slice(-500)]);
  });

  it("a detector that cannot load gives no guess", async () => {
    expect(await guessLanguage("a".repeat(100), async () => Promise.reject(new Error("chunk failed")))).toBeNull();
  });

  it.each([
    ["en", "Dear team, thank you for joining the meeting yesterday. Please find the notes attached and send your comments by Friday."],
    ["de", "Liebe Kolleginnen und Kollegen, vielen Dank für die Teilnahme an der gestrigen Besprechung. Bitte senden Sie Ihre Anmerkungen bis Freitag."],
    ["zh", "各位同事，感谢大家昨天参加会议。会议纪要已经放在附件里，请在周五之前把意见发给我。"],
    ["ru", "Я прочитал ваше письмо и полностью согласен с планом работы на следующий месяц. Мы начнём в понедельник, а отчёт пришлю в пятницу вечером."],
    ["fr", "Chers collègues, merci d'avoir participé à la réunion d'hier. Veuillez trouver le compte rendu en pièce jointe et envoyer vos commentaires avant vendredi."],
  ])("the real detector names %s", async (language, text) => {
    expect(await guessLanguage(text, loadDetector)).toBe(language);
  });
});

const readerScope: TextScope = { kind: "reader", messageId: "m1" };
const englishDetector: DetectorLoader = async () => () => [["eng", 1]];
const germanDetector: DetectorLoader = async () => () => [["deu", 1]];
const LINK = "https://docs.example.test/plan?id=7";
const SUBJECT = "Quarterly plan";
const BODY = `Hello team,\nThe plan is at ${LINK} for review.\nThanks`;

interface Backend {
  enabled?: boolean;
  online?: boolean;
  /** False: no vendor session, as the back end answers when signed out. */
  available?: boolean;
  transform?: (req: { text: string; targetLang: string }) => unknown;
  enable?: Answer;
  /** Every preference answer waits for it. */
  preferenceHeld?: Promise<unknown>;
}

/** The preference, glossary and a model that marks its answers with the target language. */
function backend({ enabled = true, online = true, available = true, transform, enable, preferenceHeld }: Backend = {}) {
  const state = { enabled, online };
  const commands = installCommands({
    ai_translation_preference: async (args: Record<string, unknown>) => {
      await preferenceHeld;
      if (typeof args.enabled === "boolean") {
        if (enable !== undefined) return typeof enable === "function" ? (enable as (a: unknown) => unknown)(args) : enable;
        state.enabled = args.enabled;
      }
      return ok({ available, ...state });
    },
    ai_settings_get_glossary: ok([{ source: "KIV", target: "KIV" }]),
    ai_text_transform: (args: Record<string, unknown>) => {
      const req = args.req as { text: string; targetLang: string };
      return transform ? transform(req) : ok({ text: `[${req.targetLang}] ${req.text}`, targetLang: req.targetLang });
    },
  });
  return { ...commands, state, transforms: () => commands.of("ai_text_transform").map((c) => c.args.req as Record<string, unknown>) };
}

interface HarnessProps {
  subject?: string;
  bodyText?: string;
  scope?: TextScope | null;
  enabled?: boolean;
  detect?: DetectorLoader;
  onOpenSettings?: () => void;
}

function Harness({ subject = SUBJECT, bodyText = BODY, scope = readerScope, enabled, detect = germanDetector, onOpenSettings }: HarnessProps) {
  return (
    <ReaderTranslation subject={subject} bodyText={bodyText} scope={scope} enabled={enabled} detect={detect} onOpenSettings={onOpenSettings}>
      {(translation, bar) => (
        <div>
          {bar}
          <h1 data-testid="shown-subject">{translation ? translation.subject : subject}</h1>
          <pre data-testid="shown-text">{translation ? translation.text : bodyText}</pre>
        </div>
      )}
    </ReaderTranslation>
  );
}

function renderHarness(props: HarnessProps = {}, locale: Locale = "zh-CN") {
  const wrap = ({ children }: { children?: ReactNode }) => <LocaleProvider initial={locale}>{children}</LocaleProvider>;
  return render(<Harness {...props} />, { wrapper: wrap });
}

/** Clicks until the preference has answered online and the confirmation shows. */
async function askToConfirm(testId = "translate-suggested") {
  await waitFor(() => {
    fireEvent.click(screen.getByTestId(testId));
    expect(screen.getByTestId("translate-confirm")).toBeInTheDocument();
  });
}

const shownText = () => screen.getByTestId("shown-text").textContent;

describe("ReaderTranslation", () => {
  it("an English mail under zh-CN: likely English, confirm, enable, translate with links kept out of the requests", async () => {
    const be = backend({ enabled: false });
    renderHarness({ detect: englishDetector });
    await screen.findByText("这封邮件可能是英文");
    expect(screen.getByTestId("translate-suggested")).toHaveTextContent("翻译成简体中文");
    expect(screen.getByRole("combobox", { name: "翻译目标语言" })).toHaveValue("zh");

    await askToConfirm();
    expect(screen.getByText(/确认后将开启此 KIV 账号的邮件翻译/)).toBeInTheDocument();
    expect(screen.getByTestId("translate-confirm")).toHaveTextContent("开启并翻译");
    expect(be.transforms()).toEqual([]);
    fireEvent.click(screen.getByTestId("translate-confirm"));

    await waitFor(() => expect(screen.getByTestId("shown-subject")).toHaveTextContent(`[zh-CN] ${SUBJECT}`));
    expect(be.of("ai_translation_preference").some((c) => c.args.enabled === true)).toBe(true);
    const sent = be.transforms();
    expect(sent.map((r) => r.targetLang)).toEqual(["zh-CN", "zh-CN"]);
    for (const r of sent) {
      expect(r.op).toBe("translate");
      expect(r.glossary).toEqual([{ source: "KIV", target: "KIV" }]);
      expect(String(r.text)).not.toContain("docs.example.test");
    }
    expect(String(sent[1].text)).toMatch(/^Hello team,\nThe plan is at KIV_LINK_[0-9a-f]{32}_0_END for review\.\nThanks$/);
    expect(be.of("ai_text_transform").every((c) => JSON.stringify(c.args.scope) === JSON.stringify(readerScope))).toBe(true);
    expect(shownText()).toBe(`[zh-CN] ${BODY}`);
    expect(screen.getByText("已翻译成简体中文")).toBeInTheDocument();

    fireEvent.click(screen.getByTestId("translate-toggle-original"));
    expect(shownText()).toBe(BODY);
    expect(screen.getByText("正在查看原文")).toBeInTheDocument();
    expect(screen.getByTestId("translate-toggle-original")).toHaveTextContent("查看译文");
    fireEvent.click(screen.getByTestId("translate-toggle-original"));
    expect(shownText()).toBe(`[zh-CN] ${BODY}`);
  });

  it("asks once per reader and shows a kept translation again without a request", async () => {
    const be = backend();
    renderHarness({ detect: englishDetector }, "en-US");
    expect(screen.queryByTestId("translate-suggested")).toBeNull();
    const select = screen.getByRole("combobox", { name: "Translation language" });
    fireEvent.change(select, { target: { value: "ja" } });
    await askToConfirm("translate-run");
    expect(screen.getByText(/will be sent to the cloud model/)).toBeInTheDocument();
    expect(screen.getByTestId("translate-confirm")).toHaveTextContent("Translate");
    fireEvent.click(screen.getByTestId("translate-confirm"));
    await waitFor(() => expect(shownText()).toBe(`[ja] ${BODY}`));

    fireEvent.change(select, { target: { value: "en" } });
    fireEvent.click(screen.getByTestId("translate-run"));
    expect(screen.queryByTestId("translate-confirm")).toBeNull();
    await waitFor(() => expect(shownText()).toBe(`[en] ${BODY}`));
    expect(be.transforms()).toHaveLength(4);

    fireEvent.change(select, { target: { value: "ja" } });
    fireEvent.click(screen.getByTestId("translate-run"));
    expect(shownText()).toBe(`[ja] ${BODY}`);
    expect(screen.getByText("Translated to Japanese")).toBeInTheDocument();
    expect(be.transforms()).toHaveLength(4);
  });

  it("offline: every request says so, without asking and without a request", async () => {
    const be = backend({ online: false });
    renderHarness({}, "en-US");
    await waitFor(() => expect(be.of("ai_translation_preference")).toHaveLength(1));
    for (const id of ["translate-suggested", "translate-run"]) {
      fireEvent.click(await screen.findByTestId(id));
      expect(screen.getByTestId("translate-error")).toHaveTextContent("Offline. Reconnect to translate.");
      expect(screen.queryByTestId("translate-confirm")).toBeNull();
    }
    expect(be.transforms()).toEqual([]);
  });

  it("signed out is not offline: the request asks for the sign-in, whose button opens the AI settings", async () => {
    const be = backend({ available: false, enabled: false, online: false });
    const onOpenSettings = vi.fn();
    renderHarness({ onOpenSettings }, "en-US");
    await waitFor(() => expect(be.of("ai_translation_preference")).toHaveLength(1));
    for (const id of ["translate-suggested", "translate-run"]) {
      fireEvent.click(await screen.findByTestId(id));
      const error = screen.getByTestId("translate-error");
      expect(error).toHaveTextContent("Mail translation needs a KIV account. Sign in to translate.");
      expect(error).not.toHaveTextContent("Offline");
      expect(screen.queryByTestId("translate-confirm")).toBeNull();
    }
    fireEvent.click(screen.getByRole("button", { name: "Sign in to KIV account" }));
    expect(onOpenSettings).toHaveBeenCalledTimes(1);
    expect(be.transforms()).toEqual([]);
  });

  it.each<[string, Backend, string]>([
    ["a placeholder repeated", { transform: (req) => ok({ text: req.text.replace(/KIV_LINK_\w+?_0_END/, (p) => `${p} ${p}`) }) }, "The translation did not preserve every link. Retry or view the original."],
    ["a placeholder dropped", { transform: (req) => ok({ text: req.text.replace(/KIV_LINK_\w+?_0_END/, "") }) }, "The translation did not preserve every link. Retry or view the original."],
    ["the back end's own message", { transform: () => fail("AI_TRANSLATION_DISABLED", "请先开启邮件翻译") }, "请先开启邮件翻译"],
    ["a failure without a message", { transform: () => fail("AI_TASK", "") }, "Translation failed. Try again later."],
    ["an answer without text", { transform: () => ok({}) }, "Translation failed. Try again later."],
    ["the setting cannot be switched on", { enabled: false, enable: fail("NEEDS_REAUTH", "请先登录 KIV 账号") }, "Could not enable mail translation. Retry or check AI settings."],
  ])("fails on %s, keeping the original shown", async (_, options, message) => {
    backend(options);
    const onOpenSettings = vi.fn();
    renderHarness({ onOpenSettings }, "en-US");
    await askToConfirm("translate-run");
    fireEvent.click(screen.getByTestId("translate-confirm"));
    const error = await screen.findByTestId("translate-error");
    expect(error).toHaveTextContent(message);
    expect(error).toHaveAttribute("role", "alert");
    expect(shownText()).toBe(BODY);
    expect(screen.getByTestId("translate-run")).toBeEnabled();
    fireEvent.click(screen.getByRole("button", { name: "Open AI settings" }));
    expect(onOpenSettings).toHaveBeenCalled();
  });

  it.each([
    ["28,000 code points are sent", 28_000 - SUBJECT.length, true],
    ["28,001 are refused before any request", 28_001 - SUBJECT.length, false],
  ])("%s", async (_, bodyLength, sent) => {
    const be = backend();
    // Astral characters: two UTF-16 units each, one character each.
    renderHarness({ bodyText: "😀".repeat(bodyLength) }, "en-US");
    await askToConfirm("translate-run");
    fireEvent.click(screen.getByTestId("translate-confirm"));
    if (sent) await waitFor(() => expect(be.transforms().length).toBe(9));
    else {
      expect(screen.getByTestId("translate-error")).toHaveTextContent("This message is too long to translate.");
      expect(be.transforms()).toEqual([]);
    }
  });

  it("turning the setting off elsewhere shows the original and forgets the translations and the confirmation", async () => {
    const be = backend();
    renderHarness({}, "en-US");
    await askToConfirm();
    fireEvent.click(screen.getByTestId("translate-confirm"));
    await waitFor(() => expect(shownText()).toBe(`[en] ${BODY}`));

    be.state.enabled = false;
    act(() => void window.dispatchEvent(new Event("focus")));
    await waitFor(() => {
      expect(shownText()).toBe(BODY);
      expect(screen.queryByTestId("translate-toggle-original")).toBeNull();
    });
    be.state.enabled = true;
    act(() => void window.dispatchEvent(new Event("focus")));
    await askToConfirm();
  });

  it("waits for the account's preference before a press is judged: no offline error from the defaults", async () => {
    const held = deferred<unknown>();
    backend({ enabled: false, preferenceHeld: held.promise });
    renderHarness({ detect: englishDetector });
    await screen.findByText("这封邮件可能是英文");
    const suggested = screen.getByTestId("translate-suggested");
    expect(suggested).toBeDisabled();
    expect(screen.getByTestId("translate-run")).toBeDisabled();
    fireEvent.click(suggested);
    expect(screen.queryByTestId("translate-error")).toBeNull();
    expect(screen.queryByTestId("translate-confirm")).toBeNull();

    await act(async () => held.resolve(undefined));
    await waitFor(() => expect(screen.getByTestId("translate-suggested")).toBeEnabled());
    fireEvent.click(screen.getByTestId("translate-suggested"));
    expect(screen.getByTestId("translate-confirm")).toHaveTextContent("开启并翻译");
    expect(screen.queryByTestId("translate-error")).toBeNull();
  });

  it("drops an answer overtaken by an identity change or a new message", async () => {
    for (const overtake of ["identity", "message"] as const) {
      const pending = deferred<unknown>();
      const be = backend({ transform: () => pending.promise });
      const { rerender, unmount } = renderHarness({}, "en-US");
      await askToConfirm();
      fireEvent.click(screen.getByTestId("translate-confirm"));
      await waitFor(() => expect(be.transforms()).toHaveLength(1));
      expect(screen.getByText("Translating…")).toBeInTheDocument();
      if (overtake === "identity") act(() => announceIdentityChange());
      else rerender(<Harness bodyText="Another message entirely, with enough words to guess." />);
      await act(async () => pending.resolve(ok({ text: "late answer" })));
      expect(screen.queryByText("Translating…")).toBeNull();
      expect(screen.queryByTestId("translate-error")).toBeNull();
      expect(screen.queryByText("late answer")).toBeNull();
      expect(be.transforms()).toHaveLength(1);
      expect(screen.getByTestId("translate-run")).toBeEnabled();
      unmount();
    }
  });

  it("drops a guess made for text that changed meanwhile", async () => {
    backend();
    const slow = deferred<RankLanguages>();
    const detect = vi.fn<DetectorLoader>(() => slow.promise);
    const { rerender } = renderHarness({ detect }, "en-US");
    rerender(<Harness detect={detect} bodyText="Ein ganz anderer Text, lang genug für eine Vermutung der Sprache." />);
    await act(async () => slow.resolve((text) => (text.startsWith("Ein") ? [["deu", 1]] : [["jpn", 1]])));
    await screen.findByText("This email may be in German");
    expect(screen.queryByText("This email may be in Japanese")).toBeNull();
  });

  it.each<[string, HarnessProps]>([
    ["not enabled", { enabled: false }],
    ["without a scope", { scope: null }],
    ["with a blank subject and body", { subject: " ", bodyText: "\n" }],
  ])("draws no bar %s", (_, props) => {
    backend();
    renderHarness(props);
    expect(screen.queryByTestId("translate-button")).toBeNull();
    expect(screen.getByTestId("shown-text")).toHaveTextContent(props.bodyText?.trim() ?? "Hello team");
  });
});

describe("ReaderPane with translation", () => {
  const flags = features as { translation: boolean; readerCards: boolean };
  const saved = { ...flags };
  afterEach(() => {
    flags.translation = saved.translation;
    flags.readerCards = saved.readerCards;
  });

  const HOSTILE = '<img src=http://127.0.0.1:9/x> ![p](http://127.0.0.1:9/y) [site](http://127.0.0.1:9/z) <script>window.__pwned=1</script>';

  it("shows the translated subject and the translated text as plain text in the frame, links restored", async () => {
    flags.translation = true;
    flags.readerCards = false;
    backend({
      transform: (req) => ok({ text: req.text.startsWith("Hello") ? `${HOSTILE}\n${req.text.replace("Hello", "你好")}` : "季度计划" }),
    });
    const wrap = ({ children }: { children?: ReactNode }) => <LocaleProvider initial="zh-CN">{children}</LocaleProvider>;
    render(
      <ReaderPane
        messageId="m1"
        message={{ subject: SUBJECT, fromName: "Ann", fromAddr: "ann@example.test", to: "", date: "" }}
        body={{
          text: null,
          html:
            "<p>Hello team,</p><p>Thank you for joining the meeting yesterday. The plan for the next quarter is on " +
            `<a href="${LINK}">the plan page</a>. Please send your comments by Friday so that we can finish the review next week.</p>` +
            '<img src="cid:logo">',
          truncated: false,
          remoteImagesBlocked: true,
          attachments: [],
          onAllowRemote: () => {},
        }}
      />,
      { wrapper: wrap },
    );
    await screen.findByText("这封邮件可能是英文");
    expect(screen.getByText("为保护隐私，远程图片已拦截")).toBeInTheDocument();
    await askToConfirm();
    fireEvent.click(screen.getByTestId("translate-confirm"));
    await waitFor(() => expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("季度计划"));
    const doc = screen.getByTitle("邮件正文").getAttribute("srcdoc") ?? "";
    expect(doc).toContain("img-src cid: data:;");
    expect(doc).toContain("&lt;img src=");
    expect(doc).toContain("&lt;script&gt;window.__pwned=1&lt;/script&gt;");
    expect(doc).not.toMatch(/<img|<script>window/);
    expect(doc).toContain(`the plan page: <a href="${LINK}"`);
    expect(doc).toContain("你好 team,");
    expect(screen.queryByText("为保护隐私，远程图片已拦截")).toBeNull();
    expect((window as { __pwned?: unknown }).__pwned).toBeUndefined();
  });

  it("offers no translation for a truncated body or an account AI may not read", () => {
    flags.translation = true;
    flags.readerCards = false;
    backend();
    const message = { subject: SUBJECT, fromName: "", fromAddr: "a@b.test", to: "", date: "" };
    const body = { text: BODY, html: null, truncated: true, remoteImagesBlocked: false, attachments: [] };
    const { rerender } = render(<ReaderPane messageId="m1" message={message} body={body} />);
    expect(screen.queryByTestId("translate-button")).toBeNull();
    rerender(<ReaderPane messageId="m1" aiMailboxAllowed={false} message={message} body={{ ...body, truncated: false }} />);
    expect(screen.queryByTestId("translate-button")).toBeNull();
    rerender(<ReaderPane messageId="m1" message={message} body={{ ...body, truncated: false }} />);
    expect(screen.getByTestId("translate-button")).toBeInTheDocument();
  });
});
