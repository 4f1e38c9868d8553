// The account form of the wizard and the checks it passes before a probe.
import { isGmailMailbox } from "./rules";
import type { ProviderPreset, ServerSettings } from "./presets";

export type SmtpRoute = "system" | "gmailDirect";

export interface AccountForm extends ServerSettings {
  displayName: string;
  email: string;
  password: string;
  mode?: "gmailAppPassword";
  smtpRoute?: SmtpRoute;
  useProxy?: boolean;
}

export const emptyAccountForm: AccountForm = {
  displayName: "",
  email: "",
  password: "",
  imapHost: "",
  imapPort: 993,
  imapTls: "ssl",
  smtpHost: "",
  smtpPort: 465,
  smtpTls: "ssl",
};

/** iCloud Mail's own domain; the wizard asks for the primary address there. */
export const ICLOUD_MAIL_DOMAIN = "icloud.com";

export type FormField = "email" | "password" | "imapHost" | "imapPort" | "smtpHost" | "smtpPort";
export type FormErrors = Partial<Record<FormField, string>>;

const EMAIL_SHAPE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const portOk = (port: number) => Number.isInteger(port) && port >= 1 && port <= 65535;

/** Field name → dictionary key of its error; empty when the form may be tested. */
export function validateAccountForm(form: AccountForm, preset: ProviderPreset | null | undefined): FormErrors {
  const errors: FormErrors = {};
  if (!EMAIL_SHAPE.test(form.email)) errors.email = "account.wizard.emailInvalid";
  if (!form.imapHost.trim()) errors.imapHost = "account.wizard.imapHostRequired";
  if (!form.smtpHost.trim()) errors.smtpHost = "account.wizard.smtpHostRequired";
  if (!portOk(form.imapPort)) errors.imapPort = "account.wizard.portRange";
  if (!portOk(form.smtpPort)) errors.smtpPort = "account.wizard.portRange";
  if (preset?.id === "icloud") {
    const at = form.email.lastIndexOf("@");
    if (at < 0 || form.email.slice(at + 1).toLowerCase() !== ICLOUD_MAIL_DOMAIN) {
      errors.email = "account.wizard.icloudEmailRequired";
    }
    if (!form.password) errors.password = "account.wizard.icloudPasswordRequired";
  }
  if (form.mode !== "gmailAppPassword" && isGmailMailbox(form)) errors.email = "account.wizard.gmailUnavailable";
  return errors;
}

/** The form typed from a preset (or blank for manual set-up). */
export function formForPreset(preset: ProviderPreset | null): AccountForm {
  if (!preset) return { ...emptyAccountForm };
  const form: AccountForm = {
    ...emptyAccountForm,
    imapHost: preset.imapHost,
    imapPort: preset.imapPort,
    imapTls: preset.imapTls,
    smtpHost: preset.smtpHost,
    smtpPort: preset.smtpPort,
    smtpTls: preset.smtpTls,
  };
  if (preset.id === "gmailAppPassword") form.mode = "gmailAppPassword";
  return form;
}

/** The `AccountConfig` a form stands for, as `account_add` and `account_check` take it. */
export function accountConfigOf(form: AccountForm, id: string, colorIndex: number) {
  return {
    id,
    displayName: form.displayName.trim() || form.email,
    email: form.email,
    imapHost: form.imapHost,
    imapPort: form.imapPort,
    imapTls: form.imapTls,
    smtpHost: form.smtpHost,
    smtpPort: form.smtpPort,
    smtpTls: form.smtpTls,
    smtpRoute: form.smtpRoute ?? "system",
    useProxy: form.useProxy ?? false,
    authMethod: form.mode ?? "password",
    oauth: null,
    colorIndex,
    signature: null,
    disabled: false,
  };
}
