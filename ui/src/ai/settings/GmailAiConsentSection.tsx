// Per Gmail mailbox: whether AI may read it, and which services would
// receive its mail under the shown configuration.
import { useState } from "react";
import { Button } from "../../components/Button";
import { useT } from "../../i18n/LocaleProvider";
import { managedProviderId, type AiConfig, type SlotConfig } from "../catalog";
import { DisclosureLines, ExternalLink } from "./Disclosure";
import styles from "./settings.module.css";
import { AI_USE_POLICY_URL, type MailDataDisclosure, type ManagedModel } from "./types";
import { setGmailAiConsent, useGmailAiConsent } from "./useGmailAiConsent";

export interface GmailAiConsentSectionProps {
  models: ManagedModel[];
  config: AiConfig;
}

export function GmailAiConsentSection({ models, config }: GmailAiConsentSectionProps) {
  const t = useT();
  const accounts = useGmailAiConsent();
  const [changing, setChanging] = useState(false);
  const [failed, setFailed] = useState(false);
  if (!accounts || accounts.length === 0) return null;

  const reviews = new Set(config.cloudDataReviews ?? []);
  const used = [config.assistant, config.summarizer].filter((s) => s.providerId && s.modelId);
  const managed = used.filter((s) => s.providerId === managedProviderId);
  const ownKey = used.filter((s) => s.providerId !== managedProviderId);
  const acceptedOf = (slot: SlotConfig) =>
    (models.find((m) => m.id === slot.modelId)?.dataPolicy ?? []).filter((d) => reviews.has(d.reviewId));
  const ready = used.length > 0 && managed.every((s) => acceptedOf(s).length > 0);
  const accepted: MailDataDisclosure[] = [];
  for (const disclosure of managed.flatMap(acceptedOf)) {
    if (!accepted.some((d) => d.reviewId === disclosure.reviewId)) accepted.push(disclosure);
  }

  const change = async (accountId: string, consent: AiConfig | null) => {
    setChanging(true);
    setFailed(false);
    const answer = await setGmailAiConsent(accountId, consent);
    setChanging(false);
    if (!answer.ok) setFailed(true);
  };

  return (
    <section className={styles.section} aria-label={t("ai.gmailConsent.title")} data-testid="gmail-ai-consent">
      <h3 className={styles.title}>{t("ai.gmailConsent.title")}</h3>
      <p className={styles.line}>{t("ai.gmailConsent.data")}</p>
      <ExternalLink href={AI_USE_POLICY_URL}>{t("ai.gmailConsent.policy")}</ExternalLink>
      {!ready && <p className={styles.muted}>{t("ai.gmailConsent.modelRequired")}</p>}
      <ul className={styles.services}>
        {ownKey.map((slot, i) => (
          <li key={`own-${i}`}>
            <div>
              {slot.providerId} · {slot.modelId}
            </div>
            <div className={styles.muted}>{slot.baseUrl}</div>
          </li>
        ))}
        {accepted.map((disclosure) => (
          <li key={`review-${disclosure.reviewId}`}>
            <DisclosureLines disclosure={disclosure} />
          </li>
        ))}
      </ul>
      {accounts.map((account) => (
        <div key={account.accountId} className={styles.row} data-testid={`gmail-consent-${account.accountId}`}>
          <span>{account.email}</span>
          <div className={styles.actions}>
            {account.granted && (
              <Button size="sm" disabled={changing} onClick={() => void change(account.accountId, null)}>
                {t("ai.gmailConsent.revoke")}
              </Button>
            )}
            {!account.active && (
              <Button size="sm" variant="primary" disabled={changing || !ready} onClick={() => void change(account.accountId, config)}>
                {t("ai.gmailConsent.allow")}
              </Button>
            )}
          </div>
        </div>
      ))}
      {failed && (
        <p className={styles.error} role="alert">
          {t("ai.gmailConsent.failed")}
        </p>
      )}
    </section>
  );
}
