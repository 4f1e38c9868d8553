// Which accounts are Gmail mailboxes, may be read by AI features, and may sign in again.
import { features } from "../features";
import type { AccountView } from "./types";

const GOOGLE_CONSUMER_DOMAINS = ["gmail.com", "googlemail.com"];

function normalisedHost(host: string | undefined): string {
  const lower = (host ?? "").trim().toLowerCase();
  return lower.endsWith(".") ? lower.slice(0, -1) : lower;
}

type MailboxFields = Pick<AccountView, "email" | "imapHost" | "smtpHost">;

export function isGmailMailbox(account: MailboxFields): boolean {
  const email = account.email ?? "";
  const domain = email.slice(email.lastIndexOf("@") + 1).trim().toLowerCase();
  if (email.includes("@") && GOOGLE_CONSUMER_DOMAINS.includes(domain)) return true;
  const hosts = [normalisedHost(account.imapHost), normalisedHost(account.smtpHost)];
  return GOOGLE_CONSUMER_DOMAINS.some((d) => hosts.includes(`imap.${d}`) || hosts.includes(`smtp.${d}`));
}

// The back end writes "oAuth2"; older records and the mail center say "oauth2".
export function authMethodIs(account: Pick<AccountView, "authMethod">, method: string): boolean {
  return (account.authMethod ?? "").toLowerCase() === method.toLowerCase();
}

const oauthProvider = (account: AccountView) => account.oauth?.provider ?? "";

export function isAiMailboxEligible(account: AccountView): boolean {
  return (
    !account.disabled &&
    !authMethodIs(account, "gmailAppPassword") &&
    oauthProvider(account) !== "gmail" &&
    !isGmailMailbox(account)
  );
}

export function canReconnectAccount(account: AccountView): boolean {
  if (authMethodIs(account, "gmailAppPassword")) return features.gmailAppPassword;
  return oauthProvider(account) !== "gmail" && !isGmailMailbox(account);
}
