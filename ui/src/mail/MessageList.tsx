// The middle pane: toolbar, bulk actions, the rows and the delete dialog.
// One bulk action runs at a time; the list changes only for what the back
// end confirmed.
import { memo, useEffect, useMemo, useRef, useState } from "react";
import { Button } from "../components/Button";
import { EmptyState } from "../components/EmptyState";
import { Modal } from "../components/Modal";
import { useToast } from "../components/Toast";
import { useLatestCallback } from "../components/useLatestCallback";
import { useT } from "../i18n/LocaleProvider";
import { BatchBar } from "./BatchBar";
import { ListToolbar } from "./ListToolbar";
import { applyFlagPatch, collectUnreadIds, patchMessages, type ListOperations } from "./flagPatch";
import styles from "./MessageList.module.css";
import { MessageRows } from "./MessageRows";
import type { ListRange } from "./messageWindow";
import {
  filterMessages,
  type Density,
  type FlagPatch,
  type FocusTarget,
  type FolderInfo,
  type ListFilter,
  type MessageEnvelope,
} from "./types";

export const BULK_FAILURE_TOAST_MS = 6000;

// Shown only with a selection; it draws again only when that or its state changes.
const ListBatchBar = memo(BatchBar);

export type MessagesUpdate = (messages: MessageEnvelope[]) => MessageEnvelope[];

export interface MessageListProps {
  folder: FolderInfo | null;
  messages: MessageEnvelope[];
  onMessagesChange: (update: MessagesUpdate) => void;
  onAccountChanged: (accountId: string) => Promise<void> | void;
  onReload: () => Promise<boolean>;
  filter?: ListFilter;
  filterLoading?: boolean;
  onToggleUnread?: () => void;
  onSync?: () => void;
  operations?: ListOperations;
  supportsFlags?: boolean;
  canMark?: (message: MessageEnvelope) => boolean;
  selectedId?: string | null;
  density: Density;
  onSelect: (id: string) => void;
  focusTarget?: FocusTarget | null;
  /** A windowed view: the messages are its loaded rows, at this place among all of its rows. */
  range?: ListRange;
  onRangeChange?: (first: number, last: number) => void;
  /** Every id of a windowed view, for "select all"; null when they could not be read. */
  collectIds?: () => Promise<string[] | null>;
}

