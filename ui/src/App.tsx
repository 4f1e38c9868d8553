// The window: title bar, then either onboarding or the three panes with the
// status bar, and the dialogs on top. The state behind it is the mailbox
// controller's.
import { memo, Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import styles from "./App.module.css";
import type { TextScope } from "./ai/text/textScope";
import { AboutDialog, type AboutInfo } from "./app/AboutDialog";
import { features } from "./features";
import { UpdateNotice } from "./updates/UpdateNotice";
import { updateController } from "./updates/updateController";
import { centerCall, centerErrorText } from "./center/client";
import { useMailCenter } from "./center/useMailCenter";
import { authMethodIs } from "./accounts/rules";
import type { AccountView } from "./accounts/types";
import { AccountEditDialog } from "./app/AccountEditDialog";
import { useComposeFlows } from "./compose/flows";
import { loadComposerModule } from "./compose/loadComposer";
import { moreMenuItems } from "./app/moreMenu";
import { Onboarding } from "./app/Onboarding";
import { lazyNamed } from "./app/lazyNamed";
import { queuePageTask } from "./app/pageTasks";
import { JournalNotice } from "./app/JournalNotice";
import { endStartup, logStartSteps } from "./app/startup";
import { StatusBar } from "./app/StatusBar";
import { TitleBar } from "./app/TitleBar";
import { MailReader } from "./app/MailReader";
import { MailSidebar } from "./app/MailSidebar";
import { useAccountActions } from "./app/useAccountActions";
import { useMailbox } from "./app/useMailbox";
import { appAbout, errorText, folderLabel, ping } from "./commands";
import { useLatestCallback } from "./components/useLatestCallback";
import { Modal } from "./components/Modal";
import { Skeleton } from "./components/Skeleton";
import { useToast } from "./components/Toast";
import { useLocale } from "./i18n/LocaleProvider";
import { MessageList } from "./mail/MessageList";
import type { Density, MessageEnvelope } from "./mail/types";
import type { UnsubscribeDraft } from "./reader/unsubscribe";
import { NetworkSettingsPanel } from "./settings/NetworkSettingsPanel";
import { SearchBox } from "./search/SearchBox";
import { SearchResults } from "./search/SearchResults";
import { SemanticIndexPanel } from "./search/SemanticIndexPanel";
import { useSemanticReady } from "./search/semanticIndex";
import { ShortcutHelp } from "./shortcuts/ShortcutHelp";
import { useListShortcuts } from "./shortcuts/useListShortcuts";
import { AccountList } from "./sidebar/AccountList";
import { applyTheme, readThemePreference, setThemePreference, watchSystemTheme, type ThemePreference } from "./theme/theme";

// What the inbox's first paint does not show loads when it is first shown:
// the AI settings and their provider catalogue, the reader (in MailReader),
// the composer, the assistant, the mail-center mailbox, the account wizard
// and the contact profile. The start then parses and keeps less script.
const AiSettingsPanel = lazyNamed(() => import("./ai/settings/AiSettingsPanel"), "AiSettingsPanel");
const AssistantPanel = lazyNamed(() => import("./assistant/AssistantPanel"), "AssistantPanel");
const CenterConnect = lazyNamed(() => import("./center/CenterConnect"), "CenterConnect");
const CenterMailbox = lazyNamed(() => import("./center/CenterMailbox"), "CenterMailbox");
const Composer = lazyNamed(loadComposerModule, "Composer");
const AccountWizard = lazyNamed(() => import("./accounts/AccountWizard"), "AccountWizard");
const ContactProfilePanel = lazyNamed(() => import("./ai/contacts/ContactProfilePanel"), "ContactProfilePanel");

// Tells when its children have been committed, past any loading module.
function OnMount({ onMount, children }: { onMount: () => void; children: ReactNode }) {
  useLayoutEffect(onMount, [onMount]);
  return children;
}

// The title and status bars and the dialogs kept closed draw again only
// when what they show changes.
const FrameTitleBar = memo(TitleBar);
const FrameStatusBar = memo(StatusBar);
const FrameAboutDialog = memo(AboutDialog);
const FrameUpdateNotice = memo(UpdateNotice);
const FrameShortcutHelp = memo(ShortcutHelp);
const FrameAccountEditDialog = memo(AccountEditDialog);

export const INBOX_PAINTED_MARK = "kiv:inbox-painted";
// The step before it: the inbox's rows are committed.
export const INBOX_ROWS_MARK = "kiv:inbox-rows";
// The start-up benchmark's step: React's first commit of the window.
export const FIRST_COMMIT_MARK = "kiv:first-commit";

export function App() {
  useLayoutEffect(() => {
    if (performance.getEntriesByName(FIRST_COMMIT_MARK).length === 0) performance.mark(FIRST_COMMIT_MARK);
  }, []);
  const { locale, setLocale, t } = useLocale();
  const toast = useToast();
  const mail = useMailbox();
  const center = useMailCenter();
  const semanticReady = useSemanticReady();
  const [theme, setTheme] = useState<ThemePreference>(() => readThemePreference());
  const [about, setAbout] = useState<AboutInfo | null>(null);
  const [helpOpen, setHelpOpen] = useState(false);
  // The contact profile's correspondent and extraction mailbox; "" hides it.
  const [profileFor, setProfileFor] = useState<{ addr: string; accountId: string }>({ addr: "", accountId: "" });
  const [addOpen, setAddOpen] = useState(false);
  const [centerMode, setCenterMode] = useState(false);
  const [networkOpen, setNetworkOpen] = useState(false);
  const [aiSettingsOpen, setAiSettingsOpen] = useState(false);
  const [assistantOpen, setAssistantOpen] = useState(false);
  const [manageOpen, setManageOpen] = useState(false);
  const [editAccountId, setEditAccountId] = useState<string | null>(null);
  // The assistant and the contact profile load on their first opening and
  // stay mounted after it, as they were from the start before.
  const [assistantMounted, setAssistantMounted] = useState(false);
  if (assistantOpen && !assistantMounted) setAssistantMounted(true);
  const [profileMounted, setProfileMounted] = useState(false);
  if (profileFor.addr && !profileMounted) setProfileMounted(true);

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

  const { folderMessages, selectedFolder, selectedMessage, search } = mail;
  const hasAccounts = mail.accounts.length > 0 || center.accounts.length > 0;
  const accountsLoading = mail.accountsLoading || center.loading;
  const showOnboarding = !accountsLoading && !hasAccounts;
  const centerSelection = center.selection;

  // A search made on the onboarding card could find nothing, there being no
  // mail yet: when the first account arrives its inbox shows, and the
  // search is left, box and results together.
  const onboardingShown = useRef(false);
  const { exitSearch } = mail;
  useEffect(() => {
    if (showOnboarding) onboardingShown.current = true;
    else if (hasAccounts && onboardingShown.current) {
      onboardingShown.current = false;
      exitSearch();
    }
  }, [showOnboarding, hasAccounts, exitSearch]);
  const centerAccount = centerSelection ? center.accounts.find((a) => a.id === centerSelection.accountId) : undefined;
  const centerFolder = centerSelection
    ? (center.folders.find((f) => f.id === `${centerSelection.accountId}:${centerSelection.view}`) ?? null)
    : null;

  // With no IMAP account, the first enabled mail-center mailbox's inbox.
  useEffect(() => {
    if (accountsLoading || mail.accounts.length > 0 || centerSelection) return;
    const first = center.accounts.find((a) => !a.disabled);
    if (first) center.select(first.id, "inbox");
  }, [accountsLoading, mail.accounts.length, centerSelection, center.accounts, center.select]);

  // The end-to-end benchmark reads this mark: the first frame with the default
  // inbox's rows has been painted. The frame asked for from the commit that
  // holds them draws them; a task queued from its animation callback runs
  // once that frame's layout and paint are done. (From a passive effect, the
  // frame asked for could be the one after the rows were painted, or the one
  // that paints them, depending on when React ran the effect.)
  const painted = useRef(false);
  const inboxShown =
    !painted.current &&
    !search &&
    selectedFolder !== null &&
    selectedFolder.id === mail.defaultInbox.current &&
    mail.listedMessages.length > 0;
  useLayoutEffect(() => {
    if (!inboxShown || painted.current) return;
    painted.current = true;
    performance.mark(INBOX_ROWS_MARK);
    requestAnimationFrame(() =>
      queuePageTask(() => {
        performance.mark(INBOX_PAINTED_MARK);
        logStartSteps();
        endStartup();
      }),
    );
  }, [inboxShown]);
  // Nothing to paint in the inbox (onboarding, an empty inbox): what waited for it goes now.
  // Rows committed end the start with their frame.
  useEffect(() => {
    if (!accountsLoading && !inboxShown && !painted.current) endStartup();
  }, [accountsLoading, inboxShown]);

  const flows = useComposeFlows(mail, () => setAddOpen(true));
  // Which composer opens, and whether an account must be added first, is
  // known only once both account lists have answered: until then a New
  // Message waits, and it is one request however often it is asked for.
  const listsAnswered = mail.accountsListed && !center.loading;
  const centerInboxComing = mail.accounts.length === 0 && centerSelection === null && center.accounts.some((a) => !a.disabled);
  const composeWaiting = useRef(false);
  const composeNew = () => {
    if (centerSelection) center.write();
    else if (!listsAnswered || centerInboxComing) composeWaiting.current = true;
    else void flows.open();
  };
  // The mailbox takes a compose request only once mounted, and its module
  // loads on its first showing.
  const [centerMailboxLoaded, setCenterMailboxLoaded] = useState(false);
  const onCenterMailboxMounted = useCallback(() => setCenterMailboxLoaded(true), []);
  useEffect(() => {
    if (!composeWaiting.current || !listsAnswered || centerInboxComing) return;
    if (centerSelection && !centerMailboxLoaded) return;
    composeWaiting.current = false;
    composeNew();
  }, [listsAnswered, centerInboxComing, centerSelection, centerMailboxLoaded]);
  const selectedId = selectedMessage?.id ?? null;

  // The composer's AI bar may read only mailboxes the AI features may read.
  const composeScope = (accountId: string, originMessageId: string): TextScope | undefined => {
    const allowed = new Set(mail.aiAccounts.map((a) => a.id));
    if (!allowed.has(accountId)) return undefined;
    if (originMessageId && mail.accounts.some((a) => !allowed.has(a.id) && originMessageId.startsWith(a.id))) return undefined;
    return originMessageId ? { kind: "composer", accountId, originMessageId } : { kind: "composer", accountId };
  };

  // The mail-center view has shortcuts of its own.
  useListShortcuts({
    enabled: centerSelection === null,
    ids: search ? search.results.hits.map((h) => h.envelope.id) : mail.listedMessages.map((m) => m.id),
    range: search ? undefined : mail.listRange,
    selectedId,
    select: mail.selectFromKeyboard,
    selectAt: (index) =>
      void folderMessages.messageAt(index).then((id) => {
        if (id) mail.selectFromKeyboard(id);
      }),
    star: () => selectedId && void mail.star(selectedId),
    remove: () => selectedId && void mail.remove(selectedId),
    reply: () => selectedMessage && flows.quick(selectedMessage, "r"),
    replyAll: () => selectedMessage && flows.quick(selectedMessage, "a"),
    forward: () => selectedMessage && flows.quick(selectedMessage, "f"),
    help: () => setHelpOpen(true),
    compose: composeNew,
  });

  // Ctrl+I (Command+I): the profile of the selected message's sender, read
  // with the selected folder's mailbox, else the first enabled one.
  const profileSource = useRef({ addr: "", accountId: "" });
  profileSource.current = {
    addr: selectedMessage?.fromAddr ?? "",
    accountId: selectedFolder?.accountId ?? mail.accounts.find((a) => !a.disabled)?.id ?? "",
  };
  useEffect(() => {
    if (!features.contactProfile) return;
    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.altKey || event.key.toLowerCase() !== "i") return;
      event.preventDefault();
      setProfileFor({ ...profileSource.current });
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  // The assistant works on the AI-capable mailboxes, then the usable mail-center ones.
  const usableCenter = center.accounts.filter((a) => !a.disabled && !a.blocked);
  const assistantAccounts = [
    ...mail.aiAccounts.map((a) => ({ id: a.id, email: a.email })),
    ...usableCenter.map((a) => ({ id: `center:${a.id}`, email: a.email })),
  ];
  const currentImapId = selectedMessage?.accountId ?? selectedFolder?.accountId ?? null;
  const currentImap = mail.accounts.find((a) => a.id === currentImapId);
  const assistantCurrent = centerAccount
    ? { id: `center:${centerAccount.id}`, email: centerAccount.email }
    : currentImap
      ? { id: currentImap.id, email: currentImap.email }
      : assistantAccounts.length === 1
        ? assistantAccounts[0]
        : null;

  // The assistant needs a mailbox; a Gmail app-password one must be allowed in the AI settings first.
  const openAssistant = () => {
    if (!mail.accounts.some((a) => !a.disabled) && usableCenter.length === 0) {
      toast.show({ message: t("account.manage.needAccount") });
      setAddOpen(true);
      return;
    }
    if (
      !centerSelection &&
      currentImap !== undefined &&
      authMethodIs(currentImap, "gmailAppPassword") &&
      !mail.aiAccounts.some((a) => a.id === currentImap.id)
    ) {
      setAiSettingsOpen(true);
      return;
    }
    setAssistantOpen(true);
  };

  const showAbout = async () => {
    const reply = await appAbout();
    if (reply.ok) setAbout((reply.data ?? {}) as AboutInfo);
  };

  const onMenu = async (id: string) => {
    if (id.startsWith("theme-")) {
      const next = id.slice("theme-".length) as ThemePreference;
      setThemePreference(next);
      setTheme(next);
    } else if (id.startsWith("density-")) {
      mail.setDensity(id.slice("density-".length) as Density);
    } else if (id === "lang-zh-CN" || id === "lang-en-US") {
      setLocale(id === "lang-en-US" ? "en-US" : "zh-CN");
    } else if (id === "compose") composeNew();
    else if (id === "accounts") setManageOpen(true);
    else if (id === "network-settings") setNetworkOpen(true);
    else if (id === "ai-settings") setAiSettingsOpen(true);
    else if (id === "ai-assistant") openAssistant();
    else if (id === "help") setHelpOpen(true);
    else if (id === "ping") {
      const reply = await ping();
      toast.show({
        message: reply.ok
          ? t("settings.diagOk", { data: String(reply.data) })
          : t("settings.diagFail", { msg: errorText(reply.error) }),
      });
    } else if (id === "updates") {
      await showAbout();
      void updateController.refresh();
    } else if (id === "about") await showAbout();
  };

  const closeAdd = () => {
    setAddOpen(false);
    setCenterMode(false);
  };
  const accountActions = useAccountActions(mail, closeAdd);

  const refreshCenter = () => center.refresh().catch(() => center.accountsRef.current);
  const centerAdded = async () => {
    const known = new Set(center.accountsRef.current.map((a) => a.id));
    const list = await refreshCenter();
    const pick = list.find((a) => !known.has(a.id)) ?? list.find((a) => !a.disabled);
    if (pick) {
      mail.setSearchText("");
      center.select(pick.id, "inbox");
    }
    closeAdd();
  };
  const isCenterId = (id: string) => center.accountsRef.current.some((a) => a.id === id);
  const centerToggle = async (id: string) => {
    const account = center.accountsRef.current.find((a) => a.id === id)!;
    try {
      await centerCall("center_account_update", {
        accountId: id,
        displayName: account.displayName,
        disabled: !account.disabled,
      });
      await refreshCenter();
    } catch {
      toast.show({ message: t("account.manage.updateFailed") });
    }
  };
  const centerDelete = async (id: string) => {
    try {
      await centerCall("center_remove", { accountId: id });
      await refreshCenter();
    } catch (err) {
      toast.show({ message: t("account.manage.deleteFailed", { msg: centerErrorText(err) }) });
    }
  };
  const listedAccounts: AccountView[] = [
    ...mail.accounts,
    ...center.accounts.map((a) => ({
      id: a.id,
      email: a.email,
      displayName: a.displayName,
      blocked: a.blocked === true,
      disabled: a.disabled === true,
      colorIndex: 0,
      authMethod: "oauth2",
    })),
  ];
  const editAccount = listedAccounts.find((a) => a.id === editAccountId) ?? null;
  const editCenter = editAccount !== null && isCenterId(editAccount.id) ? editAccount : null;
  const saveCenterName = useLatestCallback(async (displayName: string) => {
    await centerCall("center_account_update", {
      accountId: editCenter!.id,
      displayName,
      disabled: editCenter!.disabled === true,
    });
    await refreshCenter();
  });

  const unreadCount = selectedFolder
    ? selectedFolder.unreadCount
    : mail.messages.filter((m) => !m.flags.seen).length;
  const loaded = mail.shownCount;
  let countsText = t("mail.unreadTotal", {
    n: unreadCount,
    total: selectedFolder && selectedFolder.totalCount >= loaded ? selectedFolder.totalCount : loaded,
  });
  if (selectedFolder && selectedFolder.totalCount > loaded) countsText += ` · ${t("mail.loadedCount", { n: loaded })}`;

  const listTitle =
    mail.selectedFolderId === "starred"
      ? t("mail.starred")
      : selectedFolder
        ? folderLabel(selectedFolder.specialUse, selectedFolder.name, t)
        : t("mail.folder");
  const listCount = mail.syncProgress
    ? t("actions.syncProgress", mail.syncProgress)
    : unreadCount > 0
      ? t("mail.unread", { n: unreadCount })
      : "";

  const returnFolder = search?.returnFolderId ? mail.folders.find((f) => f.id === search.returnFolderId) : undefined;

  const listContent = accountsLoading ? (
    <div className={styles.skeletonPad}>
      <Skeleton lines={6} height={72} />
    </div>
  ) : search ? (
    <SearchResults
      results={search.results}
      density={mail.density}
      selectedId={selectedId}
      onSelect={(id) => void mail.openMessage(id)}
      onExit={mail.exitSearch}
      returnFolderName={returnFolder ? folderLabel(returnFolder.specialUse, returnFolder.name, t) : undefined}
      loading={mail.searching}
    />
  ) : (
    <MessageList
      key={mail.selectedFolderId ?? ""}
      folder={selectedFolder}
      messages={mail.messages}
      onMessagesChange={mail.updateMessages}
      onAccountChanged={(accountId) => mail.loadFolders(accountId, false)}
      onReload={() => (selectedFolder ? folderMessages.reloadFolder(selectedFolder.id) : Promise.resolve(false))}
      filter={folderMessages.filter}
      filterLoading={folderMessages.filterLoading}
      onToggleUnread={selectedFolder ? () => void folderMessages.toggleUnread(selectedFolder.id) : undefined}
      onSync={() => void mail.syncAll()}
      operations={selectedFolder?.specialUse === "trash" ? { restore: mail.restore } : undefined}
      selectedId={selectedId}
      density={mail.density}
      onSelect={(id) => void mail.openMessage(id)}
      focusTarget={mail.rowFocus}
      range={mail.listRange}
      onRangeChange={folderMessages.requestRange}
      collectIds={folderMessages.collectIds}
    />
  );

  // What stays the same while only the list's rows change (a page of its
  // window arrived), so the frame around the list is not drawn again.
  const searchText = mail.searchText;
  const setSearchText = mail.setSearchText;
  const searchReady = semanticReady && centerSelection === null;
  const runSearch = useLatestCallback((text: string) =>
    centerSelection ? center.search(text) : void mail.runSearch(text, false),
  );
  const runSemanticSearch = useLatestCallback((text: string) => void mail.runSearch(text, true));
  const searchBox = useMemo(
    () => (
      <SearchBox
        semanticReady={searchReady}
        value={searchText}
        onValueChange={setSearchText}
        onSearch={runSearch}
        onSemanticSearch={runSemanticSearch}
      />
    ),
    [searchReady, searchText, setSearchText, runSearch, runSemanticSearch],
  );
  const menuItems = useMemo(() => moreMenuItems(t, theme, mail.density, locale), [t, theme, mail.density, locale]);
  const menu = useLatestCallback((id: string) => void onMenu(id));
  const compose = useLatestCallback(composeNew);
  const openHelp = useLatestCallback(() => setHelpOpen(true));
  const assistant = useLatestCallback(openAssistant);
  const selectFolder = useLatestCallback((folderId: string) => {
    center.clear();
    void folderMessages.selectFolder(folderId);
  });
  const jumpToUnread = useLatestCallback((folderId: string) => {
    center.clear();
    void folderMessages.jumpToUnread(folderId);
  });
  const selectCenterView = useLatestCallback((accountId: string, view: string) => {
    mail.setSearchText("");
    center.select(accountId, view);
  });
  const openAdd = useLatestCallback(() => setAddOpen(true));
  const syncNow = useLatestCallback(() => (centerSelection ? center.sync() : void mail.syncAll()));
  const openAiSettings = useLatestCallback(() => setAiSettingsOpen(true));
  const closeAbout = useCallback(() => setAbout(null), []);
  const closeHelp = useCallback(() => setHelpOpen(false), []);
  const closeAccountEdit = useCallback(() => setEditAccountId(null), []);
  const allowRemote = useLatestCallback(() => void mail.allowRemote());
  const saveAttachment = useLatestCallback(
    (messageId: string, filename: string, id?: string) => void mail.saveAttachment(messageId, filename, id),
  );
  const reply = useLatestCallback((message: MessageEnvelope, all: boolean) => void flows.reply(message, all));
  const forward = useLatestCallback((message: MessageEnvelope) => void flows.forward(message));
  const star = useLatestCallback((messageId: string) => void mail.star(messageId));
  const remove = useLatestCallback((messageId: string) => void mail.remove(messageId));
  const openLink = useLatestCallback((url: string) => void mail.openLink(url));
  const composeUnsubscribe = useLatestCallback(
    (message: MessageEnvelope, draft: UnsubscribeDraft) =>
      void flows.open({ ...draft, accountId: message.accountId, originMessageId: message.id }),
  );

  return (
    <div className={styles.shell} data-testid="app-shell">
      <FrameTitleBar
        search={searchBox}
        menuItems={menuItems}
        onMenu={menu}
        onCompose={compose}
        onHelp={openHelp}
        assistantOpen={assistantOpen}
        onAssistant={assistant}
      />
      <JournalNotice />
      {showOnboarding ? (
        <Onboarding onAdd={openAdd} />
      ) : (
        <>
          <main className={styles.body}>
            <MailSidebar
              accounts={mail.accounts}
              folders={mail.folders}
              syncStates={mail.syncStates}
              selectedFolderId={centerSelection ? null : mail.selectedFolderId}
              centerAccounts={center.accounts}
              centerFolders={center.folders}
              centerSelection={centerSelection}
              onSelectFolder={selectFolder}
              onJumpUnread={jumpToUnread}
              onSelectCenter={selectCenterView}
              onAdd={openAdd}
            />
            {centerSelection && centerAccount ? (
              <Suspense fallback={null}>
                <OnMount onMount={onCenterMailboxMounted}>
                  <CenterMailbox
                    key={`${centerAccount.id}\n${centerAccount.connectionId}\n${centerSelection.view}`}
                    account={centerAccount}
                    view={centerSelection.view}
                    composeSignal={center.composeSignal}
                    refreshSignal={center.refreshSignal}
                    query={center.query}
                    onDenied={() => void refreshCenter()}
                    onConnect={() => {
                      setCenterMode(true);
                      setAddOpen(true);
                    }}
                    density={mail.density}
                    onHelp={() => setHelpOpen(true)}
                    onOpenAiSettings={() => setAiSettingsOpen(true)}
                    onChanged={() => void refreshCenter()}
                    onFolderTotal={center.updateTotal}
                    folder={centerFolder}
                  />
                </OnMount>
              </Suspense>
            ) : (
              <>
                <section className={styles.listPane}>
                  <div className={styles.listHeader}>
                    <span className={styles.listTitle}>{listTitle}</span>
                    <span className={styles.listCount}>{listCount}</span>
                  </div>
                  <div className={styles.listScroll}>{listContent}</div>
                </section>
                <section className={styles.readerPane}>
                  <MailReader
                    message={selectedMessage}
                    body={mail.body}
                    bodyLoading={mail.bodyLoading}
                    aiMailboxAllowed={
                      selectedMessage !== null && mail.aiAccounts.some((a) => a.id === selectedMessage.accountId)
                    }
                    onOpenAiSettings={openAiSettings}
                    onAllowRemote={allowRemote}
                    onSaveAttachment={saveAttachment}
                    onReply={reply}
                    onForward={forward}
                    onStar={star}
                    onDelete={remove}
                    onOpenLink={openLink}
                    onComposeUnsubscribe={composeUnsubscribe}
                  />
                </section>
              </>
            )}
            {features.assistant && assistantMounted && (
              <Suspense fallback={null}>
                <AssistantPanel
                  open={assistantOpen}
                  onClose={() => setAssistantOpen(false)}
                  onOpenSettings={() => setAiSettingsOpen(true)}
                  accounts={assistantAccounts}
                  accountId={assistantCurrent?.id ?? null}
                  accountEmail={assistantCurrent?.email ?? null}
                />
              </Suspense>
            )}
          </main>
          <FrameStatusBar
            syncing={mail.syncing}
            archivePending={mail.archivePending}
            countsText={
              centerSelection
                ? centerFolder && centerFolder.unreadCount >= 0 && centerFolder.totalCount >= 0
                  ? t("mail.unreadTotal", { n: centerFolder.unreadCount, total: centerFolder.totalCount })
                  : (centerAccount?.email ?? "")
                : countsText
            }
            onSync={syncNow}
          />
        </>
      )}
      <Modal open={addOpen} wide title={t("account.add.title")} onClose={closeAdd}>
        <Suspense fallback={null}>
          {centerMode ? (
            <CenterConnect onAdded={() => void centerAdded()} />
          ) : (
            <AccountWizard
              testConnection={accountActions.test}
              onSubmit={accountActions.add}
              centerLogin={() => setCenterMode(true)}
            />
          )}
        </Suspense>
      </Modal>
      <Modal open={networkOpen} title={t("settings.network.title")} onClose={() => setNetworkOpen(false)}>
        <NetworkSettingsPanel />
      </Modal>
      <FrameAboutDialog about={about} onClose={closeAbout} />
      {features.updates && <FrameUpdateNotice suppressed={about !== null} />}
      <FrameShortcutHelp open={helpOpen} onClose={closeHelp} />
      {profileMounted && (
        <Suspense fallback={null}>
          <ContactProfilePanel
            enabled={features.contactProfile}
            addr={profileFor.addr}
            accountId={profileFor.accountId}
            onClose={() => setProfileFor({ addr: "", accountId: "" })}
          />
        </Suspense>
      )}
      <Modal open={aiSettingsOpen} wide stickyHeader title={t("ai.title")} onClose={() => setAiSettingsOpen(false)}>
        <Suspense fallback={<Skeleton lines={6} height={24} />}>
          <AiSettingsPanel />
        </Suspense>
        <SemanticIndexPanel />
      </Modal>
      {/* The dialog waits with its composer: it never stands empty while the code loads. */}
      <Suspense fallback={null}>
        <Modal open={flows.compose !== null} wide title={t("composer.title")} onClose={() => void flows.requestClose()}>
          {flows.compose && (
            <Composer
              key={flows.compose.draftId}
              ref={flows.attachComposer}
              accounts={mail.accounts.filter((a) => !a.disabled).map((a) => ({ id: a.id, email: a.email }))}
              accountId={flows.compose.accountId}
              aiScope={composeScope(flows.compose.accountId, flows.compose.originMessageId ?? "")}
              onAccountChange={flows.changeAccount}
              initialTo={flows.compose.to}
              initialCc={flows.compose.cc}
              initialBcc={flows.compose.bcc}
              initialSubject={flows.compose.subject}
              initialBody={flows.compose.body}
              initialHtml={flows.compose.html}
              initialAttachments={flows.compose.attachments}
              onSend={flows.send}
              onSaveDraft={flows.saveDraft}
              onAddAttachments={flows.addAttachments}
              onRemoveAttachment={flows.removeAttachment}
            />
          )}
        </Modal>
      </Suspense>
      <FrameAccountEditDialog
        account={editAccount}
        onClose={closeAccountEdit}
        onSaved={mail.loadAccounts}
        saveCenter={editCenter ? saveCenterName : undefined}
      />
      <Modal open={manageOpen} wide title={t("account.manage.title")} onClose={() => setManageOpen(false)}>
        <AccountList
          accounts={listedAccounts}
          onEdit={(accountId) => {
            setManageOpen(false);
            setEditAccountId(accountId);
          }}
          onToggle={(accountId) =>
            void (isCenterId(accountId) ? centerToggle(accountId) : accountActions.toggle(accountId))
          }
          onDelete={(accountId) =>
            void (isCenterId(accountId) ? centerDelete(accountId) : accountActions.remove(accountId))
          }
          onReauthenticate={accountActions.reauthenticate}
          onReconnect={(accountId) => {
            if (!isCenterId(accountId)) return void accountActions.reconnect(accountId);
            setManageOpen(false);
            setCenterMode(true);
            setAddOpen(true);
          }}
        />
      </Modal>
    </div>
  );
}
