// Under the message box: the last dictation failure, or the transcription
// providers' data terms waiting for acceptance. Every text from the service
// is plain text; only an https terms address becomes a link.
import { Button } from "../../components/Button";
import { useT } from "../../i18n/LocaleProvider";
import { ExternalLink } from "../settings/Disclosure";
import type { VoiceDictation } from "./useVoiceDictation";
import { isHttpsUrl, voiceErrorText } from "./voiceErrors";
import styles from "./voice.module.css";

export function VoiceNotice({ voice, disabled = false }: { voice: VoiceDictation; disabled?: boolean }) {
  const t = useT();
  if (voice.error !== "") {
    return (
      <div className={styles.errorBox} role="alert" data-testid="voice-error">
        <span>{voiceErrorText(voice.error, t)}</span>
        <Button size="sm" onClick={() => voice.cancel()}>
          {t("ai.voice.dismiss")}
        </Button>
      </div>
    );
  }
  if (voice.disclosures.length === 0) return null;
  return (
    <section className={styles.terms} aria-label={t("ai.voice.dataTerms")} data-testid="voice-terms">
      {/* The texts scroll; the two buttons stay in view below them. */}
      <div className={styles.termsScroll}>
        <p className={styles.termsText}>{t("ai.voice.disclosure")}</p>
        <ul className={styles.providers}>
          {voice.disclosures.map((d, i) => (
            <li key={`${i}-${d.reviewId}`} data-testid="voice-provider">
              {isHttpsUrl(d.termsUrl) ? <ExternalLink href={d.termsUrl}>{d.provider}</ExternalLink> : <span>{d.provider}</span>}
              {[d.processingRegion, d.retention, d.deletion]
                .filter((line) => line.trim() !== "")
                .map((line, j) => (
                  <span key={j} className={styles.secondary}>
                    {line}
                  </span>
                ))}
            </li>
          ))}
        </ul>
      </div>
      <div className={styles.termsActions}>
        <Button size="sm" onClick={() => voice.cancel()}>
          {t("ai.voice.dismiss")}
        </Button>
        <Button size="sm" variant="primary" data-testid="voice-accept" disabled={disabled} onClick={() => voice.accept()}>
          {t("ai.voice.accept")}
        </Button>
      </div>
    </section>
  );
}
