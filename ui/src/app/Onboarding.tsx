import styles from "../App.module.css";
import { onboardingProviderLabels } from "../accounts/presets";
import logoUrl from "../assets/kiv-mail-logo.png";
import { Button } from "../components/Button";
import { useT } from "../i18n/LocaleProvider";

export function Onboarding({ onAdd }: { onAdd: () => void }) {
  const t = useT();
  return (
    <div className={styles.onboarding}>
      <div className={styles.onboardCard} data-testid="onboarding-card">
        <img className={styles.onboardLogo} src={logoUrl} alt="" />
        <div className={styles.onboardTitle}>{t("onboarding.title")}</div>
        <div className={styles.onboardDesc}>{t("onboarding.desc")}</div>
        <Button variant="primary" size="lg" className={styles.onboardAdd} onClick={onAdd}>
          {t("onboarding.addFirst")}
        </Button>
        <div className={styles.providerRow} role="list" aria-label={t("onboarding.providers")}>
          {onboardingProviderLabels.map((label) => (
            <span key={label} role="listitem" className={styles.providerChip}>
              {t(label)}
            </span>
          ))}
        </div>
      </div>
    </div>
  );
}
