// The window frame: title bar with the tools menu and the window controls.
// The mail panes are filled in by the mailbox views.
import { useEffect, useState } from "react";
import styles from "./App.module.css";
import logoUrl from "./assets/kiv-mail-logo.png";
import { isMac } from "./bridge";
import { appAbout, errorText, openExternal, ping } from "./commands";
import { Button } from "./components/Button";
import { EmptyState } from "./components/EmptyState";
import { Ellipsis, MailOpen } from "./components/icons";
import { MenuButton, type MenuItem } from "./components/MenuButton";
import { Modal } from "./components/Modal";
import { useToast } from "./components/Toast";
import { useLocale } from "./i18n/LocaleProvider";
import { applyTheme, readThemePreference, setThemePreference, watchSystemTheme, type ThemePreference } from "./theme/theme";
import { dragRegion } from "./windowOps";
import { WindowControls } from "./WindowControls";

interface AboutInfo {
  name?: string;
  version?: string;
  commit?: string;
  copyright?: string;
  website?: string;
}

export function App() {
  const { locale, setLocale, t } = useLocale();
  const toast = useToast();
  const [theme, setTheme] = useState<ThemePreference>(() => readThemePreference());
  const [about, setAbout] = useState<AboutInfo | null>(null);

  useEffect(() => {
    applyTheme(theme);
  }, [theme]);

  useEffect(
    () =>
      watchSystemTheme(() => {
        if (readThemePreference() === "system") applyTheme("system");
      }),
    [],
  );

  const items: MenuItem[] = [
    { id: "head-theme", label: t("settings.theme"), header: true },
    { id: "theme-light", label: t("settings.themeLight"), checked: theme === "light" },
    { id: "theme-dark", label: t("settings.themeDark"), checked: theme === "dark" },
    { id: "theme-system", label: t("settings.themeSystem"), checked: theme === "system" },
    { id: "sep-lang", label: "", separator: true },
    { id: "head-lang", label: t("settings.language"), header: true },
    { id: "lang-zh-CN", label: "简体中文", checked: locale === "zh-CN" },
    { id: "lang-en-US", label: "English", checked: locale === "en-US" },
    { id: "sep-2", label: "", separator: true },
    { id: "ping", label: t("menu.ping") },
    { id: "about", label: t("menu.about") },
  ];

  const onSelect = async (id: string) => {
    if (id.startsWith("theme-")) {
      const next = id.slice("theme-".length) as ThemePreference;
      setThemePreference(next);
      setTheme(next);
    } else if (id === "lang-zh-CN" || id === "lang-en-US") {
      setLocale(id === "lang-en-US" ? "en-US" : "zh-CN");
    } else if (id === "ping") {
      const reply = await ping();
      toast.show({
        message: reply.ok
          ? t("settings.diagOk", { data: String(reply.data) })
          : t("settings.diagFail", { msg: errorText(reply.error) }),
      });
    } else if (id === "about") {
      const reply = await appAbout();
      if (reply.ok) setAbout((reply.data ?? {}) as AboutInfo);
    }
  };

  return (
    <div className={styles.shell} data-testid="app-shell">
      <header className={styles.titlebar} {...dragRegion}>
        {!isMac() && (
          <div className={styles.brand} {...dragRegion}>
            <img className={styles.brandMark} src={logoUrl} alt="" />
            <span className={styles.title}>KIV Mail</span>
          </div>
        )}
        <div className={styles.searchSlot} {...dragRegion} />
        <div className={styles.tools} {...dragRegion}>
          <MenuButton
            trigger={<Ellipsis size={18} />}
            triggerLabel={t("common.more")}
            items={items}
            onSelect={(id) => void onSelect(id)}
          />
          <WindowControls />
        </div>
      </header>
      <main className={styles.body}>
        <EmptyState
          size="lg"
          icon={<MailOpen size={48} />}
          title={t("mail.selectPrompt")}
          description={t("mail.selectHint")}
        />
      </main>
      <Modal open={about !== null} title={t("settings.aboutTitle")} onClose={() => setAbout(null)}>
        {about && (
          <div className={styles.about}>
            <div className={styles.aboutName}>{about.name || "KIV Mail"}</div>
            <div className={styles.aboutMeta}>
              {t("settings.version", { v: about.version || "–", commit: about.commit || "–" })}
            </div>
            {about.copyright && <div className={styles.aboutCopy}>{about.copyright}</div>}
            {about.website && (
              <Button size="sm" onClick={() => void openExternal(about.website!)}>
                {t("settings.website")}
              </Button>
            )}
          </div>
        )}
      </Modal>
    </div>
  );
}
