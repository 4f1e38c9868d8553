import type { AccountView } from "../accounts/types";
import { Avatar } from "../components/Avatar";
import { useT } from "../i18n/LocaleProvider";
import type { FolderEntry } from "./folderOrder";
import { FolderTree } from "./FolderTree";
import styles from "./SidebarAccountGroup.module.css";

export type EmptySyncState = "idle" | "syncing" | "error" | "offline";

const EMPTY_NOTE: Record<EmptySyncState, string> = {
  idle: "mail.noFolders",
  syncing: "mail.firstSyncInProgress",
  error: "mail.firstSyncError",
  offline: "mail.firstSyncError",
};

export interface SidebarAccountGroupProps {
  account: Pick<AccountView, "id" | "displayName" | "email" | "disabled">;
  emptySyncState?: EmptySyncState;
  folders: readonly FolderEntry[];
  selectedId?: string | null;
  onSelect: (folderId: string) => void;
  onJumpUnread?: (folderId: string) => void;
  provider?: "imap" | "kiv";
}

export function SidebarAccountGroup({
  account,
  emptySyncState = "idle",
  folders,
  selectedId,
  onSelect,
  onJumpUnread,
  provider,
}: SidebarAccountGroupProps) {
  const t = useT();
  const title = account.displayName || account.email;
  return (
    <div
      className={styles.group}
      role="group"
      aria-label={`${account.displayName} ${account.email}`}
      data-provider={provider}
    >
      <div className={styles.head}>
        <Avatar name={title} size="sm" />
        <div className={styles.meta}>
          <div className={styles.name}>{title}</div>
          <div className={styles.email}>{account.email}</div>
        </div>
      </div>
      {account.disabled ? (
        <div className={styles.notice}>{t("common.disabled")}</div>
      ) : folders.length > 0 ? (
        <FolderTree folders={folders} selectedId={selectedId} onSelect={onSelect} onJumpUnread={onJumpUnread} />
      ) : (
        <div className={styles.notice} role="status">
          {t(EMPTY_NOTE[emptySyncState] ?? EMPTY_NOTE.idle)}
        </div>
      )}
    </div>
  );
}
