// The vendor account as the UI holds it: the sign-in state read from the
// back end's answer, the error object of a failed call and its text.
import type { CommandError } from "../../commands";
import type { TFunction } from "../../i18n/types";

export type LoginView = "signedOut" | "pending" | "signedIn";

/** The window event that tells every listener the identity may have changed. */
export const IDENTITY_CHANGED_EVENT = "kiv-mail-ai-identity-changed";

export function announceIdentityChange(): void {
  window.dispatchEvent(new Event(IDENTITY_CHANGED_EVENT));
}

/** The signed-in states the back end names as plain text. */
const SIGNED_IN_TEXTS = new Set(["loggedIn"]);

/** The view of an `ai_login_status` answer; anything unknown is signed out. */
export function normalizeLoginStatus(answer: unknown): LoginView {
  if (typeof answer === "string") {
    if (answer === "loggedOut") return "signedOut";
    return SIGNED_IN_TEXTS.has(answer) ? "signedIn" : "signedOut";
  }
  if (answer !== null && typeof answer === "object" && !Array.isArray(answer)) {
    if ("loggedOut" in answer) return "signedOut";
    if ("pendingBrowser" in answer) return "pending";
    return "signedIn";
  }
  return "signedOut";
}

export function asErrorObject(failure: unknown): CommandError {
  if (failure !== null && typeof failure === "object") {
    const f = failure as { code?: unknown; message?: unknown };
    if (typeof f.code === "string" && typeof f.message === "string") return { code: f.code, message: f.message };
  }
  return { code: "INTERNAL", message: failure instanceof Error ? failure.message : String(failure) };
}

const OWN_TEXT_CODES = new Set(["NETWORK", "TIMEOUT", "RATE_LIMITED", "SERVICE_UNAVAILABLE", "INTERNAL"]);

/** The UI's own text for the transient codes, the back end's message for every other. */
export function accountErrorText(t: TFunction, error: CommandError): string {
  return OWN_TEXT_CODES.has(error.code) ? t(`errors.${error.code}`) : error.message;
}

export interface AccountProfile {
  email_bound: boolean;
  portal_url: string | null;
  email: string | null;
  display_name: string | null;
  avatar_url: string | null;
}

export interface VendorIdentity {
  name: string;
  email: string | null;
  avatarUrl: string | null;
}

/** The identity the menu shows for a loaded profile. */
export function identityOf(profile: Partial<AccountProfile>): VendorIdentity {
  const name = profile.display_name?.trim() || profile.email?.trim() || "KIV";
  return {
    name,
    email: profile.email ? profile.email : null,
    avatarUrl: profile.avatar_url ? profile.avatar_url : null,
  };
}
