// The AI settings dialog's content: vendor sign-in, mail translation,
// managed credits, Gmail consent, and per slot the provider, model, key and
// cloud disclosure. The panel edits a local copy of the configuration and
// stores it explicitly: the key first, then the configuration; a key that
// cannot be stored stops both. The typed key is never kept by the UI.
import { useEffect, useRef, useState } from "react";
import { invokeCommand } from "../../commands";
import { features } from "../../features";
import { Button } from "../../components/Button";
import { useLocale, useT } from "../../i18n/LocaleProvider";
import { SelectField, TextField } from "../../components/TextField";
import { AccountSignInPanel } from "../account/AccountSignInPanel";
import {
  chooseProvider,
  choosePreset,
  emptyAiConfig,
  managedProviderId,
  managedSlot,
  modelOptions,
  modelSlots,
  providerOptions,
  selectedPresetId,
  type AiConfig,
  type ModelSlot,
  type SlotConfig,
} from "../catalog";
import { useTranslationPreference } from "../text/useTranslationPreference";
import { AutonomySettings } from "./AutonomySettings";
import { DisclosureLines } from "./Disclosure";
import { GmailAiConsentSection } from "./GmailAiConsentSection";
import { ManagedCreditsSection } from "./ManagedCreditsSection";
import { RulesAndNotifications } from "./RulesAndNotifications";
import styles from "./settings.module.css";
import { announceConsentChange, formatCredits } from "./types";
import { useManagedStatus } from "./useManagedStatus";

type Notice = { kind: "ok" | "err"; text: string } | null;

interface TestResult {
  ok?: unknown;
  latencyMs?: unknown;
  detail?: unknown;
}

const failureText = (error: { message?: unknown } | undefined) => String(error?.message ?? "");

function TranslationSwitch() {
  const t = useT();
  const { preference, signedOut, pending, error, save } = useTranslationPreference();
  // Signed out is not offline: the setting belongs to the vendor account.
  const note = signedOut
    ? t("ai.translate.signInRequired")
    : preference.online
      ? t("ai.translate.preferenceHint")
      : t("ai.translate.preferenceOffline");
  return (
    <section className={styles.section} aria-label={t("ai.translate.preference")}>
      <div className={styles.row}>
        <label htmlFor="ai-translation-switch" className={styles.title}>
          {t("ai.translate.preference")}
        </label>
        <input
          id="ai-translation-switch"
          type="checkbox"
          role="switch"
          className={styles.switch}
          data-testid="translation-preference"
          checked={preference.enabled}
          disabled={!preference.online || pending}
          onChange={(event) => void save(event.target.checked)}
        />
      </div>
      <p className={styles.muted}>{note}</p>
      {error && (
        <p className={styles.error} role="alert">
          {error}
        </p>
      )}
    </section>
  );
}

