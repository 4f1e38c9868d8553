// The add-account wizard: a provider, a short form, and a probe of the
// servers before the account may be saved. A failing receiving side stops
// it; a failing sending side only warns and can be accepted. The wizard
// calls no command itself: App's callbacks probe and store.
import { useState } from "react";
import { documentLocale, errorTextFor, openExternal } from "../commands";
import { Button } from "../components/Button";
import { SelectField, TextField } from "../components/TextField";
import { useT } from "../i18n/LocaleProvider";
import { AccountProxySwitch } from "../settings/AccountProxySwitch";
import styles from "./AccountWizard.module.css";
import { formForPreset, ICLOUD_MAIL_DOMAIN, validateAccountForm, type AccountForm, type FormErrors, type FormField } from "./form";
import { presetChoices, type ProviderPreset, type TlsMode } from "./presets";
import { SmtpRouteSelect } from "./SmtpRouteSelect";

export const GOOGLE_APP_PASSWORD_URL = "https://myaccount.google.com/apppasswords";
export const APPLE_ACCOUNT_URL = "https://account.apple.com/";

export type TestResult = { ok: true; smtpWarning?: string } | { ok: false; code: string };

export interface AccountWizardProps {
  testConnection?: (form: AccountForm) => Promise<TestResult>;
  onSubmit: (form: AccountForm) => void | Promise<void>;
  centerLogin?: () => void;
}

const toPort = (text: string) => {
  const n = Number(text);
  return Number.isFinite(n) ? Math.trunc(n) : 0;
};

