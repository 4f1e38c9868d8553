// Well-known mail providers whose server settings are filled in for the user.
export type TlsMode = "ssl" | "startTls";

/** The server fields that a preset fills and an account form carries. */
export interface ServerSettings {
  imapHost: string;
  imapPort: number;
  imapTls: TlsMode;
  smtpHost: string;
  smtpPort: number;
  smtpTls: TlsMode;
}

export interface ProviderPreset extends ServerSettings {
  id: string;
  label: string; // dictionary key
  oauth: boolean;
  authCode: boolean;
  authGuideKey?: string;
}

export const providerPresets: readonly ProviderPreset[] = [
  { id: "gmail", label: "provider.gmail", oauth: true, imapHost: "imap.gmail.com", imapPort: 993, imapTls: "ssl", smtpHost: "smtp.gmail.com", smtpPort: 465, smtpTls: "ssl", authCode: false },
  { id: "outlook", label: "provider.outlook", oauth: false, imapHost: "outlook.office365.com", imapPort: 993, imapTls: "ssl", smtpHost: "smtp.office365.com", smtpPort: 587, smtpTls: "startTls", authCode: false },
  { id: "icloud", label: "provider.icloud", oauth: false, imapHost: "imap.mail.me.com", imapPort: 993, imapTls: "ssl", smtpHost: "smtp.mail.me.com", smtpPort: 587, smtpTls: "startTls", authCode: false },
  { id: "qq", label: "provider.qq", oauth: false, imapHost: "imap.qq.com", imapPort: 993, imapTls: "ssl", smtpHost: "smtp.qq.com", smtpPort: 465, smtpTls: "ssl", authCode: true, authGuideKey: "account.authGuide.qq" },
  { id: "163", label: "provider.163", oauth: false, imapHost: "imap.163.com", imapPort: 993, imapTls: "ssl", smtpHost: "smtp.163.com", smtpPort: 465, smtpTls: "ssl", authCode: true, authGuideKey: "account.authGuide.163" },
  { id: "126", label: "provider.126", oauth: false, imapHost: "imap.126.com", imapPort: 993, imapTls: "ssl", smtpHost: "smtp.126.com", smtpPort: 465, smtpTls: "ssl", authCode: true, authGuideKey: "account.authGuide.126" },
];

/** What the wizard offers: Gmail only with an app password, never the OAuth sign-in. */
export const presetChoices: readonly ProviderPreset[] = providerPresets.map((preset) =>
  preset.id === "gmail" ? { ...preset, id: "gmailAppPassword", label: "provider.gmailAppPassword", oauth: false } : preset,
);

/** Names on the onboarding card: the choices, then the generic IMAP form. */
export const onboardingProviderLabels: readonly string[] = [...presetChoices.map((p) => p.label), "provider.generic"];
