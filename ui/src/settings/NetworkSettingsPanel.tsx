// The one proxy address of the installation: read once when the panel opens,
// saved by the back end, which answers the form it stored.
import { useEffect, useState, type KeyboardEvent } from "react";
import { invokeCommand } from "../commands";
import { Button } from "../components/Button";
import { TextField } from "../components/TextField";
import { useT } from "../i18n/LocaleProvider";
import styles from "./NetworkSettings.module.css";

interface ProxySettings {
  proxyUrl: string;
}

type Status = "none" | "load" | "invalid" | "save" | "saved";

const STATUS_KEYS: Record<Exclude<Status, "none">, string> = {
  load: "settings.network.loadFailed",
  invalid: "settings.network.invalid",
  save: "settings.network.saveFailed",
  saved: "settings.network.saved",
};

export interface NetworkSettingsPanelProps {
  disabled?: boolean;
  onSaved?: () => void;
}

export function NetworkSettingsPanel({ disabled = false, onSaved }: NetworkSettingsPanelProps) {
  const t = useT();
  const [saved, setSaved] = useState<string | null>(null);
  const [typed, setTyped] = useState("");
  const [saving, setSaving] = useState(false);
  const [status, setStatus] = useState<Status>("none");

  useEffect(() => {
    let live = true;
    void invokeCommand<ProxySettings>("network_settings_get").then((reply) => {
      if (!live) return;
      if (reply.ok) {
        const url = String(reply.data?.proxyUrl ?? "");
        setSaved(url);
        setTyped(url);
      } else setStatus("load");
    });
    return () => {
      live = false;
    };
  }, []);

  const dirty = saved !== null && typed.trim() !== saved;
  const canSave = dirty && !saving && !disabled;

  const save = async () => {
    if (!canSave) return;
    setSaving(true);
    setStatus("none");
    const reply = await invokeCommand<ProxySettings>("network_settings_save", { settings: { proxyUrl: typed.trim() } });
    setSaving(false);
    if (reply.ok) {
      const url = String(reply.data?.proxyUrl ?? "");
      setSaved(url);
      setTyped(url);
      setStatus("saved");
      onSaved?.();
    } else setStatus(reply.error.code === "INVALID_ARGUMENT" ? "invalid" : "save");
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      event.preventDefault();
      void save();
    }
  };

  return (
    <div className={styles.panel} data-testid="network-settings-panel">
      <p className={styles.hint}>{t("settings.network.scope")}</p>
      <TextField
        type="url"
        label={t("settings.network.address")}
        placeholder="http://127.0.0.1:7897"
        autoComplete="off"
        spellCheck={false}
        value={typed}
        disabled={saved === null || saving || disabled}
        onChange={(event) => {
          setTyped(event.target.value);
          setStatus("none");
        }}
        onKeyDown={onKeyDown}
      />
      <div className={styles.actions}>
        <Button size="sm" variant="primary" disabled={!canSave} onClick={() => void save()}>
          {t("settings.network.save")}
        </Button>
      </div>
      {status === "saved" ? (
        <p role="status" className={styles.hint}>
          {t(STATUS_KEYS.saved)}
        </p>
      ) : status !== "none" ? (
        <p role="alert" className={styles.error}>
          {t(STATUS_KEYS[status])}
        </p>
      ) : null}
    </div>
  );
}
