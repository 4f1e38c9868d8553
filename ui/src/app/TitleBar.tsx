import type { ReactNode } from "react";
import styles from "../App.module.css";
// Drawn at 32 px: a small image decodes to a small bitmap (the 512 px logo is a 1 MiB one).
import logoUrl from "../assets/kiv-mail-mark.png";
import { isMac } from "../bridge";
import { Button } from "../components/Button";
import { CircleHelp, Ellipsis, PenLine, Sparkles } from "../components/icons";
import { MenuButton, type MenuItem } from "../components/MenuButton";
import { useT } from "../i18n/LocaleProvider";
import { AccountMenu } from "../ai/account/AccountMenu";
import { features } from "../features";
import { dragRegion } from "../windowOps";
import { WindowControls } from "../WindowControls";

export interface TitleBarProps {
  search: ReactNode;
  menuItems: MenuItem[];
  onMenu: (id: string) => void;
  onCompose: () => void;
  onHelp: () => void;
  /** The assistant button: pressed while the panel is open; pressing runs the frame's guard. */
  assistantOpen?: boolean;
  onAssistant?: () => void;
}

export function TitleBar({ search, menuItems, onMenu, onCompose, onHelp, assistantOpen = false, onAssistant }: TitleBarProps) {
  const t = useT();
  return (
    <header className={styles.titlebar} {...dragRegion}>
      {!isMac() && (
        <div className={styles.brand} {...dragRegion}>
          <img className={styles.brandMark} src={logoUrl} alt="" />
          <span className={styles.title}>KIV Mail</span>
        </div>
      )}
      <div className={styles.searchSlot} {...dragRegion}>
        <div className={styles.searchInner}>{search}</div>
      </div>
      <div className={styles.tools} {...dragRegion}>
        <Button size="sm" iconOnly aria-label={t("window.writeMail")} title={t("window.writeMailShortcut")} onClick={onCompose}>
          <PenLine size={18} />
        </Button>
        <Button
          size="sm"
          iconOnly
          aria-label={t("settings.shortcutsHelp")}
          title={`${t("settings.shortcutsHelp")} (?)`}
          onClick={onHelp}
        >
          <CircleHelp size={18} />
        </Button>
        {features.assistant && (
          <Button
            size="sm"
            iconOnly
            aria-label={t("ai.assistantMenu")}
            title={t("ai.assistantMenu")}
            aria-pressed={assistantOpen}
            aria-controls="mail-assistant"
            data-testid="assistant-button"
            onClick={onAssistant}
          >
            <Sparkles size={18} />
          </Button>
        )}
        <MenuButton trigger={<Ellipsis size={18} />} triggerLabel={t("common.more")} items={menuItems} onSelect={onMenu} />
        {features.accountMenu && <AccountMenu />}
        <WindowControls />
      </div>
    </header>
  );
}
