// What the dictation controls say about a failed step, by the back end's code.
import type { TFunction } from "../../i18n/types";

const ERROR_KEYS: Record<string, string> = {
  VOICE_MICROPHONE: "ai.voice.microphone",
  VOICE_EMPTY: "ai.voice.empty",
  KIV_CREDITS_EXHAUSTED: "ai.voice.credits",
  KIV_MANAGED_PENDING: "ai.voice.pending",
  AUTH_INVALID_TOKEN: "ai.voice.signIn",
  KIV_MAIL_DATA_CONSENT_REQUIRED: "ai.voice.reviewChanged",
};

/** The text for a failure code; every code without its own text reads as unavailable. */
export function voiceErrorText(code: string, t: TFunction): string {
  return t(Object.hasOwn(ERROR_KEYS, code) ? ERROR_KEYS[code] : "ai.voice.failed");
}

/** Failures after which the terms must be shown again before the next recording. */
export const FORGETS_ACCEPTED_TERMS: ReadonlySet<string> = new Set([
  "KIV_MAIL_DATA_CONSENT_REQUIRED",
  "KIV_MAIL_DATA_POLICY_UNAVAILABLE",
  "AUTH_INVALID_TOKEN",
]);

/** Only an https address from the service becomes a link; anything else stays text. */
export function isHttpsUrl(url: unknown): url is string {
  if (typeof url !== "string") return false;
  try {
    return new URL(url).protocol === "https:";
  } catch {
    return false;
  }
}
