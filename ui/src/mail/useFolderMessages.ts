// Which page of which folder is loaded, and the unread filter. One request
// counter guards every load: a reply that a newer load overtook changes nothing.
// The unread view is windowed: it holds a bounded run of its rows around
// what is on screen and reads further pages as the list scrolls.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../commands";
import { useToast } from "../components/Toast";
import { useT } from "../i18n/LocaleProvider";
import { mailList, mailUnreadPage } from "./api";
import { ALL_PAGE_SIZE, ListLoadError, loadFolderPages } from "./loadFolderPages";
import { mergeArrivals } from "./mergeArrivals";
import {
  nextRequest,
  placePage,
  shownRange,
  WINDOW_MAX_ROWS,
  WINDOW_PAGE_SIZE,
  type ListWindow,
  type RangeRequest,
} from "./messageWindow";
import { filterMessages, type FocusTarget, type FolderInfo, type ListFilter, type MessageEnvelope } from "./types";

export const ARRIVAL_MIN = 100;
export const ARRIVAL_MAX = 500;

export interface FolderMessagesOptions {
  /** The folder whose rows the host's first messages are, if any. */
  shownAtStart?: string | null;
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
  /** The unread view's loaded window; null while the whole view is loaded. */
  window: ListWindow | null;
  /** The rows on screen changed: read what the window lacks of them. */
  requestRange: (first: number, last: number) => void;
  /** Every id of the windowed view, read page by page; null on a failure or a newer load. */
  collectIds: () => Promise<string[] | null>;
  /** The id of the view's row `index`, read into the window first when it is outside it. */
  messageAt: (index: number) => Promise<string | null>;
}

const COLLECT_PAGE_SIZE = 500;

interface WindowPlace {
  accountId: string;
  folderId: string;
}