export function AiSettingsPanel() {
  const { locale, t } = useLocale();
  const managedStatus = useManagedStatus();
  const { status, loading: statusLoading } = managedStatus;
  const [config, setConfig] = useState<AiConfig>(emptyAiConfig);
  const configRef = useRef(config);
  configRef.current = config;
  const [slot, setSlot] = useState<ModelSlot>("assistant");
  const [keyInput, setKeyInput] = useState("");
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<Notice>(null);
  // Until the stored configuration has answered, nothing can be chosen or
  // stored: its late answer would replace the user's choice, and a save
  // would then store the empty slots it started from.
  const [loaded, setLoaded] = useState(false);
  const live = useRef(true);

  const replaceConfig = (next: AiConfig) => {
    configRef.current = next;
    setConfig(next);
  };

  useEffect(() => {
    live.current = true;
    void invokeCommand<AiConfig>("ai_config_get").then((answer) => {
      if (!live.current) return;
      if (answer.ok && answer.data) replaceConfig(answer.data);
      else if (!answer.ok) setNotice({ kind: "err", text: failureText(answer.error) });
      setLoaded(true);
    });
    return () => {
      live.current = false;
    };
  }, []);

  const current = config[slot];
  const managed = current.providerId === managedProviderId;
  const models = status?.models ?? [];
  const managedModel = managed ? models.find((m) => m.id === current.modelId) : undefined;
  const disclosures = managedModel?.dataPolicy ?? [];
  const reviews = config.cloudDataReviews ?? [];
  const consented = disclosures.length > 0 && disclosures.every((d) => reviews.includes(d.reviewId));

  const setCurrent = (next: SlotConfig) => replaceConfig({ ...configRef.current, [slot]: next });

  const chooseProviderId = (providerId: string) => {
    setCurrent(chooseProvider(providerId));
    setKeyInput("");
    setNotice(null);
  };

  const chooseModel = (value: string) => {
    if (managed) {
      setCurrent(managedSlot(value));
      setNotice(null);
      return;
    }
    const choice = choosePreset(current, value);
    if (!choice.ok) {
      setNotice({ kind: "err", text: t("ai.settings.endpointMissing") });
      return;
    }
    setCurrent(choice.slot);
    setNotice(null);
  };

  // The two storing steps; each answers whether the next may run.
  const storeKey = async (): Promise<boolean> => {
    const slotConfig = configRef.current[slot];
    if (slotConfig.providerId === managedProviderId || keyInput.trim() === "") return true;
    const answer = await invokeCommand("ai_secret_set", { slot, providerId: slotConfig.providerId, secret: keyInput });
    if (!live.current) return false;
    if (!answer.ok) {
      setNotice({ kind: "err", text: failureText(answer.error) });
      return false;
    }
    setKeyInput("");
    return true;
  };
  const storeConfig = async (): Promise<boolean> => {
    const answer = await invokeCommand<AiConfig>("ai_config_set", { cfg: configRef.current });
    if (!live.current) return false;
    if (!answer.ok) {
      setNotice({ kind: "err", text: failureText(answer.error) });
      return false;
    }
    announceConsentChange();
    replaceConfig(answer.data);
    return true;
  };

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setNotice(null);
    try {
      await work();
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const save = () =>
    run(async () => {
      if (!(await storeKey()) || !(await storeConfig())) return;
      setNotice({ kind: "ok", text: managed && !consented ? t("ai.settings.cloudStopped") : t("ai.settings.saved") });
    });

  const test = () => {
    if (managed && !consented) {
      setNotice({ kind: "err", text: t("ai.settings.cloudConsentRequired") });
      return;
    }
    const cfg = current;
    void run(async () => {
      if (!(await storeKey()) || !(await storeConfig())) return;
      const answer = await invokeCommand<TestResult>("ai_test_connection", { slot, cfg });
      if (!live.current) return;
      if (!answer.ok) {
        setNotice({ kind: "err", text: failureText(answer.error) });
        return;
      }
      // A probe that reached no answer is still a successful command: its detail says why.
      if (answer.data?.ok !== true) {
        setNotice({ kind: "err", text: String(answer.data?.detail ?? "") });
        return;
      }
      setNotice({ kind: "ok", text: t("ai.settings.testOk", { ms: Number(answer.data.latencyMs ?? 0) }) });
    });
  };

  const toggleDisclosure = (checked: boolean) => {
    const ids = disclosures.map((d) => d.reviewId);
    if (checked) {
      const existing = configRef.current.cloudDataReviews ?? [];
      replaceConfig({ ...configRef.current, cloudDataReviews: [...existing, ...ids.filter((id, i) => !existing.includes(id) && ids.indexOf(id) === i)] });
      return;
    }
    void run(async () => {
      const answer = await invokeCommand<AiConfig>("ai_cloud_reviews_revoke", { reviewIds: ids });
      if (!live.current) return;
      if (!answer.ok) {
        setNotice({ kind: "err", text: failureText(answer.error) });
        return;
      }
      announceConsentChange();
      const left = (configRef.current.cloudDataReviews ?? []).filter((id) => !ids.includes(id));
      replaceConfig({ ...configRef.current, cloudDataReviews: left });
    });
  };

  const settled = loaded && !busy;
  const testBlocked =
    !settled ||
    (managed &&
      (!consented ||
        statusLoading ||
        status?.enabled !== true ||
        !managedModel ||
        (status?.availableMicro ?? 0) <= 0 ||
        (status?.debtMicro ?? 0) > 0));

  const providerList = [{ value: "", label: t("ai.settings.placeholder.provider") }, ...providerOptions(slot, t)];
  const modelList = managed
    ? [
        { value: "", label: t("ai.settings.placeholder.model") },
        ...(current.modelId && !managedModel
          ? [{ value: current.modelId, label: t("ai.managed.unavailableModel", { model: current.modelId }) }]
          : []),
        ...models.map((m) => ({ value: m.id, label: m.name })),
      ]
    : modelOptions(current.providerId, t);
  const modelValue = managed ? current.modelId : selectedPresetId(current);
  const credits = (micro: number | undefined) => formatCredits(micro ?? 0, locale);

  return (
    <div className={styles.panel} data-testid="ai-settings-panel">
      <AccountSignInPanel onSessionChange={managedStatus.refresh} />
      <TranslationSwitch />
      <ManagedCreditsSection {...managedStatus} />
      <GmailAiConsentSection models={models} config={config} />

      <div className={styles.tabs} role="tablist" aria-label={t("ai.title")}>
        {modelSlots.map((name) => (
          <button
            key={name}
            type="button"
            role="tab"
            className={styles.tab}
            data-testid={`ai-slot-${name}`}
            aria-selected={slot === name}
            disabled={name === "embedding"}
            title={name === "embedding" ? t("ai.settings.embeddingUnavailable") : undefined}
            onClick={() => {
              setSlot(name);
              setNotice(null);
            }}
          >
            {t(`ai.settings.slot.${name}`)}
          </button>
        ))}
      </div>

      <div className={styles.editor} role="tabpanel">
        <SelectField
          label={t("ai.settings.provider")}
          data-testid="ai-provider"
          value={current.providerId}
          options={providerList}
          disabled={!loaded}
          onChange={chooseProviderId}
        />
        <SelectField
          label={t("ai.settings.model")}
          data-testid="ai-model"
          value={modelValue}
          options={modelList}
          disabled={!loaded || !current.providerId}
          onChange={chooseModel}
        />

        {managed ? (
          <>
            <p className={styles.muted}>{t("ai.managed.usageHint")}</p>
            {managedModel && (
              <p className={styles.muted}>
                {t("ai.managed.rates", {
                  input: credits(managedModel.inputRate),
                  output: credits(managedModel.outputRate),
                  read: credits(managedModel.cacheReadRate),
                  write: credits(managedModel.cacheWriteRate),
                })}
              </p>
            )}
          </>
        ) : (
          <>
            <TextField
              label={t("ai.settings.apiKey")}
              type="password"
              data-testid="ai-api-key"
              autoComplete="off"
              spellCheck={false}
              placeholder={t("ai.settings.placeholder.apiKey")}
              value={keyInput}
              onChange={(event) => setKeyInput(event.target.value)}
            />
            <p className={styles.muted}>{t("ai.settings.keyHint")}</p>
          </>
        )}
        <p className={styles.muted}>{managed ? t("ai.managed.testCostHint") : t("ai.settings.testCostHint")}</p>

        {managed && (
          <section className={styles.section} aria-label={t("ai.settings.cloudDisclosureTitle")} data-testid="cloud-disclosure">
            <p className={styles.title}>{t("ai.settings.cloudDisclosureTitle")}</p>
            <p className={styles.line}>{t("ai.settings.cloudDisclosure")}</p>
            {disclosures.length === 0 ? (
              <p className={styles.muted}>{t("ai.settings.cloudUnavailable")}</p>
            ) : (
              <>
                {disclosures.map((d) => (
                  <DisclosureLines key={d.reviewId} disclosure={d} />
                ))}
                <label className={styles.line}>
                  <input
                    type="checkbox"
                    data-testid="cloud-accept"
                    checked={consented}
                    disabled={!settled}
                    onChange={(event) => toggleDisclosure(event.target.checked)}
                  />{" "}
                  {t("ai.settings.cloudAccept")}
                </label>
              </>
            )}
          </section>
        )}

        <div className={styles.actions}>
          <Button variant="primary" data-testid="ai-test" disabled={testBlocked} onClick={test}>
            {t("ai.settings.test")}
          </Button>
          <Button data-testid="ai-save" disabled={!settled} onClick={() => void save()}>
            {t("ai.settings.save")}
          </Button>
        </div>
        {notice && (
          <p role="status" data-testid="ai-notice" className={`${styles.notice} ${notice.kind === "ok" ? styles.ok : styles.err}`}>
            {notice.text}
          </p>
        )}
      </div>
      {features.aiAutonomyRules && (
        <>
          <AutonomySettings />
          <RulesAndNotifications />
        </>
      )}
    </div>
  );
}
