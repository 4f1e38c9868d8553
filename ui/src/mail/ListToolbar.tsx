// The list's toolbar: select all, clear, the unread filter, restore and
// mark the folder read. Memoised: a page of a windowed list that arrives
// changes none of its props, so it does not draw again with the rows.
import { memo } from "react";
import { Button } from "../components/Button";
import { cx } from "../components/cx";
import { MailOpen } from "../components/icons";
import { useT } from "../i18n/LocaleProvider";
import styles from "./MessageList.module.css";
import type { FolderInfo, ListFilter } from "./types";

export interface ListToolbarProps {
  folder: FolderInfo | null;
  filter: ListFilter;
  shownCount: number;
  selectedCount: number;
  allSelected: boolean;
  someSelected: boolean;
  busy: boolean;
  onToggleAll: () => void;
  onClearSelection: () => void;
  onToggleUnread?: () => void;
  onRestore?: () => void;
  onMarkFolderRead?: () => void;
}

export const ListToolbar = memo(function ListToolbar({
  folder,
  filter,
  shownCount,
  selectedCount,
  allSelected,
  someSelected,
  busy,
  onToggleAll,
  onClearSelection,
  onToggleUnread,
  onRestore,
  onMarkFolderRead,
}: ListToolbarProps) {
  const t = useT();
  return (
    <div className={styles.toolbar} role="toolbar" aria-label={t("mail.listActions")}>
      <label className={styles.selectAll} title={t("mail.selectLoaded", { n: shownCount })}>
        <input
          type="checkbox"
          checked={allSelected}
          ref={(el) => {
            if (el) el.indeterminate = someSelected;
          }}
          disabled={busy || shownCount === 0}
          onChange={onToggleAll}
        />
        {t("mail.selectAllListed")}
      </label>
      {selectedCount > 0 && (
        <Button size="sm" disabled={busy} onClick={onClearSelection}>
          {t("mail.clearSelection")}
        </Button>
      )}
      {onToggleUnread && (
        <Button
          size="sm"
          className={cx(filter === "unread" && styles.filterActive)}
          aria-pressed={filter === "unread"}
          title={t("mail.unreadOnlyHint")}
          disabled={busy || !folder}
          onClick={onToggleUnread}
        >
          {t("mail.unreadOnly")}
        </Button>
      )}
      {onRestore && selectedCount > 0 && (
        <Button size="sm" disabled={busy} onClick={onRestore}>
          {t("center.restore")}
        </Button>
      )}
      {onMarkFolderRead && (
        <Button
          size="sm"
          title={t("mail.markFolderReadHint")}
          disabled={busy || !folder || !(folder.unreadCount > 0)}
          onClick={onMarkFolderRead}
        >
          <MailOpen size={14} />
          {t("mail.markFolderRead")}
        </Button>
      )}
    </div>
  );
});
