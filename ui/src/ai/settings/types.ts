// What the settings panel reads of the managed service's status and of
// the Gmail AI consent list.

/** One cloud data-processing disclosure the user can accept by its reviewId. */
export interface MailDataDisclosure {
  reviewId: string;
  provider: string;
  termsUrl: string;
  retention: string;
  deletion: string;
  processingRegion: string;
}

export interface ManagedModel {
  id: string;
  name: string;
  dataPolicy?: MailDataDisclosure[];
  inputRate?: number;
  outputRate?: number;
  cacheReadRate?: number;
  cacheWriteRate?: number;
}

export interface ManagedStatus {
  enabled?: boolean;
  availableMicro?: number;
  reservedMicro?: number;
  debtMicro?: number;
  models?: ManagedModel[];
  buckets?: { expiresAt: string; remainingMicro: number }[];
  nextGrants?: { at: string; creditsMicro: number }[];
}

export interface GmailConsentAccount {
  accountId: string;
  email: string;
  granted: boolean;
  active: boolean;
}

/** The window event for a change of Gmail AI consent or of the configuration it rests on. */
export const GMAIL_CONSENT_CHANGED_EVENT = "gmail-ai-consent-changed";

export function announceConsentChange(): void {
  window.dispatchEvent(new Event(GMAIL_CONSENT_CHANGED_EVENT));
}

/** The maker's AI use policy page. */
export const AI_USE_POLICY_URL = "https://www.kiv.example/legal/ai-use-policy";

/** Millionths of a credit in the locale's number format, at most six decimals. */
export function formatCredits(micro: number, locale: string): string {
  return new Intl.NumberFormat(locale, { maximumFractionDigits: 6 }).format((Number(micro) || 0) / 1_000_000);
}

/** Only web addresses become links; anything else from the service stays text. */
export function isWebUrl(url: unknown): url is string {
  if (typeof url !== "string") return false;
  try {
    const parsed = new URL(url);
    return parsed.protocol === "https:" || parsed.protocol === "http:";
  } catch {
    return false;
  }
}
