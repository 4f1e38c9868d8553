// Whether mail translation is on for the signed-in vendor account. Several
// instances may live at once (composer, reader, settings); a save in one
// makes the others read again through a window event.
import { useCallback, useEffect, useRef, useState } from "react";
import { invokeCommand } from "../../commands";
import { IDENTITY_CHANGED_EVENT } from "../account/status";

export interface TranslationPreference {
  enabled: boolean;
  online: boolean;
}

export const PREFERENCE_CHANGED_EVENT = "kiv-mail-translation-preference-changed";

export const defaultTranslationPreference: TranslationPreference = Object.freeze({ enabled: false, online: false });

export interface TranslationPreferenceState {
  preference: TranslationPreference;
  /** The last answer said there is no usable vendor session: translation needs a sign-in. */
  signedOut: boolean;
  loading: boolean;
  /** An answer (or a save's) has come since the start or the last reset: until then the
   * preference is only the default, not the account's. */
  known: boolean;
  pending: boolean;
  error: string;
  save: (enabled: boolean) => Promise<boolean>;
  refresh: () => void;
}

function asPreference(data: unknown): TranslationPreference {
  const d = (data ?? {}) as { enabled?: unknown; online?: unknown };
  return { enabled: d.enabled === true, online: d.online === true };
}

let nextToken = 0;

export function useTranslationPreference(on = true): TranslationPreferenceState {
  const [preference, setPreference] = useState<TranslationPreference>(defaultTranslationPreference);
  const [loading, setLoading] = useState(false);
  const [pending, setPendingState] = useState(false);
  const [error, setError] = useState("");
  const [signedOut, setSignedOut] = useState(false);
  const [known, setKnown] = useState(false);
  const token = useRef("");
  if (!token.current) token.current = `translation-preference-${++nextToken}`;
  // Every read and save takes the next number; only the latest answer counts.
  const request = useRef(0);
  const saving = useRef(false);
  const active = useRef(on);
  active.current = on;

  const setPending = (value: boolean) => {
    saving.current = value;
    setPendingState(value);
  };

  const read = useCallback(async () => {
    if (!active.current || saving.current) return;
    const mine = ++request.current;
    setLoading(true);
    const answer = await invokeCommand<unknown>("ai_translation_preference", { enabled: null });
    if (mine !== request.current) return;
    setLoading(false);
    setKnown(true);
    if (answer.ok) {
      setPreference(asPreference(answer.data));
      setSignedOut((answer.data as { available?: unknown } | null)?.available === false);
      setError("");
    } else {
      setPreference(defaultTranslationPreference);
      setSignedOut(false);
      setError(answer.error.message);
    }
  }, []);

  useEffect(() => {
    if (!on) return;
    const reset = () => {
      request.current += 1;
      setPending(false);
      setLoading(false);
      setPreference(defaultTranslationPreference);
      setKnown(false);
      setSignedOut(false);
      setError("");
      void read();
    };
    const onOther = (event: Event) => {
      if ((event as CustomEvent).detail !== token.current) reset();
    };
    const reread = () => void read();
    void read();
    window.addEventListener("focus", reread);
    window.addEventListener("online", reread);
    window.addEventListener("offline", reread);
    window.addEventListener(IDENTITY_CHANGED_EVENT, reset);
    window.addEventListener(PREFERENCE_CHANGED_EVENT, onOther);
    return () => {
      // Outstanding answers are dropped and a running save is forgotten.
      request.current += 1;
      saving.current = false;
      window.removeEventListener("focus", reread);
      window.removeEventListener("online", reread);
      window.removeEventListener("offline", reread);
      window.removeEventListener(IDENTITY_CHANGED_EVENT, reset);
      window.removeEventListener(PREFERENCE_CHANGED_EVENT, onOther);
    };
  }, [on, read]);

  const save = useCallback(
    async (enabled: boolean): Promise<boolean> => {
      if (!active.current || saving.current || !preference.online) return false;
      const mine = ++request.current;
      setPending(true);
      setLoading(false);
      setError("");
      const answer = await invokeCommand<unknown>("ai_translation_preference", { enabled });
      if (mine !== request.current) return false;
      setPending(false);
      if (!answer.ok) {
        setError(answer.error.message);
        return false;
      }
      const next = asPreference(answer.data);
      setPreference(next);
      setKnown(true);
      setSignedOut((answer.data as { available?: unknown } | null)?.available === false);
      window.dispatchEvent(new CustomEvent(PREFERENCE_CHANGED_EVENT, { detail: token.current }));
      return next.online && next.enabled === enabled;
    },
    [preference.online],
  );

  const refresh = useCallback(() => void read(), [read]);

  return {
    preference: on ? preference : defaultTranslationPreference,
    signedOut: on && signedOut,
    loading: on && loading,
    known: on && known,
    pending: on && pending,
    error: on ? error : "",
    save,
    refresh,
  };
}
