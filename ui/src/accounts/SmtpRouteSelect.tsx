// The outgoing route of a Gmail app-password account.
import { SelectField } from "../components/TextField";
import { useT } from "../i18n/LocaleProvider";
import type { SmtpRoute } from "./form";

export interface SmtpRouteSelectProps {
  value: SmtpRoute;
  disabled?: boolean;
  onChange: (route: SmtpRoute) => void;
}

export function SmtpRouteSelect({ value, disabled, onChange }: SmtpRouteSelectProps) {
  const t = useT();
  return (
    <SelectField
      label={t("account.wizard.smtpRoute")}
      value={value}
      disabled={disabled}
      options={[
        { value: "system", label: t("account.wizard.smtpRouteSystem") },
        { value: "gmailDirect", label: t("account.wizard.smtpRouteGmailDirect") },
      ]}
      onChange={(next) => {
        if (next === "system" || next === "gmailDirect") onChange(next);
      }}
    />
  );
}
