// The state of the IMAP side of the window and the actions that the title
// bar, sidebar, panes and menu start. Request counters guard every answer
// that a newer request can overtake: folders per account, the body, the
// sent-archive count. The actions read the current accounts, messages and
// search results through refs, so their callbacks stay stable.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { isAiMailboxEligible } from "../accounts/rules";
import type { AccountView } from "../accounts/types";
import { errorText, invokeCommand, mailAttachmentSave, openExternal, syncAccount } from "../commands";
import { useToast } from "../components/Toast";
import { useT } from "../i18n/LocaleProvider";
import { folderList, mailGetBody, mailMark, mailMove, sentArchiveStatus } from "../mail/api";
import type { MessagesUpdate } from "../mail/MessageList";
import { filterMessages, type Density, type FocusTarget, type FolderInfo, type MailBody, type MessageEnvelope } from "../mail/types";
import { shownRange } from "../mail/messageWindow";
import { useFolderMessages } from "../mail/useFolderMessages";
import { searchUnified, SEARCH_LIMIT, type UnifiedResult } from "../search/searchQuery";
import { accountForPayload, accountIdOfMessage } from "./accountOf";
import { firstMailbox, otherEnabled, pickInbox, type FirstMailbox } from "./firstInbox";
import { afterStartup } from "./startup";
import { useMailEvents, type SyncProgressPayload, type SyncStatePayload } from "./useMailEvents";

export const SYNC_FAILURE_TOAST_MS = 6000;
// The start-up benchmark's step: the first account list has answered.
export const ACCOUNTS_LISTED_MARK = "kiv:accounts-listed";
const markAccountsListed = () => {
  if (performance.getEntriesByName(ACCOUNTS_LISTED_MARK).length === 0) performance.mark(ACCOUNTS_LISTED_MARK);
};

export interface SearchState {
  results: UnifiedResult;
  returnFolderId: string | null;
}

interface GmailConsent {
  accounts?: { accountId: string; active: boolean }[];
}

function withFlag(messages: MessageEnvelope[], id: string, flag: "seen" | "flagged", value: boolean) {
  return messages.map((m) => (m.id === id ? { ...m, flags: { ...m.flags, [flag]: value } } : m));
}

