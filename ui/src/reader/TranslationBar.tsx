// The reader's translation bar: the guessed language and a one-click
// translation into the interface language, any of the eleven languages on
// request, the cloud confirmation before the first translation, and the
// switch between translation and original. Model output is kept and shown
// as plain text only.
import { useEffect, useRef, useState } from "react";
import { invokeCommand } from "../commands";
import { Button } from "../components/Button";
import { readGlossary } from "../ai/text/glossary";
import type { TextScope } from "../ai/text/textScope";
import { useStaleGuard, type StaleCheck } from "../ai/text/useStaleGuard";
import { useLocale } from "../i18n/LocaleProvider";
import { guessLanguage, loadDetector, type DetectorLoader } from "./languageGuess";
import { codePointLength, MESSAGE_LIMIT, protectLinks, restoreLinks, translateChunks } from "./translationChunks";
import {
  interfaceLanguage,
  isTranslationLanguage,
  languageLabel,
  targetLangFor,
  translationLanguages,
  type TranslationLanguage,
} from "./translationLanguages";
import styles from "./TranslationBar.module.css";

export interface ShownTranslation {
  subject: string;
  text: string;
}

export interface TranslationBarProps {
  subject: string;
  bodyText: string;
  scope: TextScope;
  translationEnabled: boolean;
  online: boolean;
  /** Whether `translationEnabled` and `online` are the account's answer yet: before it, a
   * press would be judged on the defaults ("offline"), so the actions wait. */
  preferenceKnown?: boolean;
  /** No vendor session: mail translation needs a sign-in, which the AI settings offer. */
  signInNeeded?: boolean;
  /** Switches the account's translation setting on; resolves to whether that worked. */
  enablePreference: () => Promise<boolean>;
  onOpenSettings?: () => void;
  /** Told the translation to show, or null while the original is shown. */
  onShow: (translation: ShownTranslation | null) => void;
  detect?: DetectorLoader;
}

/** A failure whose text the error row shows; an empty text shows the generic one. */
class TranslationFailure extends Error {}
/** An answer that a reset overtook: dropped without a word. */
const STALE = Symbol("stale");

type Kept = Partial<Record<TranslationLanguage, ShownTranslation>>;

