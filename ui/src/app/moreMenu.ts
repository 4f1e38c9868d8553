// The title bar's "more" menu, in its fixed order; slots whose features are
// not in this build are left out.
import type { MenuItem } from "../components/MenuButton";
import { features } from "../features";
import type { Locale, TFunction } from "../i18n/types";
import type { Density } from "../mail/types";
import type { ThemePreference } from "../theme/theme";

export function moreMenuItems(t: TFunction, theme: ThemePreference, density: Density, locale: Locale): MenuItem[] {
  const items: (MenuItem | false)[] = [
    { id: "head-theme", label: t("settings.theme"), header: true },
    { id: "theme-light", label: t("settings.themeLight"), checked: theme === "light" },
    { id: "theme-dark", label: t("settings.themeDark"), checked: theme === "dark" },
    { id: "theme-system", label: t("settings.themeSystem"), checked: theme === "system" },
    { id: "sep-1", label: "", separator: true },
    { id: "head-density", label: t("settings.density"), header: true },
    { id: "density-compact", label: t("settings.densityCompact"), checked: density === "compact" },
    { id: "density-comfortable", label: t("settings.densityComfortable"), checked: density === "comfortable" },
    { id: "density-relaxed", label: t("settings.densityRelaxed"), checked: density === "relaxed" },
    { id: "sep-lang", label: "", separator: true },
    { id: "head-lang", label: t("settings.language"), header: true },
    { id: "lang-zh-CN", label: "简体中文", checked: locale === "zh-CN" },
    { id: "lang-en-US", label: "English", checked: locale === "en-US" },
    { id: "sep-2", label: "", separator: true },
    { id: "compose", label: t("menu.compose"), shortcut: "N" },
    { id: "accounts", label: t("menu.accounts") },
    { id: "network-settings", label: t("settings.network.title") },
    { id: "help", label: t("menu.help"), shortcut: "?" },
    features.assistant && { id: "ai-assistant", label: t("ai.assistantMenu") },
    features.aiSettings && { id: "ai-settings", label: t("ai.menu") },
    { id: "ping", label: t("menu.ping") },
    features.updates && { id: "updates", label: t("updates.check") },
    { id: "about", label: t("menu.about") },
  ];
  return items.filter((item): item is MenuItem => item !== false);
}
