// Which Gmail mailboxes allow AI, reloaded on every consent change; only
// the newest answer is applied.
import { useEffect, useRef, useState } from "react";
import { invokeCommand, type Envelope } from "../../commands";
import type { AiConfig } from "../catalog";
import { announceConsentChange, GMAIL_CONSENT_CHANGED_EVENT, type GmailConsentAccount } from "./types";

export function useGmailAiConsent(): GmailConsentAccount[] | null {
  const [accounts, setAccounts] = useState<GmailConsentAccount[] | null>(null);
  const generation = useRef(0);
  useEffect(() => {
    const load = () => {
      const mine = ++generation.current;
      void invokeCommand<{ accounts?: unknown }>("gmail_ai_consent_status").then((answer) => {
        if (mine !== generation.current) return;
        const list = answer.ok && Array.isArray(answer.data?.accounts) ? (answer.data.accounts as GmailConsentAccount[]) : null;
        setAccounts(list);
      });
    };
    load();
    window.addEventListener(GMAIL_CONSENT_CHANGED_EVENT, load);
    return () => {
      generation.current += 1;
      window.removeEventListener(GMAIL_CONSENT_CHANGED_EVENT, load);
    };
  }, []);
  return accounts;
}

/** Grants consent for a configuration, or withdraws it with none. */
export async function setGmailAiConsent(accountId: string, consent: AiConfig | null): Promise<Envelope> {
  const answer = await invokeCommand("gmail_ai_consent_set", { accountId, consent });
  if (answer.ok) announceConsentChange();
  return answer;
}
