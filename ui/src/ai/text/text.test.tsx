import { act, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { Composer } from "../../compose/Composer";
import { features } from "../../features";
import { LocaleProvider } from "../../i18n/LocaleProvider";
import { enT, wrapper } from "../../test/english";
import { announceIdentityChange } from "../account/status";
import { ComposerAiBar } from "./ComposerAiBar";
import {
  LEGACY_GLOSSARY_KEY,
  migrateLegacyGlossary,
  normalizeGlossary,
  readGlossary,
  readLegacyGlossary,
  saveGlossary,
} from "./glossary";
import type { TextScope } from "./textScope";
import { useStaleGuard } from "./useStaleGuard";
import { PREFERENCE_CHANGED_EVENT, useTranslationPreference } from "./useTranslationPreference";
import { deferred, fail, installCommands, ok } from "../../test/commandAnswers";

const scope: TextScope = { kind: "composer", accountId: "acc-1" };

describe("glossary store", () => {
  it.each<[string, unknown, unknown]>([
    ["not an array", { source: "a", target: "b" }, []],
    ["trimmed terms in order", [{ source: " KIV ", target: " KIV Mail " }, { source: "a", target: "b" }], [
      { source: "KIV", target: "KIV Mail" },
      { source: "a", target: "b" },
    ]],
    ["blank or missing halves dropped", [{ source: "  ", target: "x" }, { source: "y", target: "" }, { source: "z" }], []],
    ["non-objects and non-texts dropped", [["a", "b"], null, 3, { source: 1, target: "b" }, { source: "s", target: "t", note: 1 }], [
      { source: "s", target: "t" },
    ]],
  ])("normalizes %s", (_, input, expected) => {
    expect(normalizeGlossary(input)).toEqual(expected);
  });

  it("reads the stored list, and the legacy one only while the back end fails", async () => {
    localStorage.setItem(LEGACY_GLOSSARY_KEY, JSON.stringify([{ source: "old", target: "Old" }]));
    installCommands({ ai_settings_get_glossary: ok([{ source: "new", target: "New" }]) });
    expect(await readGlossary()).toEqual([{ source: "new", target: "New" }]);
    installCommands({ ai_settings_get_glossary: ok([]) });
    expect(await readGlossary()).toEqual([]);
    installCommands({ ai_settings_get_glossary: fail("INTERNAL", "storage lock") });
    expect(await readGlossary()).toEqual([{ source: "old", target: "Old" }]);
    installCommands({ ai_settings_get_glossary: ok({ not: "a list" }) });
    expect(await readGlossary()).toEqual([{ source: "old", target: "Old" }]);
  });

  it("reads a missing or broken legacy key as empty", () => {
    expect(readLegacyGlossary()).toEqual([]);
    localStorage.setItem(LEGACY_GLOSSARY_KEY, "{not json");
    expect(readLegacyGlossary()).toEqual([]);
  });

  it("saves the normalized list and reports true only for a stored one", async () => {
    const { of } = installCommands({ ai_settings_set_glossary: ok(true) });
    expect(await saveGlossary([{ source: " a ", target: "b" }, { source: "", target: "c" }])).toBe(true);
    expect(of("ai_settings_set_glossary")[0].args).toEqual({ terms: [{ source: "a", target: "b" }] });
    installCommands({ ai_settings_set_glossary: ok(false) });
    expect(await saveGlossary([])).toBe(false);
    installCommands({ ai_settings_set_glossary: fail("INTERNAL", "storage lock") });
    expect(await saveGlossary([])).toBe(false);
  });

  it("migrates the legacy list once, dropping blank entries, and keeps the key when refused", async () => {
    const { calls } = installCommands({});
    expect(await migrateLegacyGlossary()).toBe(false);
    expect(calls).toEqual([]);

    const legacy = JSON.stringify([{ source: " API ", target: "API" }, { source: " ", target: "x" }, { source: "y", target: "  " }]);
    localStorage.setItem(LEGACY_GLOSSARY_KEY, legacy);
    installCommands({ ai_settings_set_glossary: fail("INTERNAL", "storage lock"), ai_settings_get_glossary: fail("INTERNAL", "storage lock") });
    expect(await migrateLegacyGlossary()).toBe(false);
    expect(localStorage.getItem(LEGACY_GLOSSARY_KEY)).toBe(legacy);
    expect(await readGlossary()).toEqual([{ source: "API", target: "API" }]);

    const stored = installCommands({ ai_settings_set_glossary: ok(true) });
    expect(await migrateLegacyGlossary()).toBe(true);
    expect(stored.of("ai_settings_set_glossary")[0].args).toEqual({ terms: [{ source: "API", target: "API" }] });
    expect(localStorage.getItem(LEGACY_GLOSSARY_KEY)).toBeNull();
  });
});

describe("useStaleGuard", () => {
  it("turns a check stale on a change of the value, an identity change and removal, resetting each time", () => {
    let resets = 0;
    const { result, rerender, unmount } = renderHook(({ value }) => useStaleGuard(value, () => resets++), {
      initialProps: { value: "a" },
    });
    const first = result.current();
    rerender({ value: "a" });
    expect(first()).toBe(true);
    rerender({ value: "b" });
    expect(first()).toBe(false);
    expect(resets).toBe(1);
    const second = result.current();
    act(() => announceIdentityChange());
    expect(second()).toBe(false);
    expect(resets).toBe(2);
    const third = result.current();
    unmount();
    expect(third()).toBe(false);
  });
});

describe("useTranslationPreference", () => {
  it("reads with a null value, saves when online and makes other instances read again", async () => {
    let stored = { enabled: false, online: true };
    const { of } = installCommands({
      ai_translation_preference: ({ enabled }: Record<string, unknown>) => {
        if (typeof enabled === "boolean") stored = { ...stored, enabled };
        return ok(stored);
      },
    });
    const a = renderHook(() => useTranslationPreference());
    const b = renderHook(() => useTranslationPreference());
    await waitFor(() => expect(a.result.current.preference).toEqual({ enabled: false, online: true }));
    await waitFor(() => expect(b.result.current.preference.online).toBe(true));
    expect(of("ai_translation_preference").every((c) => c.args.enabled === null)).toBe(true);
    const before = of("ai_translation_preference").length;
    let saved = false;
    await act(async () => {
      saved = await a.result.current.save(true);
    });
    expect(saved).toBe(true);
    await waitFor(() => expect(b.result.current.preference.enabled).toBe(true));
    // The saver does not read again on its own event; the other instance does.
    expect(of("ai_translation_preference").length).toBe(before + 2);
  });

  it("refuses a save while offline, keeps a failed read's message and resets on an identity change", async () => {
    let answer: unknown = ok({ enabled: true, online: false });
    const { of } = installCommands({ ai_translation_preference: () => answer });
    const { result } = renderHook(() => useTranslationPreference());
    await waitFor(() => expect(result.current.preference).toEqual({ enabled: true, online: false }));
    expect(await result.current.save(false)).toBe(false);
    expect(of("ai_translation_preference").some((c) => c.args.enabled === false)).toBe(false);
    answer = fail("AI_ACCOUNT", "账号服务不可用");
    act(() => announceIdentityChange());
    await waitFor(() => expect(result.current.error).toBe("账号服务不可用"));
    expect(result.current.preference).toEqual({ enabled: false, online: false });
  });

  it("drops an answer that a newer read overtook, and reads nothing while switched off", async () => {
    const slow = deferred();
    let first = true;
    const { of } = installCommands({
      ai_translation_preference: () => {
        if (first) {
          first = false;
          return slow.promise;
        }
        return ok({ enabled: false, online: true });
      },
    });
    const { result } = renderHook(() => useTranslationPreference());
    act(() => result.current.refresh());
    await waitFor(() => expect(result.current.preference.online).toBe(true));
    await act(async () => slow.resolve(ok({ enabled: true, online: true })));
    expect(result.current.preference.enabled).toBe(false);

    const before = of("ai_translation_preference").length;
    renderHook(() => useTranslationPreference(false));
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
      window.dispatchEvent(new CustomEvent(PREFERENCE_CHANGED_EVENT, { detail: "someone" }));
    });
    // Only the live instance above read again.
    await waitFor(() => expect(of("ai_translation_preference").length).toBe(before + 2));
  });
});

