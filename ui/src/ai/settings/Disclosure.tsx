// One cloud data-processing disclosure: the provider's terms and, where
// given, its region, retention and deletion.
import type { ReactNode } from "react";
import { openExternal } from "../../commands";
import { useT } from "../../i18n/LocaleProvider";
import styles from "./settings.module.css";
import { isWebUrl, type MailDataDisclosure } from "./types";

/** A link that opens in the system browser, without a referrer. */
export function ExternalLink({ href, children }: { href: string; children: ReactNode }) {
  return (
    <a
      className={styles.link}
      href={href}
      target="_blank"
      rel="noopener noreferrer"
      referrerPolicy="no-referrer"
      onClick={(event) => {
        event.preventDefault();
        void openExternal(href);
      }}
    >
      {children}
    </a>
  );
}

export function DisclosureLines({ disclosure }: { disclosure: MailDataDisclosure }) {
  const t = useT();
  const lines: [string, unknown][] = [
    ["ai.settings.cloudRegion", disclosure.processingRegion],
    ["ai.settings.cloudRetention", disclosure.retention],
    ["ai.settings.cloudDeletion", disclosure.deletion],
  ];
  const name = String(disclosure.provider ?? "");
  return (
    <div>
      {/* The terms address comes from the service: only a web address becomes a link. */}
      {isWebUrl(disclosure.termsUrl) ? <ExternalLink href={disclosure.termsUrl}>{name}</ExternalLink> : <span>{name}</span>}
      {lines
        .filter(([, value]) => typeof value === "string" && value.trim() !== "")
        .map(([key, value]) => (
          <p key={key} className={styles.muted}>
            {t(key)}: {String(value)}
          </p>
        ))}
    </div>
  );
}