export function useMailbox() {
  const t = useT();
  const toast = useToast();

  // The document's inbox, drawn by the first render; the mount's load then
  // reads only the other accounts' folders.
  const [start] = useState(firstMailbox);
  // Until every enabled account's folders are in, the accounts are loading.
  const [loadingAtStart] = useState(() => !start || otherEnabled(start).length > 0);
  const [accounts, setAccountsState] = useState<AccountView[]>(start?.accounts ?? []);
  const accountsRef = useRef<AccountView[]>(accounts);
  const [folders, setFolders] = useState<FolderInfo[]>(start?.folders ?? []);
  const folderCounters = useRef(new Map<string, number>());
  const [messages, setMessagesState] = useState<MessageEnvelope[]>(start?.messages ?? []);
  const messagesRef = useRef<MessageEnvelope[]>(messages);
  const [selectedFolderId, setSelectedFolderIdState] = useState<string | null>(start?.inboxId ?? null);
  const selectedFolderRef = useRef<string | null>(selectedFolderId);
  const [selectedMessage, setSelectedMessage] = useState<MessageEnvelope | null>(null);
  const [body, setBody] = useState<MailBody | null>(null);
  const [bodyLoading, setBodyLoading] = useState(false);
  const bodyCounter = useRef(0);
  const [accountsLoading, setAccountsLoading] = useState(loadingAtStart);
  // The account list has answered once: until then "no account" is not known.
  const [accountsListed, setAccountsListed] = useState(start !== null);
  // The mount's load sets it at once; set here, that is not a second render.
  const [syncing, setSyncing] = useState(loadingAtStart);
  const [syncProgress, setSyncProgress] = useState<{ fetched: number; total: number } | null>(null);
  const [syncStates, setSyncStates] = useState<Record<string, string>>({});
  const latestSync = useRef(new Map<string, SyncStatePayload>());
  const [archivePending, setArchivePending] = useState(0);
  const archiveCounter = useRef(0);
  const [search, setSearchState] = useState<SearchState | null>(null);
  const searchRef = useRef<SearchState | null>(null);
  const [searching, setSearching] = useState(false);
  // Leaving the results, or a newer query, makes a running search's answer void.
  const searchCounter = useRef(0);
  const [searchText, setSearchText] = useState("");
  const [density, setDensity] = useState<Density>("comfortable");
  const [rowFocus, setRowFocus] = useState<FocusTarget | null>(null);
  const keyFocusCounter = useRef(0);
  const [consentActive, setConsentActive] = useState<ReadonlySet<string>>(new Set());
  const defaultInbox = useRef<string | null>(start?.inboxId ?? null);

  const setAccounts = (list: AccountView[]) => {
    accountsRef.current = list;
    setAccountsState(list);
  };
  const setMessages = useCallback((next: MessageEnvelope[]) => {
    messagesRef.current = next;
    setMessagesState(next);
  }, []);
  const updateMessages = useCallback((update: MessagesUpdate) => {
    messagesRef.current = update(messagesRef.current);
    setMessagesState(messagesRef.current);
  }, []);
  const setSelectedFolderId = useCallback((id: string | null) => {
    selectedFolderRef.current = id;
    setSelectedFolderIdState(id);
  }, []);
  const setSearch = (next: SearchState | null) => {
    searchRef.current = next;
    setSearchState(next);
  };
  const updateHits = (update: (m: MessageEnvelope[]) => MessageEnvelope[]) => {
    const current = searchRef.current;
    if (!current) return;
    const envelopes = update(current.results.hits.map((h) => h.envelope));
    const byId = new Map(envelopes.map((m) => [m.id, m]));
    const hits = current.results.hits.filter((h) => byId.has(h.envelope.id)).map((h) => ({ ...h, envelope: byId.get(h.envelope.id)! }));
    setSearch({ ...current, results: { ...current.results, hits } });
  };
  const updateShown = (update: (m: MessageEnvelope[]) => MessageEnvelope[]) => {
    updateMessages(update);
    updateHits(update);
  };

  /** A newly added account shows at once, before the next account load. */
  const appendAccount = useCallback((account: AccountView) => {
    if (accountsRef.current.some((a) => a.id === account.id)) return;
    setAccounts([...accountsRef.current, account]);
  }, []);

  const enabledAccounts = () => accountsRef.current.filter((a) => !a.disabled);
  const accountOf = (messageId: string) =>
    messagesRef.current.find((m) => m.id === messageId)?.accountId ??
    searchRef.current?.results.hits.find((h) => h.envelope.id === messageId)?.envelope.accountId ??
    accountIdOfMessage(accountsRef.current, messageId);

  const clearReader = () => {
    bodyCounter.current++;
    setSelectedMessage(null);
    setBody(null);
    setBodyLoading(false);
  };

  const onNavigate = useCallback(() => {
    clearReader();
    searchCounter.current++;
    setSearch(null);
    setSearching(false);
    setSearchText("");
  }, []);

  const folderMessages = useFolderMessages({
    shownAtStart: start?.inboxId ?? null,
    folders,
    messages,
    setMessages,
    setSelectedFolder: setSelectedFolderId,
    onNavigate,
  });
  const { loadMessages, refreshArrivals } = folderMessages;

  // Algorithm 10: one pending record per account whose status cannot be read.
  const refreshArchivePending = useCallback(async () => {
    const mine = ++archiveCounter.current;
    const replies = await Promise.all(enabledAccounts().map((a) => sentArchiveStatus(a.id)));
    const sum = replies.reduce(
      (total, reply) =>
        total + (reply.ok && reply.data ? (Number(reply.data.pending) || 0) + (Number(reply.data.uncertain) || 0) : 1),
      0,
    );
    if (archiveCounter.current === mine) setArchivePending(sum);
  }, []);

  const loadFolders = useCallback(
    async (accountId: string, selectInbox: boolean) => {
      const mine = (folderCounters.current.get(accountId) ?? 0) + 1;
      folderCounters.current.set(accountId, mine);
      const reply = await folderList(accountId);
      const current = folderCounters.current.get(accountId) === mine;
      if (reply.ok && Array.isArray(reply.data) && reply.data.length > 0) {
        const list = reply.data.map((f) => ({ ...f, accountId }));
        if (current) setFolders((all) => [...all.filter((f) => f.accountId !== accountId), ...list]);
        if (selectInbox) {
          const inbox = pickInbox(list)!;
          defaultInbox.current ??= inbox.id;
          setSelectedFolderId(inbox.id);
          await loadMessages(accountId, inbox.id);
        }
      } else if (current) {
        setFolders((all) => all.filter((f) => f.accountId !== accountId));
      }
    },
    [loadMessages, setSelectedFolderId],
  );

  const loadAccounts = useCallback(async () => {
    setAccountsLoading(true);
    setSyncing(true);
    try {
      const reply = await invokeCommand<AccountView[]>("account_list");
      markAccountsListed();
      const list = reply.ok && Array.isArray(reply.data) ? reply.data : [];
      setAccounts(list);
      setAccountsListed(true);
      const enabled = new Set(list.filter((a) => !a.disabled).map((a) => a.id));
      setFolders((all) => all.filter((f) => enabled.has(f.accountId)));
      // The inbox's loads go first; the count can wait for its paint.
      void afterStartup().then(refreshArchivePending);
      let first = true;
      for (const account of list) {
        if (account.disabled) continue;
        await loadFolders(account.id, first);
        first = false;
      }
    } finally {
      setAccountsLoading(false);
      setSyncing(false);
    }
  }, [loadFolders, refreshArchivePending]);

  // The rest of the first load when the first render drew the document's
  // inbox: what `loadAccounts` does after the first account's folders.
  const loadAfterFirstInbox = useCallback(
    async (first: FirstMailbox) => {
      markAccountsListed();
      void afterStartup().then(refreshArchivePending);
      const rest = otherEnabled(first);
      if (rest.length === 0) return;
      try {
        for (const account of rest) await loadFolders(account.id, false);
      } finally {
        setAccountsLoading(false);
        setSyncing(false);
      }
    },
    [loadFolders, refreshArchivePending],
  );

  // The first load, once, from the first commit rather than after the first
  // frame: the web view takes long over that frame and the loads need not wait.
  const started = useRef(false);
  useLayoutEffect(() => {
    if (started.current) return;
    started.current = true;
    void (start ? loadAfterFirstInbox(start) : loadAccounts());
  }, [start, loadAccounts, loadAfterFirstInbox]);

  // Algorithm 3: with nothing selected after a load, the first enabled account's inbox.
  useEffect(() => {
    if (accountsLoading || selectedFolderId) return;
    const first = accounts.find((a) => !a.disabled);
    if (!first) return;
    const inbox = pickInbox(folders.filter((f) => f.accountId === first.id));
    if (!inbox) return;
    defaultInbox.current ??= inbox.id;
    setSelectedFolderId(inbox.id);
    void loadMessages(first.id, inbox.id);
  }, [accounts, folders, accountsLoading, selectedFolderId, loadMessages, setSelectedFolderId]);

  // Which accounts the AI features may read.
  useEffect(() => {
    let live = true;
    const read = async () => {
      const reply = await invokeCommand<GmailConsent>("gmail_ai_consent_status");
      const active = reply.ok && Array.isArray(reply.data?.accounts) ? reply.data.accounts.filter((a) => a.active) : [];
      if (live) setConsentActive(new Set(active.map((a) => a.accountId)));
    };
    void afterStartup().then(() => {
      if (live) void read();
    });
    const onChange = () => void read();
    window.addEventListener("gmail-ai-consent-changed", onChange);
    return () => {
      live = false;
      window.removeEventListener("gmail-ai-consent-changed", onChange);
    };
  }, []);
  const aiAccounts = useMemo(
    () => accounts.filter((a) => isAiMailboxEligible(a) || (!a.disabled && consentActive.has(a.id))),
    [accounts, consentActive],
  );

  const isEnabled = (accountId: string) => accountsRef.current.some((a) => a.id === accountId && !a.disabled);

  // Algorithm 4.
  useMailEvents({
    onFocus: () => {
      for (const account of enabledAccounts()) void loadFolders(account.id, false);
    },
    onSyncState: (payload) => {
      latestSync.current.set(payload.accountId, payload);
      if (payload.state === "syncing") {
        setSyncStates((s) => ({ ...s, [payload.accountId]: "syncing" }));
        return;
      }
      void (async () => {
        if (isEnabled(payload.accountId)) await loadFolders(payload.accountId, false);
        // A later "syncing" for the account wins over this late end of a pass.
        if (latestSync.current.get(payload.accountId) !== payload) return;
        setSyncStates((s) => ({ ...s, [payload.accountId]: payload.state }));
        setSyncProgress(null);
        if (accountsRef.current.length > 0) void refreshArchivePending();
      })();
    },
    onNewMail: (payload) => {
      const account = accountForPayload(accountsRef.current, payload);
      if (!account || account.disabled) return;
      void loadFolders(account.id, false);
      const folderId = selectedFolderRef.current;
      const folder = folders.find((f) => f.id === folderId);
      if (folder && payload.startsWith(`${folder.accountId}:${folder.id}:`)) void refreshArrivals(folder.id);
    },
    onSyncProgress: (payload: SyncProgressPayload) => {
      if (Number(payload.total) > 0) setSyncProgress({ fetched: Number(payload.fetched), total: Number(payload.total) });
    },
  });

  // Algorithm 5.
  const openMessage = useCallback(
    async (id: string) => {
      const envelope =
        messagesRef.current.find((m) => m.id === id) ?? searchRef.current?.results.hits.find((h) => h.envelope.id === id)?.envelope;
      if (!envelope) return;
      const mine = ++bodyCounter.current;
      setSelectedMessage(envelope);
      setBody(null);
      setBodyLoading(true);
      const wasSeen = envelope.flags.seen;
      updateShown((list) => withFlag(list, id, "seen", true));
      const accountId = accountOf(id);
      void mailMark([id], { seen: true }).then((reply) => {
        if (!reply.ok && !wasSeen) {
          updateShown((list) => withFlag(list, id, "seen", false));
          toast.show({ message: errorText(reply.error) });
        }
        void loadFolders(accountId, false);
      });
      const reply = await mailGetBody(id, false);
      if (bodyCounter.current !== mine) return;
      setBodyLoading(false);
      if (reply.ok) setBody(reply.data);
      else toast.show({ message: t("reader.bodyLoadFailed", { msg: errorText(reply.error) }) });
    },
    [loadFolders, t, toast],
  );

  const allowRemote = useCallback(async () => {
    const message = selectedMessage;
    if (!message) return;
    const mine = bodyCounter.current;
    setBodyLoading(true);
    const reply = await mailGetBody(message.id, true);
    if (bodyCounter.current !== mine) return;
    setBodyLoading(false);
    if (reply.ok) setBody(reply.data);
    else toast.show({ message: t("reader.bodyLoadFailed", { msg: errorText(reply.error) }) });
  }, [selectedMessage, t, toast]);

  // Algorithm 6.
  const syncAll = useCallback(async () => {
    clearReader();
    setSyncing(true);
    try {
      let sum = 0;
      const failures: string[] = [];
      for (const account of enabledAccounts()) {
        const reply = await syncAccount(account.id);
        if (reply.ok) sum += Number(reply.data?.messages) || 0;
        else failures.push(`${account.email}：${errorText(reply.error)}`);
      }
      if (failures.length > 0) {
        toast.show({ message: t("actions.syncFailed", { msg: failures[0] }), duration: SYNC_FAILURE_TOAST_MS });
      } else if (sum > 0) toast.show({ message: t("actions.syncDone", { n: sum }) });
      await loadAccounts();
    } finally {
      setSyncProgress(null);
      setSyncing(false);
    }
  }, [loadAccounts, t, toast]);

  // Algorithm 7: the star shows at once; a refusal puts it back.
  const star = useCallback(
    async (id: string) => {
      const envelope =
        messagesRef.current.find((m) => m.id === id) ?? searchRef.current?.results.hits.find((h) => h.envelope.id === id)?.envelope;
      if (!envelope) return;
      const next = !envelope.flags.flagged;
      updateShown((list) => withFlag(list, id, "flagged", next));
      setSelectedMessage((m) => (m && m.id === id ? { ...m, flags: { ...m.flags, flagged: next } } : m));
      const reply = await mailMark([id], { flagged: next });
      if (!reply.ok) {
        updateShown((list) => withFlag(list, id, "flagged", !next));
        setSelectedMessage((m) => (m && m.id === id ? { ...m, flags: { ...m.flags, flagged: !next } } : m));
        toast.show({ message: errorText(reply.error) });
      }
      void loadFolders(accountOf(id), false);
    },
    [loadFolders, toast],
  );

  // Algorithm 8.
  const remove = useCallback(
    async (id: string) => {
      const reply = await mailMove([id], "trash");
      if (!reply.ok) {
        toast.show({ message: errorText(reply.error) });
        return;
      }
      void loadFolders(accountOf(id), false);
      clearReader();
      updateShown((list) => list.filter((m) => m.id !== id));
      toast.show({ message: t("reader.movedToTrash") });
    },
    [loadFolders, t, toast],
  );

  // Algorithm 9.
  const restore = useCallback(
    async (ids: string[]) => {
      const reply = await mailMove(ids, "inbox");
      if (!reply.ok) throw new Error(errorText(reply.error));
      const folder = folders.find((f) => f.id === selectedFolderRef.current);
      if (folder) void loadFolders(folder.accountId, false);
      return Number(reply.data);
    },
    [folders, loadFolders],
  );

  // Algorithm 11.
  const runSearch = useCallback(async (query: string, semantic: boolean) => {
    const mine = ++searchCounter.current;
    setSearching(true);
    const result = await searchUnified(query, semantic, SEARCH_LIMIT);
    if (searchCounter.current !== mine) return;
    setSearching(false);
    if (!result) return;
    const previous = searchRef.current;
    setSearch({ results: result, returnFolderId: previous ? previous.returnFolderId : selectedFolderRef.current });
  }, []);

  const exitSearch = useCallback(() => {
    clearReader();
    searchCounter.current++;
    setSearch(null);
    setSearching(false);
    setSearchText("");
  }, []);

  // Escape leaves the results and goes no further; dialogs handle their own.
  useEffect(() => {
    if (!search) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || document.querySelector('[role="dialog"]')) return;
      event.stopPropagation();
      exitSearch();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [search, exitSearch]);

  // Algorithm 12.
  const saveAttachment = useCallback(
    async (messageId: string, filename: string, id?: string) => {
      const reply = await mailAttachmentSave(messageId, filename, id);
      if (!reply.ok) {
        toast.show({ message: t("reader.attachmentSaveFailed", { filename, msg: errorText(reply.error) }) });
        return;
      }
      if (reply.data !== false && reply.data !== null && reply.data !== undefined && reply.data !== "") {
        toast.show({ message: t("reader.attachmentSaved", { filename }) });
      }
    },
    [t, toast],
  );

  // Algorithm 13.
  const openLink = useCallback(
    async (url: string) => {
      const failure = await openExternal(url);
      if (failure !== null) toast.show({ message: t("reader.linkOpenFailed", { msg: failure }) });
    },
    [t, toast],
  );

  /** Selecting from the keyboard also moves the focus to the row, mounting it first. */
  const selectFromKeyboard = useCallback(
    (id: string) => {
      setRowFocus({ id, request: -++keyFocusCounter.current });
      void openMessage(id);
    },
    [openMessage],
  );
  // A navigation that clears the loader's target also drops a keyboard one.
  useEffect(() => {
    setRowFocus(folderMessages.focusTarget);
  }, [folderMessages.focusTarget]);

  const selectedFolder = folders.find((f) => f.id === selectedFolderId) ?? null;
  const listedMessages = useMemo(() => filterMessages(messages, folderMessages.filter), [messages, folderMessages.filter]);
  // A windowed view: where its loaded rows sit among all of its rows.
  const listWindow = folderMessages.window;
  const listRange = useMemo(
    () => (listWindow ? shownRange(listWindow, listedMessages.length) : undefined),
    [listWindow, listedMessages.length],
  );
  /** The messages the list shows: the whole windowed view, else the loaded ones. */
  const shownCount = listRange ? listRange.total : messages.length;

  return {
    accounts,
    aiAccounts,
    folders,
    messages,
    listedMessages,
    listRange,
    shownCount,
    updateMessages,
    selectedFolder,
    selectedFolderId,
    selectedMessage,
    body,
    bodyLoading,
    accountsLoading,
    accountsListed,
    syncing,
    syncProgress,
    syncStates,
    archivePending,
    search,
    searching,
    searchText,
    setSearchText,
    density,
    setDensity,
    rowFocus,
    defaultInbox,
    folderMessages,
    loadAccounts,
    appendAccount,
    refreshArchivePending,
    loadFolders,
    openMessage,
    selectFromKeyboard,
    allowRemote,
    syncAll,
    star,
    remove,
    restore,
    runSearch,
    exitSearch,
    saveAttachment,
    openLink,
  };
}

export type Mailbox = ReturnType<typeof useMailbox>;
