// Which page of which folder is loaded, and the unread filter. One request
// counter guards every load: a reply that a newer load overtook changes nothing.
import { useCallback, useRef, useState } from "react";
import { errorText } from "../commands";
import { useToast } from "../components/Toast";
import { useT } from "../i18n/LocaleProvider";
import { mailList, mailUnreadPage } from "./api";
import { ALL_PAGE_SIZE, ListLoadError, loadFolderPages } from "./loadFolderPages";
import { mergeArrivals } from "./mergeArrivals";
import type { FocusTarget, FolderInfo, ListFilter, MessageEnvelope } from "./types";

export const ARRIVAL_MIN = 100;
export const ARRIVAL_MAX = 500;

export interface FolderMessagesOptions {
  folders: FolderInfo[];
  messages: MessageEnvelope[];
  setMessages: (messages: MessageEnvelope[]) => void;
  setSelectedFolder: (folderId: string) => void;
  onNavigate: () => void;
}

export interface FolderMessages {
  loadMessages: (accountId: string, folderId: string) => Promise<void>;
  selectFolder: (folderId: string) => Promise<void>;
  jumpToUnread: (folderId: string) => Promise<void>;
  focusTarget: FocusTarget | null;
  filter: ListFilter;
  filterLoading: boolean;
  toggleUnread: (folderId: string) => Promise<void>;
  reloadFolder: (folderId: string, filter?: ListFilter) => Promise<boolean>;
  refreshArrivals: (folderId: string) => Promise<void>;
}

export function useFolderMessages(options: FolderMessagesOptions): FolderMessages {
  const t = useT();
  const toast = useToast();
  const latest = useRef(options);
  latest.current = options;
  const request = useRef(0);
  const [focusTarget, setFocusTarget] = useState<FocusTarget | null>(null);
  const [filter, setFilterState] = useState<ListFilter>("all");
  const filterRef = useRef<ListFilter>("all");
  const [filterLoading, setFilterLoadingState] = useState(false);
  const filterLoadingRef = useRef(false);

  const setFilter = (value: ListFilter) => {
    filterRef.current = value;
    setFilterState(value);
  };
  const setFilterLoading = (value: boolean) => {
    filterLoadingRef.current = value;
    setFilterLoadingState(value);
  };
  const findFolder = (folderId: string) => latest.current.folders.find((f) => f.id === folderId);

  // A move to another folder: a new request, no focus target, the "all" filter.
  const navigateTo = (folderId: string): number => {
    const mine = ++request.current;
    setFocusTarget(null);
    setFilter("all");
    setFilterLoading(false);
    latest.current.onNavigate();
    latest.current.setSelectedFolder(folderId);
    return mine;
  };

  const loadInto = useCallback(async (accountId: string, folderId: string, mine: number) => {
    const reply = await mailList(accountId, folderId, 0, ALL_PAGE_SIZE);
    if (request.current !== mine) return;
    latest.current.setMessages(reply.ok && Array.isArray(reply.data) ? reply.data : []);
  }, []);

  const loadMessages = useCallback(
    async (accountId: string, folderId: string) => {
      const mine = ++request.current;
      setFilter("all");
      setFilterLoading(false);
      await loadInto(accountId, folderId, mine);
    },
    [loadInto],
  );

  const selectFolder = useCallback(
    async (folderId: string) => {
      const mine = navigateTo(folderId);
      const folder = findFolder(folderId);
      if (!folder) {
        latest.current.setMessages([]);
        return;
      }
      await loadInto(folder.accountId, folderId, mine);
    },
    [loadInto],
  );

  const jumpToUnread = useCallback(
    async (folderId: string) => {
      const folder = findFolder(folderId);
      if (!folder) return;
      const mine = navigateTo(folderId);
      const reply = await mailUnreadPage(folder.accountId, folderId);
      if (request.current !== mine) return;
      if (!reply.ok) {
        toast.show({ message: t("mail.jumpUnreadFailed", { msg: errorText(reply.error) }) });
        return;
      }
      latest.current.setMessages(Array.isArray(reply.data?.messages) ? reply.data.messages : []);
      if (reply.data?.targetId) setFocusTarget({ id: reply.data.targetId, request: mine });
      else toast.show({ message: t("mail.noLocalUnread") });
    },
    [t, toast],
  );

  const reloadFolder = useCallback(
    async (folderId: string, wanted?: ListFilter) => {
      const folder = findFolder(folderId);
      if (!folder) return false;
      const mine = ++request.current;
      const nextFilter = wanted ?? filterRef.current;
      setFilterLoading(true);
      try {
        const result = await loadFolderPages({
          accountId: folder.accountId,
          folderId,
          filter: nextFilter,
          isCurrent: () => request.current === mine,
        });
        if (!result) return false;
        latest.current.setMessages(result);
        setFilter(nextFilter);
        setFocusTarget(null);
        return true;
      } catch (err) {
        if (request.current === mine) {
          const msg = err instanceof ListLoadError ? err.message : String(err);
          toast.show({ message: t("mail.listLoadFailed", { msg }) });
        }
        return false;
      } finally {
        if (request.current === mine) setFilterLoading(false);
      }
    },
    [t, toast],
  );

  const toggleUnread = useCallback(
    async (folderId: string) => {
      const ok = await reloadFolder(folderId, filterRef.current === "unread" ? "all" : "unread");
      if (ok) latest.current.onNavigate();
    },
    [reloadFolder],
  );

  // New mail in the shown folder: never a new request, so a user's load that
  // starts meanwhile makes this refresh stale rather than the other way round.
  const refreshArrivals = useCallback(
    async (folderId: string) => {
      const folder = findFolder(folderId);
      if (!folder || filterLoadingRef.current) return;
      const mine = request.current;
      if (filterRef.current === "unread") {
        try {
          const result = await loadFolderPages({
            accountId: folder.accountId,
            folderId,
            filter: "unread",
            isCurrent: () => request.current === mine,
          });
          if (result) latest.current.setMessages(result);
        } catch (err) {
          if (request.current === mine) {
            const msg = err instanceof ListLoadError ? err.message : String(err);
            toast.show({ message: t("mail.listLoadFailed", { msg }) });
          }
        }
        return;
      }
      const loaded = latest.current.messages.length;
      const limit = Math.min(ARRIVAL_MAX, Math.max(ARRIVAL_MIN, loaded));
      const reply = await mailList(folder.accountId, folderId, 0, limit);
      if (request.current !== mine || !reply.ok || !Array.isArray(reply.data)) return;
      latest.current.setMessages(mergeArrivals(latest.current.messages, reply.data));
    },
    [t, toast],
  );

  return {
    loadMessages,
    selectFolder,
    jumpToUnread,
    focusTarget,
    filter,
    filterLoading,
    toggleUnread,
    reloadFolder,
    refreshArrivals,
  };
}
