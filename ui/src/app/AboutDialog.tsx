import styles from "../App.module.css";
import { openExternal } from "../commands";
import { Modal } from "../components/Modal";
import { features } from "../features";
import { useT } from "../i18n/LocaleProvider";
import { UpdatePanel } from "../updates/UpdatePanel";

export interface AboutInfo {
  name?: string;
  version?: string;
  commit?: string;
  copyright?: string;
  website?: string;
}

export function AboutDialog({ about, onClose }: { about: AboutInfo | null; onClose: () => void }) {
  const t = useT();
  return (
    <Modal open={about !== null} title={t("settings.aboutTitle")} onClose={onClose}>
      {about && (
        <div className={styles.about}>
          <div className={styles.aboutName}>{about.name || "KIV Mail"}</div>
          <div className={styles.aboutMeta}>
            {t("settings.version", { v: about.version || "–", commit: about.commit || "–" })}
          </div>
          {about.copyright && <div className={styles.aboutCopy}>{about.copyright}</div>}
          {about.website && (
            <button type="button" className={styles.aboutWebsite} onClick={() => void openExternal(about.website!)}>
              {t("settings.website")}
            </button>
          )}
          {features.updates && <UpdatePanel />}
        </div>
      )}
    </Modal>
  );
}
