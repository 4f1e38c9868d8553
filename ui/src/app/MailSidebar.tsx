// The sidebar: each mailbox with its folders, then the add-account button.
// It draws again only when its accounts, folders or selection change, not
// for each page of the list's window that arrives while the list scrolls.
import { memo } from "react";
import styles from "../App.module.css";
import type { AccountView } from "../accounts/types";
// Drawn at 32 px: a small image decodes to a small bitmap (the 512 px logo is a 1 MiB one).
import logoUrl from "../assets/kiv-mail-mark.png";
import { isMac } from "../bridge";
import type { CenterAccount } from "../center/client";
import type { CenterSelection } from "../center/useMailCenter";
import { Button } from "../components/Button";
import { Plus } from "../components/icons";
import { useT } from "../i18n/LocaleProvider";
import type { FolderInfo } from "../mail/types";
import { SidebarAccountGroup, type EmptySyncState } from "../sidebar/SidebarAccountGroup";

export interface MailSidebarProps {
  accounts: readonly AccountView[];
  folders: readonly FolderInfo[];
  syncStates: Record<string, string>;
  /** The IMAP folder shown; null while a mail-center view is. */
  selectedFolderId: string | null;
  centerAccounts: readonly CenterAccount[];
  centerFolders: readonly FolderInfo[];
  centerSelection: CenterSelection | null;
  onSelectFolder: (folderId: string) => void;
  onJumpUnread: (folderId: string) => void;
  onSelectCenter: (accountId: string, view: string) => void;
  onAdd: () => void;
}

export const MailSidebar = memo(function MailSidebar({
  accounts,
  folders,
  syncStates,
  selectedFolderId,
  centerAccounts,
  centerFolders,
  centerSelection,
  onSelectFolder,
  onJumpUnread,
  onSelectCenter,
  onAdd,
}: MailSidebarProps) {
  const t = useT();
  return (
    <aside className={styles.sidebar}>
      {isMac() && (
        <div className={styles.sidebarBrand}>
          <img className={styles.sidebarBrandMark} src={logoUrl} alt="" />
          <span className={styles.sidebarBrandName}>KIV Mail</span>
        </div>
      )}
      <div className={styles.sidebarScroll}>
        {accounts.map((account) => (
          <SidebarAccountGroup
            key={account.id}
            provider="imap"
            account={account}
            folders={folders.filter((f) => f.accountId === account.id)}
            emptySyncState={(syncStates[account.id] ?? "syncing") as EmptySyncState}
            selectedId={selectedFolderId}
            onSelect={onSelectFolder}
            onJumpUnread={onJumpUnread}
          />
        ))}
        {centerAccounts.map((account) => (
          <SidebarAccountGroup
            key={account.id}
            provider="kiv"
            account={{ ...account, disabled: account.disabled === true }}
            folders={centerFolders.filter((f) => f.accountId === account.id)}
            selectedId={centerSelection?.accountId === account.id ? `${account.id}:${centerSelection.view}` : null}
            onSelect={(folderId) => onSelectCenter(account.id, folderId.slice(account.id.length + 1))}
          />
        ))}
      </div>
      <div className={styles.sidebarFooter}>
        <Button size="sm" className={styles.addAccountBtn} onClick={onAdd}>
          <Plus size={16} /> {t("account.add.sidebarBtn")}
        </Button>
      </div>
    </aside>
  );
});