export function MessageList({
  folder,
  messages,
  onMessagesChange,
  onAccountChanged,
  onReload,
  filter = "all",
  filterLoading = false,
  onToggleUnread,
  onSync,
  operations,
  supportsFlags = true,
  canMark,
  selectedId,
  density,
  onSelect,
  focusTarget,
  range,
  onRangeChange,
  collectIds,
}: MessageListProps) {
  const t = useT();
  const toast = useToast();
  const [selection, setSelection] = useState<ReadonlySet<string>>(new Set());
  const [running, setRunning] = useState(false);
  const runningRef = useRef(false);
  const [deleteIds, setDeleteIds] = useState<string[]>([]);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const [collecting, setCollecting] = useState(false);
  const listed = useMemo(() => filterMessages(messages, filter), [messages, filter]);
  const selectedListed = useMemo(() => listed.filter((m) => selection.has(m.id)), [listed, selection]);
  // In a windowed view a selected id outside the loaded window still counts
  // as listed; one that the window holds counts while it passes the filter.
  const selectedIds = useMemo(() => {
    if (!range) return selectedListed.map((m) => m.id);
    const inWindow = new Set(messages.map((m) => m.id));
    const shown = new Set(listed.map((m) => m.id));
    return [...selection].filter((id) => shown.has(id) || !inWindow.has(id));
  }, [range, selectedListed, messages, listed, selection]);
  const shownCount = range ? range.total : listed.length;
  const busy = running || filterLoading || collecting;

  useEffect(() => {
    setSelection(new Set());
  }, [filter]);

  // A message that leaves a window which did not move (deleted, say) leaves the selection too.
  const before = useRef({ messages, range });
  useEffect(() => {
    const previous = before.current;
    before.current = { messages, range };
    if (!range?.window || previous.range?.window !== range.window || previous.messages === messages) return;
    const kept = new Set(messages.map((m) => m.id));
    const gone = previous.messages.filter((m) => !kept.has(m.id)).map((m) => m.id);
    if (gone.length > 0) unselect(gone);
  }, [messages, range]);

  const unselect = (ids: string[]) => {
    if (!mounted.current) return;
    setSelection((current) => {
      const next = new Set(current);
      ids.forEach((id) => next.delete(id));
      return next;
    });
  };

  const patch = (ids: string[], flags: FlagPatch) =>
    applyFlagPatch(ids, flags, {
      mark: operations?.mark,
      messagesChanged: t("mail.messagesChanged"),
      onConfirmed: (chunk, confirmed) => onMessagesChange((current) => patchMessages(current, chunk, confirmed)),
      onChunkDone: unselect,
    });

  const runBulk = async (action: () => Promise<number>) => {
    if (runningRef.current) return;
    runningRef.current = true;
    setRunning(true);
    try {
      const n = await action();
      if (mounted.current) toast.show({ message: t("mail.batchDone", { n }) });
    } catch (err) {
      if (mounted.current) {
        const msg = err instanceof Error ? err.message : String(err);
        toast.show({ message: t("mail.batchFailed", { msg }), duration: BULK_FAILURE_TOAST_MS });
        await onReload();
      }
    } finally {
      if (folder) await onAccountChanged(folder.accountId);
      runningRef.current = false;
      if (mounted.current) setRunning(false);
    }
  };

  const removeIds = (ids: string[]) =>
    runBulk(async () => {
      await patch(ids, { deleted: true });
      if (mounted.current && !(await onReload())) throw new Error(t("mail.messagesChanged"));
      return ids.length;
    });

  const restore = operations?.restore;
  // The toolbar's and the bulk-action bar's handlers stay the same from
  // draw to draw (they call the newest), so a page of the window that
  // arrives draws neither again.
  const restoreSelected = useLatestCallback(
    () =>
      void runBulk(async () => {
        const n = await restore!(selectedIds);
        await onReload();
        return n;
      }),
  );

  const markFolderRead = useLatestCallback(
    () =>
      void runBulk(async () => {
        if (operations?.markFolderRead) return operations.markFolderRead();
        const ids = await collectUnreadIds(folder!.accountId, folder!.id);
        await patch(ids, { seen: true });
        return ids.length;
      }),
  );
  const patchSelected = (flags: FlagPatch) => void runBulk(() => patch(selectedIds, flags));
  const markRead = useLatestCallback(() => patchSelected({ seen: true }));
  const markUnread = useLatestCallback(() => patchSelected({ seen: false }));
  const star = useLatestCallback(() => patchSelected({ flagged: true }));
  const unstar = useLatestCallback(() => patchSelected({ flagged: false }));
  const deleteSelected = useLatestCallback(() => setDeleteIds(selectedIds));
  const toggleUnread = useLatestCallback(() => onToggleUnread?.());

  const flagsAllowed = supportsFlags && (!canMark || selectedListed.every((m) => canMark(m)));
  const allSelected = shownCount > 0 && selectedIds.length === shownCount;
  const someSelected = selectedIds.length > 0 && !allSelected;
  const selectAllOfView = async () => {
    setCollecting(true);
    try {
      const ids = await collectIds!();
      if (ids && mounted.current) setSelection(new Set(ids));
    } finally {
      if (mounted.current) setCollecting(false);
    }
  };
  const toggleAll = useLatestCallback(() => {
    if (allSelected) setSelection(new Set());
    else if (range && collectIds && shownCount > listed.length) void selectAllOfView();
    else setSelection(new Set(listed.map((m) => m.id)));
  });
  const clearSelection = useLatestCallback(() => setSelection(new Set()));
  const check = (id: string) =>
    setSelection((current) => {
      const next = new Set(current);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  const byId = (id: string) => listed.find((m) => m.id === id);

  return (
    <div className={styles.root} aria-busy={busy}>
      <ListToolbar
        folder={folder}
        filter={filter}
        shownCount={shownCount}
        selectedCount={selectedIds.length}
        allSelected={allSelected}
        someSelected={someSelected}
        busy={busy}
        onToggleAll={toggleAll}
        onClearSelection={clearSelection}
        onToggleUnread={onToggleUnread ? toggleUnread : undefined}
        onRestore={restore ? restoreSelected : undefined}
        onMarkFolderRead={supportsFlags ? markFolderRead : undefined}
      />
      <ListBatchBar
        count={selectedIds.length}
        disabled={busy}
        onMarkRead={flagsAllowed ? markRead : undefined}
        onMarkUnread={flagsAllowed ? markUnread : undefined}
        onStar={flagsAllowed ? star : undefined}
        onUnstar={flagsAllowed ? unstar : undefined}
        onDelete={deleteSelected}
      />
      <div className={styles.scroll}>
        {filterLoading && (
          <div className={styles.loading} role="status">
            {t("mail.filterLoading")}
          </div>
        )}
        {shownCount === 0 ? (
          filter === "unread" ? (
            <EmptyState
              title={t("mail.noUnreadTitle")}
              description={t("mail.noUnreadHint")}
              action={
                <Button size="sm" disabled={busy} onClick={onToggleUnread}>
                  {t("mail.showAll")}
                </Button>
              }
            />
          ) : (
            <EmptyState
              title={t("mail.noMail")}
              description={t("mail.emptyFolder")}
              action={
                onSync ? (
                  <Button size="sm" onClick={onSync}>
                    {t("actions.syncNow")}
                  </Button>
                ) : undefined
              }
            />
          )
        ) : (
          <MessageRows
            key={filter}
            messages={listed}
            selectedId={selectedId}
            density={density}
            onSelect={onSelect}
            checkedIds={selection}
            onCheck={check}
            disabled={busy}
            canMark={canMark}
            focusTarget={focusTarget}
            range={range}
            onRangeChange={onRangeChange}
            onToggleRead={
              supportsFlags
                ? (id) => void runBulk(() => patch([id], { seen: !byId(id)?.flags.seen }))
                : undefined
            }
            onStar={
              supportsFlags
                ? (id) => void runBulk(() => patch([id], { flagged: !byId(id)?.flags.flagged }))
                : undefined
            }
            onDelete={(id) => setDeleteIds([id])}
          />
        )}
      </div>
      <Modal open={deleteIds.length > 0} title={t("mail.deleteTitle")} onClose={() => setDeleteIds([])}>
        <p>{t("mail.deleteConfirm", { n: deleteIds.length })}</p>
        <div className={styles.confirmActions}>
          <Button onClick={() => setDeleteIds([])}>{t("common.cancel")}</Button>
          <Button
            variant="danger"
            onClick={() => {
              const ids = deleteIds;
              setDeleteIds([]);
              void removeIds(ids);
            }}
          >
            {t("common.delete")}
          </Button>
        </div>
      </Modal>
    </div>
  );
}