export function AccountWizard({ testConnection, onSubmit, centerLogin }: AccountWizardProps) {
  const t = useT();
  const [step, setStep] = useState<"preset" | "form">("preset");
  const [preset, setPreset] = useState<ProviderPreset | null>(null);
  const [form, setForm] = useState<AccountForm>(() => formForPreset(null));
  const [errors, setErrors] = useState<FormErrors>({});
  const [errorBox, setErrorBox] = useState<string | null>(null);
  const [smtpWarning, setSmtpWarning] = useState<string | null>(null);
  const [testing, setTesting] = useState(false);

  const choose = (next: ProviderPreset | null) => {
    setPreset(next);
    setForm(formForPreset(next));
    setErrors({});
    setErrorBox(null);
    setSmtpWarning(null);
    setStep("form");
  };

  const back = () => {
    setForm(formForPreset(null));
    setSmtpWarning(null);
    setErrors({});
    setErrorBox(null);
    setPreset(null);
    setStep("preset");
  };

  // Every edit drops a held warning, so the next Test & save probes again.
  const edit = (patch: Partial<AccountForm>) => {
    setForm((f) => ({ ...f, ...patch }));
    setSmtpWarning(null);
  };

  const testAndSave = async () => {
    let current = form;
    if (preset?.id === "icloud") current = { ...current, email: current.email.trim(), password: current.password.trim() };
    const found = validateAccountForm(current, preset);
    setErrors(found);
    if (Object.keys(found).length > 0) return;
    if (testConnection && smtpWarning === null) {
      setTesting(true);
      setErrorBox(null);
      const result: TestResult = await testConnection(current).catch(() => ({ ok: false as const, code: "INTERNAL" }));
      setTesting(false);
      if (!result.ok) {
        setErrorBox(errorTextFor({ code: result.code, message: "" }, documentLocale()));
        return;
      }
      if (result.smtpWarning !== undefined) {
        setSmtpWarning(result.smtpWarning);
        return;
      }
    }
    await onSubmit(current);
  };

  if (step === "preset") {
    return (
      <div className={styles.card} data-testid="account-wizard">
        <h3 className={styles.title}>{t("account.wizard.title")}</h3>
        <p className={styles.sub}>{t("account.wizard.sub")}</p>
        <div className={styles.choices}>
          {centerLogin && (
            <button type="button" className={styles.choice} onClick={centerLogin}>
              {t("provider.kiv")} <span className={styles.chip}>{t("account.wizard.oneClick")}</span>
            </button>
          )}
          {presetChoices.map((choice) => (
            <button key={choice.id} type="button" className={styles.choice} onClick={() => choose(choice)}>
              {t(choice.label)}
            </button>
          ))}
          <button type="button" className={styles.choice} onClick={() => choose(null)}>
            {t("account.wizard.generic")}
          </button>
        </div>
      </div>
    );
  }

  const id = preset?.id;
  const gmail = id === "gmailAppPassword";
  const icloud = id === "icloud";
  const passwordLabel = icloud
    ? t("account.wizard.icloudAppPassword")
    : gmail
      ? t("account.wizard.gmailAppPassword")
      : preset?.authCode
        ? t("account.wizard.authCode")
        : t("account.wizard.password");
  const err = (field: FormField) => (errors[field] ? t(errors[field]!) : undefined);
  const tlsOptions = (ssl: string, startTls: string) => [
    { value: "ssl", label: ssl },
    { value: "startTls", label: startTls },
  ];

  return (
    <div className={styles.card} data-testid="account-wizard-form">
      <h3 className={styles.title}>{t("account.wizard.configTitle")}</h3>
      {gmail && (
        <div className={styles.guide}>
          <p>{t("account.wizard.gmailAppPasswordHelp")}</p>
          <Button size="sm" onClick={() => void openExternal(GOOGLE_APP_PASSWORD_URL)}>
            {t("account.wizard.gmailAppPasswordOpen")}
          </Button>
        </div>
      )}
      {icloud && (
        <div className={styles.guide}>
          <p>{t("account.wizard.icloudAppPasswordHelp")}</p>
          <Button size="sm" onClick={() => void openExternal(APPLE_ACCOUNT_URL)}>
            {t("account.wizard.icloudAppPasswordOpen")}
          </Button>
        </div>
      )}
      {preset?.authGuideKey && (
        <div className={styles.guide}>
          <p>{t(preset.authGuideKey)}</p>
        </div>
      )}
      <div className={styles.fields}>
        <TextField
          label={t("account.wizard.displayName")}
          value={form.displayName}
          disabled={testing}
          onChange={(e) => edit({ displayName: e.target.value })}
        />
        <TextField
          label={t("account.wizard.email")}
          type="email"
          placeholder={icloud ? `name@${ICLOUD_MAIL_DOMAIN}` : undefined}
          value={form.email}
          disabled={testing}
          error={err("email")}
          onChange={(e) => edit({ email: e.target.value })}
        />
        <TextField
          label={passwordLabel}
          type="password"
          autoComplete={gmail || icloud ? "off" : "current-password"}
          value={form.password}
          disabled={testing}
          error={err("password")}
          onChange={(e) => edit({ password: e.target.value })}
        />
        {gmail && (
          <>
            <SelectField
              label={t("account.wizard.smtpPort")}
              value={form.smtpPort === 587 ? "587" : "465"}
              disabled={testing}
              options={[
                { value: "465", label: "465 TLS" },
                { value: "587", label: "587 STARTTLS" },
              ]}
              onChange={(v) => edit(v === "587" ? { smtpPort: 587, smtpTls: "startTls" } : { smtpPort: 465, smtpTls: "ssl" })}
            />
            <SmtpRouteSelect
              value={form.smtpRoute ?? "system"}
              disabled={testing || form.useProxy === true}
              onChange={(smtpRoute) => edit({ smtpRoute })}
            />
          </>
        )}
        {!gmail && !icloud && (
          <>
            <TextField
              label={t("account.wizard.imapHost")}
              value={form.imapHost}
              disabled={testing}
              error={err("imapHost")}
              onChange={(e) => edit({ imapHost: e.target.value })}
            />
            <TextField
              label={t("account.wizard.imapPort")}
              inputMode="numeric"
              value={String(form.imapPort)}
              disabled={testing}
              error={err("imapPort")}
              onChange={(e) => edit({ imapPort: toPort(e.target.value) })}
            />
            <SelectField
              label="IMAP TLS"
              value={form.imapTls}
              disabled={testing}
              options={tlsOptions("SSL (993)", "STARTTLS (143)")}
              onChange={(v) => edit({ imapTls: v as TlsMode })}
            />
            <TextField
              label={t("account.wizard.smtpHost")}
              value={form.smtpHost}
              disabled={testing}
              error={err("smtpHost")}
              onChange={(e) => edit({ smtpHost: e.target.value })}
            />
            <TextField
              label={t("account.wizard.smtpPort")}
              inputMode="numeric"
              value={String(form.smtpPort)}
              disabled={testing}
              error={err("smtpPort")}
              onChange={(e) => edit({ smtpPort: toPort(e.target.value) })}
            />
            <SelectField
              label="SMTP TLS"
              value={form.smtpTls}
              disabled={testing}
              options={tlsOptions("SSL (465)", "STARTTLS (587)")}
              onChange={(v) => edit({ smtpTls: v as TlsMode })}
            />
          </>
        )}
      </div>
      {errorBox && (
        <div role="alert" className={styles.errorBox}>
          {errorBox}
        </div>
      )}
      {smtpWarning !== null && (
        <div role="alert" className={styles.errorBox} data-testid="smtp-warning">
          <p>{gmail ? t("account.wizard.gmailReceiveOnly") : t("account.wizard.smtpWarningTitle")}</p>
          <p>{smtpWarning}</p>
          <div className={styles.actions}>
            <Button size="sm" onClick={() => setSmtpWarning(null)}>
              {t("account.wizard.smtpBackToFix")}
            </Button>
            <Button size="sm" variant="primary" onClick={() => void testAndSave()}>
              {t("account.wizard.smtpSaveAnyway")}
            </Button>
          </div>
        </div>
      )}
      <AccountProxySwitch
        enabled={form.useProxy === true}
        disabled={testing}
        onChange={(useProxy) => edit({ useProxy })}
        onSaved={() => {
          setErrorBox(null);
          setSmtpWarning(null);
        }}
      />
      <div className={styles.actions}>
        <Button disabled={testing} onClick={back}>
          {t("common.back")}
        </Button>
        <Button variant="primary" disabled={testing || smtpWarning !== null} onClick={() => void testAndSave()}>
          {testing ? t("account.wizard.testing") : t("account.wizard.testSave")}
        </Button>
      </div>
    </div>
  );
}