function renderBar(props: Partial<Parameters<typeof ComposerAiBar>[0]> & { initial?: string } = {}) {
  let body = props.initial ?? "";
  const applied: string[] = [];
  function Host() {
    return (
      <div data-testid="composer">
        <textarea aria-label="body" defaultValue={body} onChange={(e) => (body = e.target.value)} />
        <ComposerAiBar
          text={props.text ?? body}
          scope={props.scope === undefined ? scope : props.scope}
          enabled={props.enabled}
          onApply={(next) => applied.push(next)}
        />
      </div>
    );
  }
  const utils = render(<Host />, { wrapper });
  return { ...utils, applied, field: screen.getByLabelText("body") as HTMLTextAreaElement };
}

describe("ComposerAiBar", () => {
  const offline = { ai_translation_preference: ok({ enabled: false, online: false }), ai_settings_get_glossary: ok([]) };

  it("draws nothing without a scope or when disabled", () => {
    installCommands(offline);
    const { unmount } = renderBar({ scope: null, initial: "x" });
    expect(screen.queryByTestId("composer-ai-bar")).toBeNull();
    unmount();
    renderBar({ enabled: false, initial: "x" });
    expect(screen.queryByTestId("composer-ai-bar")).toBeNull();
  });

  it("asks for text first when nothing is selected and the body is empty", async () => {
    const { of } = installCommands(offline);
    renderBar({ initial: "   " });
    fireEvent.click(screen.getByTestId("ai-op-polish"));
    expect(await screen.findByTestId("ai-bar-error")).toHaveTextContent(enT("ai.bar.emptyText"));
    expect(of("ai_text_transform")).toEqual([]);
  });

  it("sends the selected word with the glossary, and Adopt replaces only that word", async () => {
    const { of } = installCommands({
      ...offline,
      ai_settings_get_glossary: ok([{ source: "KIV", target: "KIV" }]),
      ai_text_transform: ok({ text: "planet" }),
    });
    const { field, applied } = renderBar({ initial: "hello world" });
    field.setSelectionRange(6, 11);
    const button = screen.getByTestId("ai-op-rewriteFormal");
    fireEvent.mouseDown(button);
    field.setSelectionRange(0, 0); // the press moved the focus and lost the selection
    fireEvent.click(button);
    expect(await screen.findByTestId("ai-diff-before")).toHaveTextContent("world");
    expect(screen.getByTestId("ai-diff-after")).toHaveTextContent("planet");
    expect(of("ai_text_transform")[0].args).toEqual({
      scope,
      req: { op: "rewriteFormal", text: "world", targetLang: null, glossary: [{ source: "KIV", target: "KIV" }] },
    });
    fireEvent.click(screen.getByTestId("ai-diff-adopt"));
    expect(applied).toEqual(["hello planet"]);
    expect(screen.queryByTestId("ai-diff")).toBeNull();
  });

  it("drops the answer when the body changes while it runs", async () => {
    const answer = deferred();
    installCommands({ ...offline, ai_text_transform: () => answer.promise });
    const { rerender } = render(
      <div data-testid="composer">
        <ComposerAiBar text="first draft" scope={scope} onApply={() => {}} />
      </div>,
      { wrapper },
    );
    fireEvent.click(screen.getByTestId("ai-op-polish"));
    await waitFor(() => expect(screen.getByTestId("ai-op-polish")).toBeDisabled());
    rerender(
      <div data-testid="composer">
        <ComposerAiBar text="first draft, edited" scope={scope} onApply={() => {}} />
      </div>,
    );
    expect(screen.getByTestId("ai-op-polish")).toBeEnabled();
    await act(async () => answer.resolve(ok({ text: "polished" })));
    expect(screen.queryByTestId("ai-diff")).toBeNull();
  });

  it("shows the back end's own message on a failure and changes nothing", async () => {
    installCommands({ ...offline, ai_text_transform: fail("INVALID_ARGUMENT", "请先在 AI 设置中选择模型") });
    const { applied } = renderBar({ initial: "text" });
    fireEvent.click(screen.getByTestId("ai-op-rewriteConcise"));
    expect(await screen.findByTestId("ai-bar-error")).toHaveTextContent(/^请先在 AI 设置中选择模型$/);
    expect(applied).toEqual([]);
  });

  it("translates into the UI language; the button and an open translation go when the preference goes offline", async () => {
    let preference = { enabled: true, online: true };
    const { of } = installCommands({
      ai_settings_get_glossary: ok([]),
      ai_translation_preference: () => ok(preference),
      ai_text_transform: ({ req }: Record<string, unknown>) => ok({ text: `[${(req as { op: string }).op}]` }),
    });
    renderBar({ initial: "你好" });
    fireEvent.click(await screen.findByTestId("ai-op-translate"));
    expect(await screen.findByTestId("ai-diff-after")).toHaveTextContent("[translate]");
    expect((of("ai_text_transform")[0].args.req as { targetLang: unknown }).targetLang).toBe("en-US");

    preference = { enabled: true, online: false };
    act(() => void window.dispatchEvent(new Event("offline")));
    await waitFor(() => expect(screen.queryByTestId("ai-op-translate")).toBeNull());
    await waitFor(() => expect(screen.queryByTestId("ai-diff")).toBeNull());

    // A rewrite's dialog stays when the availability changes.
    fireEvent.click(screen.getByTestId("ai-op-polish"));
    expect(await screen.findByTestId("ai-diff-after")).toHaveTextContent("[polish]");
    preference = { enabled: true, online: true };
    act(() => void window.dispatchEvent(new Event("online")));
    await screen.findByTestId("ai-op-translate");
    expect(screen.getByTestId("ai-diff-after")).toHaveTextContent("[polish]");
  });

  it("a translation pressed the moment its button appears shows its answer", async () => {
    // Pressed between the button's paint and the effects of that render, as a
    // quick user or a busy machine does.
    installCommands({
      ai_settings_get_glossary: ok([]),
      ai_translation_preference: ok({ enabled: true, online: true }),
      ai_text_transform: ok({ text: "[translate]" }),
    });
    let pressed = false;
    const observer = new MutationObserver(() => {
      const button = document.querySelector<HTMLButtonElement>('[data-testid="ai-op-translate"]');
      if (button && !pressed) {
        pressed = true;
        fireEvent.click(button);
      }
    });
    observer.observe(document.body, { childList: true, subtree: true });
    try {
      renderBar({ initial: "你好" });
      await waitFor(() => expect(pressed).toBe(true));
      expect(await screen.findByTestId("ai-diff-after")).toHaveTextContent("[translate]");
    } finally {
      observer.disconnect();
    }
  });

  const QUOTED = "Thanks, see you then.\n\n—— Original Message ——\nFrom: Ann <ann@example.test>\nSubject: Plan\n\nShall we meet on Friday?";

  it("without a selection works on the user's own text and keeps the quoted message", async () => {
    const { of } = installCommands({ ...offline, ai_text_transform: ok({ text: "Thank you; I look forward to it." }) });
    const { applied } = renderBar({ initial: QUOTED });
    fireEvent.click(screen.getByTestId("ai-op-rewriteFormal"));
    expect(await screen.findByTestId("ai-diff-before")).toHaveTextContent(/^Thanks, see you then\.$/);
    expect((of("ai_text_transform")[0].args.req as { text: string }).text).toBe("Thanks, see you then.");
    fireEvent.click(screen.getByTestId("ai-diff-adopt"));
    expect(applied).toEqual([QUOTED.replace("Thanks, see you then.", "Thank you; I look forward to it.")]);
  });

  it("asks for text first when the body is only a quote, and a selection inside the quote is worked on", async () => {
    const { of } = installCommands({ ...offline, ai_text_transform: ok({ text: "Friday?" }) });
    const onlyQuote = "\n\n—— 转发邮件 ——\n发件人：Ann <ann@example.test>\n主题：Plan\n\nShall we meet on Friday?";
    const { field, applied } = renderBar({ initial: onlyQuote });
    fireEvent.click(screen.getByTestId("ai-op-polish"));
    expect(await screen.findByTestId("ai-bar-error")).toHaveTextContent(enT("ai.bar.emptyText"));
    expect(of("ai_text_transform")).toEqual([]);
    const at = onlyQuote.indexOf("on Friday?");
    field.setSelectionRange(at, onlyQuote.length);
    fireEvent.click(screen.getByTestId("ai-op-polish"));
    fireEvent.click(await screen.findByTestId("ai-diff-adopt"));
    expect(applied).toEqual([onlyQuote.slice(0, at) + "Friday?"]);
  });

  const HOSTILE = 'Dear <img src=x onerror="window.__pwned=1"> see <a href="https://evil.test">here</a><script>window.__pwned=2</script>';

  it("shows hostile model output as text: no tag, image or link becomes live", async () => {
    installCommands({ ...offline, ai_text_transform: ok({ text: HOSTILE }) });
    renderBar({ initial: "draft" });
    fireEvent.click(screen.getByTestId("ai-op-polish"));
    const after = await screen.findByTestId("ai-diff-after");
    expect(after.textContent).toBe(HOSTILE);
    const dialog = screen.getByTestId("ai-diff");
    expect(dialog.querySelectorAll("img, a, script")).toHaveLength(0);
    expect((window as { __pwned?: unknown }).__pwned).toBeUndefined();
  });

  describe("inside the composer", () => {
    const flags = features as { aiTextTools: boolean };
    const saved = flags.aiTextTools;
    afterEach(() => {
      flags.aiTextTools = saved;
    });

    it("sends the rich body's plain text and adopts the answer as escaped HTML", async () => {
      flags.aiTextTools = true;
      const { of } = installCommands({ ...offline, ai_text_transform: ok({ text: HOSTILE }) });
      render(
        <LocaleProvider initial="en-US">
          <Composer
            aiScope={scope}
            initialBody="<p>Hello <b>there</b></p>"
            initialHtml
            onSaveDraft={async () => true}
            onSend={async () => ({ ok: true })}
          />
        </LocaleProvider>,
      );
      fireEvent.click(screen.getByTestId("ai-op-polish"));
      fireEvent.click(await screen.findByTestId("ai-diff-adopt"));
      expect((of("ai_text_transform")[0].args.req as { text: string }).text).toBe("Hello there\n");
      const editor = screen.getByTestId("composer").querySelector('[contenteditable="true"]')!;
      await waitFor(() => expect(editor.textContent).toBe(HOSTILE));
      expect(editor.querySelectorAll("img, a, script")).toHaveLength(0);
      expect((window as { __pwned?: unknown }).__pwned).toBeUndefined();
    });

    it("keeps the quoted message of a rich reply when the user's text is rewritten", async () => {
      flags.aiTextTools = true;
      const { of } = installCommands({ ...offline, ai_text_transform: ok({ text: "Thank you." }) });
      render(
        <LocaleProvider initial="en-US">
          <Composer
            aiScope={scope}
            initialBody={"<p>Thanks</p><p>—— Original Message ——</p><p>From: Ann &lt;ann@example.test&gt;</p><p>Shall we meet?</p>"}
            initialHtml
            onSaveDraft={async () => true}
            onSend={async () => ({ ok: true })}
          />
        </LocaleProvider>,
      );
      fireEvent.click(screen.getByTestId("ai-op-rewriteFormal"));
      fireEvent.click(await screen.findByTestId("ai-diff-adopt"));
      expect((of("ai_text_transform")[0].args.req as { text: string }).text).toBe("Thanks");
      const editor = screen.getByTestId("composer").querySelector('[contenteditable="true"]')!;
      await waitFor(() => expect(editor.textContent).toContain("Thank you."));
      expect(editor.textContent).toContain("—— Original Message ——");
      expect(editor.textContent).toContain("From: Ann <ann@example.test>");
      expect(editor.textContent).toContain("Shall we meet?");
      expect(editor.textContent).not.toContain("Thanks");
    });

    it("is not drawn while the feature is off", () => {
      flags.aiTextTools = false;
      installCommands(offline);
      render(
        <LocaleProvider initial="en-US">
          <Composer aiScope={scope} onSaveDraft={async () => true} onSend={async () => ({ ok: true })} />
        </LocaleProvider>,
      );
      expect(screen.queryByTestId("composer-ai-bar")).toBeNull();
    });
  });
});
