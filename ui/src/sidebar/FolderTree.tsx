import type { ReactNode } from "react";
import { folderLabel } from "../commands";
import { cx } from "../components/cx";
import { FilePen, Folder, Inbox, Send, Trash2 } from "../components/icons";
import { UnreadBadge } from "../components/UnreadBadge";
import { useLocale } from "../i18n/LocaleProvider";
import type { TFunction } from "../i18n/types";
import styles from "./FolderTree.module.css";
import { sortFolders, type FolderEntry } from "./folderOrder";

export interface FolderTreeProps {
  folders: readonly FolderEntry[];
  selectedId?: string | null;
  onSelect: (folderId: string) => void;
  onJumpUnread?: (folderId: string) => void;
}

function folderIcon(specialUse: string | null | undefined): ReactNode {
  switch (specialUse) {
    case "inbox":
      return <Inbox size={16} aria-hidden="true" />;
    case "sent":
      return <Send size={16} aria-hidden="true" />;
    case "drafts":
      return <FilePen size={16} aria-hidden="true" />;
    case "trash":
      return <Trash2 size={16} aria-hidden="true" />;
    default:
      return <Folder size={16} aria-hidden="true" />;
  }
}

export function folderAccessibleName(folder: FolderEntry, t: TFunction): string {
  const label = folderLabel(folder.specialUse, folder.name, t);
  if (!(folder.totalCount >= 0)) return label;
  return t("mail.folderCounts", { folder: label, unread: folder.unreadCount, total: folder.totalCount });
}

export function FolderTree({ folders, selectedId, onSelect, onJumpUnread }: FolderTreeProps) {
  const { locale, t } = useLocale();
  return (
    <nav className={styles.tree} role="tree" aria-label={t("mail.folder")}>
      {sortFolders(folders, locale).map((folder) => {
        const name = folderAccessibleName(folder, t);
        const active = folder.id === selectedId;
        return (
          <button
            key={folder.id}
            type="button"
            role="treeitem"
            aria-selected={active}
            aria-label={name}
            title={onJumpUnread ? `${name}\n${t("mail.jumpUnreadHint")}` : name}
            className={cx(styles.item, active && styles.itemActive)}
            onClick={(event) => {
              // With jump-to-unread on offer, only the first click of a double-click selects.
              if (!onJumpUnread || event.detail < 2) onSelect(folder.id);
            }}
            onDoubleClick={onJumpUnread ? () => onJumpUnread(folder.id) : undefined}
          >
            {folderIcon(folder.specialUse)}
            <span className={styles.name}>{folderLabel(folder.specialUse, folder.name, t)}</span>
            <UnreadBadge count={folder.unreadCount} />
          </button>
        );
      })}
    </nav>
  );
}