export function TranslationBar({
  subject,
  bodyText,
  scope,
  translationEnabled,
  online,
  preferenceKnown = true,
  signInNeeded = false,
  enablePreference,
  onOpenSettings,
  onShow,
  detect = loadDetector,
}: TranslationBarProps) {
  const { locale, t } = useLocale();
  const uiLanguage = interfaceLanguage(locale);
  const [guess, setGuess] = useState<TranslationLanguage | null>(null);
  const [busy, setBusyState] = useState(false);
  const busyRef = useRef(false);
  const [error, setError] = useState<string | null>(null);
  // The error asks for the vendor sign-in rather than for settings in general.
  const [errorSignIn, setErrorSignIn] = useState(false);
  const [kept, setKept] = useState<Kept>({});
  const [shown, setShown] = useState<TranslationLanguage | null>(null);
  const [viewingOriginal, setViewingOriginal] = useState(false);
  const [waiting, setWaiting] = useState<TranslationLanguage | null>(null);
  const confirmed = useRef(false);
  const [chosen, setChosen] = useState<TranslationLanguage | null>(null);
  const onlineRef = useRef(online);
  onlineRef.current = online;
  const enabledRef = useRef(translationEnabled);
  enabledRef.current = translationEnabled;

  const setBusy = (value: boolean) => {
    busyRef.current = value;
    setBusyState(value);
  };

  // Turning the setting off elsewhere drops the kept translations too.
  const [offCount, setOffCount] = useState(0);
  const wasEnabled = useRef(translationEnabled);
  useEffect(() => {
    if (wasEnabled.current && !translationEnabled) setOffCount((n) => n + 1);
    wasEnabled.current = translationEnabled;
  }, [translationEnabled]);

  const guard = useStaleGuard(JSON.stringify([subject, bodyText, scope, locale, offCount]), () => {
    setBusy(false);
    setError(null);
    setErrorSignIn(false);
    setKept({});
    setShown(null);
    setViewingOriginal(false);
    setWaiting(null);
    confirmed.current = false;
    setChosen(null);
  });

  useEffect(() => {
    setGuess(null);
    let current = true;
    void guessLanguage(bodyText !== "" ? bodyText : subject, detect).then((language) => {
      if (current) setGuess(language);
    });
    return () => {
      current = false;
    };
  }, [bodyText, subject, locale, detect]);

  const showing = shown !== null && !viewingOriginal ? (kept[shown] ?? null) : null;
  useEffect(() => {
    onShow(showing);
  }, [showing, onShow]);
  const onShowRef = useRef(onShow);
  onShowRef.current = onShow;
  useEffect(() => () => onShowRef.current(null), []);

  const translateOne = async (text: string, language: TranslationLanguage, glossary: unknown, still: StaleCheck) => {
    const guarded = protectLinks(text);
    const translated = await translateChunks(guarded.text, async (chunk) => {
      const answer = await invokeCommand<{ text?: unknown }>("ai_text_transform", {
        scope,
        req: { op: "translate", text: chunk, targetLang: targetLangFor(language), glossary },
      });
      if (!still()) throw STALE;
      if (!answer.ok) throw new TranslationFailure(String(answer.error?.message ?? ""));
      if (typeof answer.data?.text !== "string") throw new TranslationFailure("");
      return answer.data.text;
    });
    const restored = restoreLinks(translated, guarded);
    if (restored === null) throw new TranslationFailure(t("ai.translate.linksChanged"));
    return restored;
  };

  const translate = async (language: TranslationLanguage) => {
    if (busyRef.current || !preferenceKnown) return;
    setErrorSignIn(false);
    // Signed out is not offline: mail translation needs the vendor session.
    if (signInNeeded) {
      setWaiting(null);
      setError(t("ai.translate.signInRequired"));
      setErrorSignIn(true);
      return;
    }
    if (!online) {
      setError(t("ai.translate.offline"));
      return;
    }
    if (!confirmed.current && !kept[language]) {
      setWaiting(language);
      return;
    }
    setWaiting(null);
    setError(null);
    if (kept[language]) {
      setShown(language);
      setViewingOriginal(false);
      return;
    }
    if (codePointLength(subject) + codePointLength(bodyText) > MESSAGE_LIMIT) {
      setError(t("ai.translate.tooLong"));
      return;
    }
    const still = guard();
    setBusy(true);
    try {
      if (!onlineRef.current) throw new TranslationFailure(t("ai.translate.offline"));
      if (!enabledRef.current) {
        const on = await enablePreference();
        if (!still()) return;
        if (!on) throw new TranslationFailure(t("ai.translate.enableFailed"));
      }
      const glossary = await readGlossary();
      if (!still()) return;
      const translatedSubject = await translateOne(subject, language, glossary, still);
      const translatedText = await translateOne(bodyText, language, glossary, still);
      if (!still()) return;
      setKept((k) => ({ ...k, [language]: { subject: translatedSubject, text: translatedText } }));
      setShown(language);
      setViewingOriginal(false);
    } catch (err) {
      if (err === STALE || !still()) return;
      setError(err instanceof TranslationFailure && err.message !== "" ? err.message : t("ai.translate.failed"));
    } finally {
      if (still()) setBusy(false);
    }
  };

  const confirm = () => {
    const language = waiting;
    if (language === null) return;
    confirmed.current = true;
    void translate(language);
  };

  const label = (code: string) => languageLabel(code, locale);
  const selected = chosen ?? uiLanguage;
  const actionsOff = busy || !preferenceKnown;
  const stripShown = busy || shown !== null || (guess !== null && guess !== uiLanguage);
  let stripText = "";
  if (busy) stripText = t("ai.translate.busy");
  else if (shown !== null)
    stripText = viewingOriginal ? t("ai.translate.viewingOriginal") : t("ai.translate.translated", { language: label(shown) });
  else if (guess !== null) stripText = t("ai.translate.likely", { language: label(guess) });

  return (
    <div className={styles.wrap} data-testid="translate-button">
      {stripShown && (
        <div className={styles.strip}>
          <span className={styles.language} aria-live="polite">
            {stripText}
          </span>
          {shown !== null ? (
            <Button size="sm" data-testid="translate-toggle-original" disabled={busy} onClick={() => setViewingOriginal((v) => !v)}>
              {viewingOriginal ? t("ai.translate.showTranslation") : t("ai.translate.showOriginal")}
            </Button>
          ) : (
            <Button size="sm" data-testid="translate-suggested" disabled={actionsOff} onClick={() => void translate(uiLanguage)}>
              {t("ai.translate.into", { language: label(uiLanguage) })}
            </Button>
          )}
        </div>
      )}
      <div className={styles.actions}>
        <select
          aria-label={t("ai.translate.target")}
          value={selected}
          disabled={busy}
          onChange={(event) => {
            const value = event.target.value;
            if (isTranslationLanguage(value)) setChosen(value);
          }}
        >
          {translationLanguages.map((code) => (
            <option key={code} value={code}>
              {label(code)}
            </option>
          ))}
        </select>
        <Button size="sm" data-testid="translate-run" disabled={actionsOff} onClick={() => void translate(selected)}>
          {t("ai.translate.action")}
        </Button>
      </div>
      {waiting !== null && (
        <div className={styles.strip}>
          <span className={styles.language}>
            {translationEnabled ? t("ai.translate.cloudNotice") : t("ai.translate.enableCloudNotice")}
          </span>
          <Button size="sm" variant="primary" data-testid="translate-confirm" onClick={confirm}>
            {translationEnabled ? t("ai.translate.action") : t("ai.translate.enableAndTranslate")}
          </Button>
          <Button size="sm" onClick={() => setWaiting(null)}>
            {t("common.cancel")}
          </Button>
        </div>
      )}
      {error !== null && (
        <div className={styles.err} role="alert" data-testid="translate-error">
          <span>{error}</span>
          {onOpenSettings && (
            <Button size="sm" data-testid={errorSignIn ? "translate-sign-in" : undefined} onClick={onOpenSettings}>
              {errorSignIn ? t("ai.translate.signIn") : t("ai.translate.openSettings")}
            </Button>
          )}
        </div>
      )}
    </div>
  );
}