export function useFolderMessages(options: FolderMessagesOptions): FolderMessages {
  const t = useT();
  const toast = useToast();
  const latest = useRef(options);
  latest.current = options;
  // The newest messages: the host's as rendered, or what this hook set since.
  const rendered = useRef(options.messages);
  const messagesNow = useRef(options.messages);
  if (rendered.current !== options.messages) {
    rendered.current = options.messages;
    messagesNow.current = options.messages;
  }
  const putMessages = (next: MessageEnvelope[]) => {
    messagesNow.current = next;
    latest.current.setMessages(next);
  };
  const request = useRef(0);
  // The folder whose rows the view holds or is loading; null before the first load.
  const shownFolder = useRef<string | null>(options.shownAtStart ?? null);
  const [focusTarget, setFocusTarget] = useState<FocusTarget | null>(null);
  const [filter, setFilterState] = useState<ListFilter>("all");
  const filterRef = useRef<ListFilter>("all");
  const [filterLoading, setFilterLoadingState] = useState(false);
  const filterLoadingRef = useRef(false);

  const [listWindow, setListWindowState] = useState<ListWindow | null>(null);
  const windowRef = useRef<ListWindow | null>(null);
  const windowPlace = useRef<WindowPlace | null>(null);
  const wantedRange = useRef<[number, number] | null>(null);
  const rangeBusy = useRef(false);

  const setWindow = (value: ListWindow | null, place?: WindowPlace) => {
    windowRef.current = value;
    windowPlace.current = value ? (place ?? windowPlace.current) : null;
    if (!value) wantedRange.current = null;
    setListWindowState(value);
  };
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
    shownFolder.current = folderId;
    setFocusTarget(null);
    setFilter("all");
    setFilterLoading(false);
    setWindow(null);
    latest.current.onNavigate();
    latest.current.setSelectedFolder(folderId);
    return mine;
  };

  const loadInto = useCallback(async (accountId: string, folderId: string, mine: number) => {
    const reply = await mailList(accountId, folderId, 0, ALL_PAGE_SIZE);
    if (request.current !== mine) return;
    putMessages(reply.ok && Array.isArray(reply.data) ? reply.data : []);
  }, []);

  const loadMessages = useCallback(
    async (accountId: string, folderId: string) => {
      const mine = ++request.current;
      shownFolder.current = folderId;
      setFilter("all");
      setFilterLoading(false);
      setWindow(null);
      await loadInto(accountId, folderId, mine);
    },
    [loadInto],
  );

  const selectFolder = useCallback(
    async (folderId: string) => {
      const mine = navigateTo(folderId);
      const folder = findFolder(folderId);
      if (!folder) {
        putMessages([]);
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
      putMessages(Array.isArray(reply.data?.messages) ? reply.data.messages : []);
      if (reply.data?.targetId) setFocusTarget({ id: reply.data.targetId, request: mine });
      else toast.show({ message: t("mail.noLocalUnread") });
    },
    [t, toast],
  );

  // The unread view read again at `offset`, as many rows as the window held.
  const readUnreadWindow = async (folder: FolderInfo, offset: number, isCurrent: () => boolean) => {
    const held = windowRef.current?.loaded ?? 0;
    const limit = Math.min(WINDOW_MAX_ROWS, Math.max(WINDOW_PAGE_SIZE, held));
    let start = offset;
    let page = await loadFolderPages({ accountId: folder.accountId, folderId: folder.id, filter: "unread", isCurrent, offset: start, limit });
    // The view shrank below the window's place: read it from the top.
    if (page && page.length === 0 && start > 0) {
      start = 0;
      page = await loadFolderPages({ accountId: folder.accountId, folderId: folder.id, filter: "unread", isCurrent, offset: 0, limit });
    }
    if (!page) return null;
    const total = page.length < limit ? start + page.length : Math.max(folder.unreadCount, start + page.length);
    return { messages: page, window: { offset: start, loaded: page.length, total } };
  };

  const reloadFolder = useCallback(
    async (folderId: string, wanted?: ListFilter) => {
      const folder = findFolder(folderId);
      if (!folder) return false;
      // A reload asked for by work that ended after the user moved on (a bulk
      // action's end) must not put the old folder's rows under the new one:
      // nothing of that folder is on screen, so there is nothing to reload.
      if (shownFolder.current !== null && shownFolder.current !== folderId) return true;
      const mine = ++request.current;
      const nextFilter = wanted ?? filterRef.current;
      const isCurrent = () => request.current === mine;
      setFilterLoading(true);
      try {
        if (nextFilter === "unread") {
          // A reload of the shown unread view keeps its place.
          const stays = filterRef.current === "unread" && windowPlace.current?.folderId === folderId;
          const read = await readUnreadWindow(folder, stays ? (windowRef.current?.offset ?? 0) : 0, isCurrent);
          if (!read) return false;
          putMessages(read.messages);
          setWindow(read.window, { accountId: folder.accountId, folderId });
        } else {
          const result = await loadFolderPages({ accountId: folder.accountId, folderId, filter: nextFilter, isCurrent });
          if (!result) return false;
          putMessages(result);
          setWindow(null);
        }
        setFilter(nextFilter);
        setFocusTarget(null);
        return true;
      } catch (err) {
        if (isCurrent()) {
          const msg = err instanceof ListLoadError ? err.message : String(err);
          toast.show({ message: t("mail.listLoadFailed", { msg }) });
        }
        return false;
      } finally {
        if (isCurrent()) setFilterLoading(false);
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
          const read = await readUnreadWindow(folder, windowRef.current?.offset ?? 0, () => request.current === mine);
          if (read) {
            putMessages(read.messages);
            setWindow(read.window, { accountId: folder.accountId, folderId });
          }
        } catch (err) {
          if (request.current === mine) {
            const msg = err instanceof ListLoadError ? err.message : String(err);
            toast.show({ message: t("mail.listLoadFailed", { msg }) });
          }
        }
        return;
      }
      const loaded = messagesNow.current.length;
      const limit = Math.min(ARRIVAL_MAX, Math.max(ARRIVAL_MIN, loaded));
      const reply = await mailList(folder.accountId, folderId, 0, limit);
      if (request.current !== mine || !reply.ok || !Array.isArray(reply.data)) return;
      putMessages(mergeArrivals(messagesNow.current, reply.data));
    },
    [t, toast],
  );

  // One page request at a time; each answer is placed into the window when
  // it still borders it, then the newest wanted rows are looked at again.
  const fillRange = useCallback(async () => {
    if (rangeBusy.current) return;
    for (let round = 0; round < 64; round++) {
      const current = windowRef.current;
      const place = windowPlace.current;
      const wanted = wantedRange.current;
      if (!current || !place || !wanted) return;
      const listed = filterMessages(messagesNow.current, "unread");
      const range = shownRange(current, listed.length);
      const ask: RangeRequest | null = nextRequest(range, wanted[0], wanted[1], listed.length);
      if (!ask) return;
      const mine = request.current;
      rangeBusy.current = true;
      let reply;
      try {
        reply = await mailList(place.accountId, place.folderId, ask.offset, ask.limit, true);
      } finally {
        rangeBusy.current = false;
      }
      if (request.current !== mine || windowRef.current === null) return;
      // A failed page leaves its rows empty until the list moves again.
      if (!reply.ok || !Array.isArray(reply.data)) return;
      if (windowRef.current !== current) continue;
      const page = filterMessages(reply.data, "unread");
      const latestListed = filterMessages(messagesNow.current, "unread");
      const placed = placePage({ messages: messagesNow.current, window: current }, latestListed, ask, page);
      if (!placed) continue;
      putMessages(placed.messages);
      setWindow(placed.window);
    }
  }, []);

  const requestRange = useCallback(
    (first: number, last: number) => {
      if (!windowRef.current) return;
      wantedRange.current = [first, last];
      void fillRange();
    },
    [fillRange],
  );

  const collectIds = useCallback(async () => {
    const place = windowPlace.current;
    if (!place) return null;
    const mine = request.current;
    const ids: string[] = [];
    const seen = new Set<string>();
    for (let offset = 0; ; offset += COLLECT_PAGE_SIZE) {
      const reply = await mailList(place.accountId, place.folderId, offset, COLLECT_PAGE_SIZE, true);
      if (request.current !== mine) return null;
      if (!reply.ok) {
        toast.show({ message: t("mail.listLoadFailed", { msg: errorText(reply.error) }) });
        return null;
      }
      const page = Array.isArray(reply.data) ? reply.data : [];
      for (const message of filterMessages(page, "unread")) {
        if (seen.has(message.id)) continue;
        seen.add(message.id);
        ids.push(message.id);
      }
      if (page.length < COLLECT_PAGE_SIZE) return ids;
    }
  }, [t, toast]);

  const messageAt = useCallback(async (index: number) => {
    const current = windowRef.current;
    const place = windowPlace.current;
    if (!current || !place) return null;
    const listed = filterMessages(messagesNow.current, "unread");
    if (index >= current.offset && index < current.offset + listed.length) return listed[index - current.offset].id;
    const mine = request.current;
    const ask: RangeRequest = { offset: Math.max(0, index - WINDOW_PAGE_SIZE / 2), limit: WINDOW_PAGE_SIZE, place: "replace" };
    const reply = await mailList(place.accountId, place.folderId, ask.offset, ask.limit, true);
    const now = windowRef.current;
    if (request.current !== mine || !now || !reply.ok || !Array.isArray(reply.data)) return null;
    // The window may have moved meanwhile; the page replaces it as it is now.
    const page = filterMessages(reply.data, "unread");
    const listedNow = filterMessages(messagesNow.current, "unread");
    const placed = placePage({ messages: messagesNow.current, window: now }, listedNow, ask, page)!;
    putMessages(placed.messages);
    setWindow(placed.window);
    return placed.messages[index - ask.offset]?.id ?? null;
  }, []);

  // Folder counts that the window cannot account for (marks made outside
  // it, another device): the window is read again where it is.
  const { folders } = options;
  useEffect(() => {
    const current = windowRef.current;
    const place = windowPlace.current;
    if (!current || !place || filterLoadingRef.current) return;
    const folder = folders.find((f) => f.id === place.folderId);
    if (!folder) return;
    const listed = filterMessages(messagesNow.current, "unread").length;
    if (shownRange(current, listed).total === folder.unreadCount) return;
    void refreshArrivals(folder.id);
  }, [folders, refreshArrivals]);

  return {
    window: listWindow,
    requestRange,
    collectIds,
    messageAt,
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
