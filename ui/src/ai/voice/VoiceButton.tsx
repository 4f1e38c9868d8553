// The microphone button of the assistant's message box and its status text.
import { Button } from "../../components/Button";
import { LoaderCircle, Mic, Square } from "../../components/icons";
import { useT } from "../../i18n/LocaleProvider";
import type { VoiceDictation, VoicePhase } from "./useVoiceDictation";
import styles from "./voice.module.css";

const STATUS_KEYS: Record<Exclude<VoicePhase, "idle">, string> = {
  checking: "ai.voice.checking",
  starting: "ai.voice.starting",
  recording: "ai.voice.recording",
  sending: "ai.voice.sending",
};

export function VoiceButton({ voice, disabled = false }: { voice: VoiceDictation; disabled?: boolean }) {
  const t = useT();
  const recording = voice.phase === "recording";
  const waiting = voice.phase === "checking" || voice.phase === "starting" || voice.phase === "sending";
  const label = t(recording ? "ai.voice.stop" : "ai.voice.start");
  return (
    <span className={styles.voice}>
      {voice.phase !== "idle" && (
        <span className={styles.status} role="status" data-testid="voice-status">
          {t(STATUS_KEYS[voice.phase])}
        </span>
      )}
      <Button
        size="sm"
        iconOnly
        aria-label={label}
        title={label}
        aria-pressed={recording}
        data-testid="voice-button"
        data-phase={voice.phase}
        disabled={disabled || waiting || voice.disclosures.length > 0}
        onClick={() => voice.activate()}
      >
        {recording ? (
          <Square size={14} className={styles.stopMark} aria-hidden />
        ) : waiting ? (
          <LoaderCircle size={14} className={styles.spinner} aria-hidden />
        ) : (
          <Mic size={14} aria-hidden />
        )}
      </Button>
    </span>
  );
}
