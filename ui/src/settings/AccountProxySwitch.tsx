// The per-account proxy switch; the proxy address folds out under it.
import { useState } from "react";
import { useT } from "../i18n/LocaleProvider";
import { NetworkSettingsPanel } from "./NetworkSettingsPanel";
import styles from "./NetworkSettings.module.css";

export interface AccountProxySwitchProps {
  enabled: boolean;
  disabled?: boolean;
  onChange: (enabled: boolean) => void;
  onSaved?: () => void;
}

export function AccountProxySwitch({ enabled, disabled = false, onChange, onSaved }: AccountProxySwitchProps) {
  const t = useT();
  const [open, setOpen] = useState(false);
  return (
    <div className={styles.box}>
      <label className={styles.row}>
        <span className={styles.enableLabel}>{t("settings.network.enable")}</span>
        <input
          type="checkbox"
          role="switch"
          className={styles.switch}
          checked={enabled}
          disabled={disabled}
          aria-checked={enabled}
          onChange={(event) => {
            onChange(event.target.checked);
            setOpen(event.target.checked);
          }}
        />
      </label>
      {enabled && (
        <button
          type="button"
          className={styles.disclosure}
          aria-expanded={open}
          disabled={disabled}
          onClick={() => setOpen((o) => !o)}
        >
          {t("settings.network.title")}
        </button>
      )}
      {enabled && open && <NetworkSettingsPanel disabled={disabled} onSaved={onSaved} />}
    </div>
  );
}
