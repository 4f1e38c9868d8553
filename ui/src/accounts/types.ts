// An account as the mailbox views read it (`AccountConfig` of the back end).
export interface AccountView {
  id: string;
  displayName: string;
  email: string;
  disabled: boolean;
  authMethod?: string;
  oauth?: { provider?: string } | null;
  imapHost?: string;
  smtpHost?: string;
  smtpRoute?: string;
  useProxy?: boolean;
  colorIndex?: number;
  [key: string]: unknown;
}
