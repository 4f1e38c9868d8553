import { isMac } from "../bridge";
import { Modal } from "../components/Modal";
import { features } from "../features";
import { useT } from "../i18n/LocaleProvider";
import styles from "./ShortcutHelp.module.css";

export interface ShortcutRow {
  keys: string;
  descKey: string;
  mod: boolean;
}

export const shortcutTable: readonly ShortcutRow[] = [
  { keys: "j / ↓", descKey: "settings.quickNavHint", mod: false },
  { keys: "k / ↑", descKey: "settings.quickNavHint", mod: false },
  { keys: "Enter", descKey: "settings.quickNavOpen", mod: false },
  { keys: "s / e", descKey: "actions.star", mod: false },
  { keys: "r", descKey: "actions.reply", mod: false },
  { keys: "a", descKey: "actions.replyAll", mod: false },
  { keys: "f", descKey: "actions.forward", mod: false },
  { keys: "x", descKey: "reader.movedToTrash", mod: false },
  { keys: "⌘K", descKey: "common.search", mod: true },
  { keys: "⌘F", descKey: "search.semantic", mod: true },
  { keys: "⌘I", descKey: "ai.openProfile", mod: true },
  { keys: "?", descKey: "settings.shortcutsHelp", mod: false },
  { keys: "Esc", descKey: "settings.closePanel", mod: false },
];

/** The keys as this machine names them: the Command sign only on a Mac, Ctrl elsewhere. */
export function shownKeys(row: ShortcutRow, mac: boolean = isMac()): string {
  return row.mod && !mac ? row.keys.replace("⌘", "Ctrl+") : row.keys;
}

// The contact profile row is shown once the profile is in this build.
const shownRows = shortcutTable.filter((row) => features.contactProfile || row.descKey !== "ai.openProfile");

export function ShortcutHelp({ open, onClose }: { open: boolean; onClose: () => void }) {
  const t = useT();
  return (
    <Modal open={open} title={t("settings.shortcuts")} onClose={onClose}>
      <table className={styles.table}>
        <tbody>
          {shownRows.map((row) => (
            <tr key={row.keys}>
              <td className={styles.keys}>{shownKeys(row)}</td>
              <td>{t(row.descKey)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </Modal>
  );
}
