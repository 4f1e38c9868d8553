// The reader draws itself through this wrapper: it hands the reader the
// translation to show (only while the account's translation setting is on)
// and the translation bar, or neither when translation does not apply.
import { useCallback, useState, type ReactNode } from "react";
import type { TextScope } from "../ai/text/textScope";
import { useTranslationPreference } from "../ai/text/useTranslationPreference";
import type { DetectorLoader } from "./languageGuess";
import { TranslationBar, type ShownTranslation } from "./TranslationBar";

export interface ReaderTranslationProps {
  subject: string;
  bodyText: string;
  scope?: TextScope | null;
  enabled?: boolean;
  onOpenSettings?: () => void;
  detect?: DetectorLoader;
  children: (translation: ShownTranslation | null, bar: ReactNode | null) => ReactNode;
}

export function ReaderTranslation({ subject, bodyText, scope, enabled, onOpenSettings, detect, children }: ReaderTranslationProps) {
  const on = enabled !== false && !!scope;
  const { preference, known, signedOut, save } = useTranslationPreference(on);
  const [reported, setReported] = useState<ShownTranslation | null>(null);
  const onShow = useCallback((translation: ShownTranslation | null) => setReported(translation), []);
  const active = on && (subject.trim() !== "" || bodyText.trim() !== "");
  if (!active || !scope) return <>{children(null, null)}</>;
  const bar = (
    <TranslationBar
      subject={subject}
      bodyText={bodyText}
      scope={scope}
      translationEnabled={preference.enabled}
      online={preference.online}
      preferenceKnown={known}
      signInNeeded={signedOut}
      enablePreference={() => save(true)}
      onOpenSettings={onOpenSettings}
      onShow={onShow}
      detect={detect}
    />
  );
  return <>{children(preference.enabled ? reported : null, bar)}</>;
}
