// One view of a mail-center mailbox in place of the list and reader panes:
// pages of 100 read through the mail center, a 60-second poll of page 1,
// the shared list and reader, actions one id at a time and the mailbox's
// composer. When the mail center stops accepting the mailbox the view
// freezes and asks for a new sign-in.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Button } from "../components/Button";
import { EmptyState } from "../components/EmptyState";
import { MailOpen } from "../components/icons";
import { Modal } from "../components/Modal";
import { openExternal } from "../commands";
import { useLocale } from "../i18n/LocaleProvider";
import { MessageList, type MessagesUpdate } from "../mail/MessageList";
import type { Density, FlagPatch, FolderInfo, MessageEnvelope } from "../mail/types";
import { ReaderPane } from "../reader/ReaderPane";
import { useListShortcuts } from "../shortcuts/useListShortcuts";
import styles from "./Center.module.css";
import { CenterComposer } from "./CenterComposer";
import {
  CenterError,
  centerCall,
  centerErrorText,
  centerPath,
  centerRequest,
  isCenterAccessError,
  isIncomingView,
  itemsOf,
  listCenterDrafts,
  removeCenterDraft,
  type Cached,
  type CenterAccount,
  type CenterMessageDetail,
  type CenterMessageItem,
  type CenterOutboundItem,
  type CenterRequest,
} from "./client";
import { newCenterDraft, type CenterDraft } from "./drafts";
import { answerDraft, centerEnvelope, senderParts, type CenterListItem } from "./envelope";

export const CENTER_PAGE_SIZE = 100;
export const CENTER_POLL_MS = 60_000;

export type CenterAction = "folder_read" | "trash" | "restore" | "star" | "flag" | "unstar" | "read" | "unread";

export interface CenterMailboxProps {
  account: CenterAccount;
  view: string;
  composeSignal: number;
  refreshSignal: number;
  query: string;
  onDenied: () => void;
  onConnect: () => void;
  density: Density;
  onHelp: () => void;
  onOpenAiSettings?: () => void;
  onChanged: () => void;
  onFolderTotal: (accountId: string, view: string, total: number) => void;
  folder: FolderInfo | null;
}

const text = (v: unknown) => (typeof v === "string" ? v : "");

function matchesSearch(item: CenterListItem, needle: string): boolean {
  const value = item.value as CenterOutboundItem & CenterDraft;
  const subject = item.kind === "out" ? text(value.payload?.subject) : text(value.subject);
  const body = item.kind === "out" ? text(value.payload?.text) : text(value.text);
  return (subject + body).toLowerCase().includes(needle.toLowerCase());
}

/** The draft kept with an outbound item, its attachments completed from the payload. */
function composeOf(item: CenterOutboundItem, mailbox: string): CenterDraft {
  const compose = item.compose ?? { ...newCenterDraft(mailbox), id: item.id };
  const parts = item.payload?.attachments ?? [];
  return {
    ...compose,
    attachments: (compose.attachments ?? []).map((a) => ({ ...(a.index !== undefined ? parts[a.index] : {}), ...a })),
  };
}

export function CenterMailbox(props: CenterMailboxProps) {
  const { account, view, query } = props;
  const { locale, t } = useLocale();
  const incoming = isIncomingView(view);
  const blocked = account.blocked === true;
  const [items, setItemsState] = useState<CenterListItem[]>([]);
  const itemsRef = useRef<CenterListItem[]>([]);
  const [detail, setDetail] = useState<CenterMessageDetail | null>(null);
  const [outItem, setOutItem] = useState<CenterOutboundItem | null>(null);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [unreadOnly, setUnreadOnly] = useState(false);
  const [busy, setBusyState] = useState(false);
  const busyRef = useRef(false);
  const [loading, setLoading] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [cache, setCache] = useState<{ offline: boolean; cachedAt: string }>({ offline: false, cachedAt: "" });
  const [page, setPage] = useState(1);
  const [hasMore, setHasMore] = useState(false);
  const [draft, setDraftState] = useState<CenterDraft | null>(null);
  const draftRef = useRef<CenterDraft | null>(null);
  const [deleteIds, setDeleteIds] = useState<string[]>([]);
  const [lost, setLost] = useState(false);
  const lostRef = useRef(false);
  const listCounter = useRef(0);
  const openCounter = useRef(0);
  const live = useRef(true);
  const latest = useRef(props);
  latest.current = props;

  const setItems = (next: CenterListItem[]) => {
    itemsRef.current = next;
    setItemsState(next);
  };
  const setBusy = (v: boolean) => {
    busyRef.current = v;
    setBusyState(v);
  };
  const setDraft = (next: CenterDraft | null) => {
    draftRef.current = next;
    setDraftState(next);
  };
  const clearOpen = () => {
    setDetail(null);
    setOutItem(null);
  };
  const request = <T,>(r: CenterRequest) => centerRequest<T>(account.id, r);

  // Failure rule: the notice, and for an access error a frozen view and one account reload.
  const fail = useCallback((err: unknown) => {
    if (!live.current) return;
    setNotice(centerErrorText(err));
    if (!isCenterAccessError(err) || lostRef.current) return;
    lostRef.current = true;
    setLost(true);
    listCounter.current++;
    openCounter.current++;
    setItems([]);
    clearOpen();
    setDraft(null);
    setSelectedId(null);
    latest.current.onDenied();
  }, []);

  const unreadRef = useRef(unreadOnly);
  unreadRef.current = unreadOnly;

  const load = useCallback(
    async (pageNumber = 1, append = false) => {
      if (blocked || lostRef.current) return;
      const mine = ++listCounter.current;
      setLoading(true);
      try {
        const q = latest.current.query;
        const unread = unreadRef.current;
        let next: CenterListItem[] = [];
        let more = false;
        let first: Cached<unknown>;
        if (incoming) {
          const queryArgs: Record<string, string> = { folder: view, page: String(pageNumber), page_size: String(CENTER_PAGE_SIZE) };
          if (q) queryArgs.q = q;
          if (unread) queryArgs.is_read = "false";
          const answer = await request<{ items?: unknown; total?: unknown }>({ method: "GET", path: "/messages", query: queryArgs });
          first = answer;
          next = itemsOf<CenterMessageItem>(answer.data).map((value) => ({ kind: "in", value }));
          const total = Number(answer.data?.total) || 0;
          more = pageNumber * CENTER_PAGE_SIZE < total;
          if (!q && !unread) latest.current.onFolderTotal(account.id, view, total);
          if (view === "trash") {
            const out = await request<{ has_more?: unknown }>({
              method: "GET",
              path: "/outbound",
              query: { trash: "true", page: String(pageNumber) },
            });
            next.push(...itemsOf<CenterOutboundItem>(out.data).map((value) => ({ kind: "out" as const, value })));
            more = more || out.data?.has_more === true;
          }
        } else {
          const queryArgs: Record<string, string> = { page: String(pageNumber) };
          if (view === "drafts") queryArgs.status = "draft";
          const answer = await request<{ has_more?: unknown }>({ method: "GET", path: "/outbound", query: queryArgs });
          first = answer;
          next = itemsOf<CenterOutboundItem>(answer.data).map((value) => ({ kind: "out", value }));
          more = answer.data?.has_more === true;
          if (view === "drafts") {
            const locals = await listCenterDrafts(account.id);
            const localIds = new Set(locals.map((d) => d.id));
            next = next.filter((item) => !localIds.has(item.value.id));
            if (pageNumber === 1) next = [...locals.map((value) => ({ kind: "local" as const, value })), ...next];
          }
          // These views are searched here, not on the server.
          if (q) next = next.filter((item) => matchesSearch(item, q));
        }
        if (mine !== listCounter.current || !live.current || lostRef.current) return;
        if (append) {
          const known = new Set(itemsRef.current.map((i) => i.value.id));
          setItems([...itemsRef.current, ...next.filter((i) => !known.has(i.value.id))]);
        } else setItems(next);
        setPage(pageNumber);
        setHasMore(more);
        setNotice(null);
        setCache({ offline: first.offline === true, cachedAt: text(first.cachedAt) });
      } catch (err) {
        if (mine === listCounter.current) fail(err);
      } finally {
        if (mine === listCounter.current && live.current) setLoading(false);
      }
    },
    // The view is recreated for another account or view.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [account.id, view, blocked, incoming, fail],
  );

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      listCounter.current++;
      openCounter.current++;
    };
  }, []);

  // Page 1 on opening and whenever the search text or the unread filter change.
  useEffect(() => {
    setItems([]);
    clearOpen();
    setSelectedId(null);
    void load(1);
  }, [load, query, unreadOnly]);

  // The poll always reloads page 1 and replaces the list.
  useEffect(() => {
    const timer = window.setInterval(() => {
      if (!busyRef.current && !lostRef.current) void load(1);
    }, CENTER_POLL_MS);
    return () => window.clearInterval(timer);
  }, [load]);

  const refreshSeen = useRef(props.refreshSignal);
  useEffect(() => {
    if (props.refreshSignal === refreshSeen.current) return;
    refreshSeen.current = props.refreshSignal;
    if (props.refreshSignal !== 0) void load(1);
  }, [props.refreshSignal, load]);

  const composeSeen = useRef(props.composeSignal);
  useEffect(() => {
    if (props.composeSignal === composeSeen.current) return;
    composeSeen.current = props.composeSignal;
    if (props.composeSignal !== 0 && !draftRef.current && !lostRef.current) setDraft(newCenterDraft(account.email));
  }, [props.composeSignal, account.email]);

  const openItem = async (id: string) => {
    const item = itemsRef.current.find((i) => i.value.id === id);
    if (!item) return;
    const mine = ++openCounter.current;
    setNotice(null);
    clearOpen();
    setSelectedId(id);
    try {
      if (item.kind === "local") {
        setDraft(item.value);
      } else if (item.kind === "out" && view === "drafts") {
        const local = itemsRef.current.find((i) => i.kind === "local" && i.value.id === id);
        setDraft(local ? (local.value as CenterDraft) : composeOf(item.value, account.email));
      } else if (item.kind === "out") {
        const queryArgs: Record<string, string> = { id };
        if (view === "trash") queryArgs.trash = "true";
        const answer = await request({ method: "GET", path: "/outbound", query: queryArgs });
        if (mine !== openCounter.current || !live.current) return;
        setOutItem(itemsOf<CenterOutboundItem>(answer.data)[0] ?? null);
        setCache({ offline: answer.offline === true, cachedAt: text(answer.cachedAt) });
      } else {
        if (item.value.parse_state !== "parsed") {
          setNotice(t("center.parsePending"));
          return;
        }
        const answer = await request<CenterMessageDetail>({ method: "GET", path: centerPath("messages", id) });
        if (mine !== openCounter.current || !live.current || blocked) return;
        if (!answer.data || typeof answer.data !== "object" || !answer.data.message) throw new CenterError("MAIL_PROTOCOL");
        setDetail(answer.data);
        setCache({ offline: answer.offline === true, cachedAt: text(answer.cachedAt) });
        if (answer.offline || item.value.is_read === true) return;
        await request({ method: "PATCH", path: centerPath("messages", id), body: { is_read: true } });
        if (mine !== openCounter.current || !live.current) return;
        const rest = unreadRef.current
          ? itemsRef.current.filter((i) => i.value.id !== id)
          : itemsRef.current.map((i) => (i.kind === "in" && i.value.id === id ? { ...i, value: { ...i.value, is_read: true } } : i));
        setItems(rest);
        latest.current.onChanged();
      }
    } catch (err) {
      if (mine === openCounter.current) fail(err);
    }
  };

  const act = async (ids: string[], action: CenterAction): Promise<number | undefined> => {
    if (busyRef.current || (ids.length === 0 && action !== "folder_read")) return undefined;
    setBusy(true);
    setNotice(null);
    let count = 0;
    try {
      if (action === "folder_read") {
        const answer = await request<{ updated?: unknown }>({
          method: "POST",
          path: "/message-actions",
          body: { action: "mark_read", folder: view },
        });
        if (typeof answer.data?.updated !== "number") throw new CenterError("MAIL_PROTOCOL");
        count = answer.data.updated;
      } else {
        for (const id of ids) {
          const item = itemsRef.current.find((i) => i.value.id === id);
          if (!item) throw new CenterError("MAIL_NOT_FOUND");
          if (action === "trash" || action === "restore") {
            const neverSaved = item.kind === "local" && item.value.revision === "new" && !item.value.attempt;
            if (!neverSaved) {
              if (item.kind === "in") {
                await request({ method: "POST", path: "/message-actions", body: { action, ids: [id] } });
              } else {
                await request({ method: "POST", path: "/outbound-actions", body: { action: `${action}_outbound`, ids: [id] } });
              }
            }
            if (item.kind === "local") await removeCenterDraft(account.id, id);
            if (id === selectedId) clearOpen();
          } else if (item.kind === "in") {
            const body =
              action === "read" || action === "unread"
                ? { is_read: action === "read" }
                : { starred: action === "star" ? item.value.starred !== true : action === "flag" };
            await request({ method: "PATCH", path: centerPath("messages", id), body });
          }
          count++;
        }
      }
      await load(1);
      latest.current.onChanged();
      return count;
    } catch (err) {
      fail(err);
      return undefined;
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const envelopes = useMemo(() => items.map((item) => centerEnvelope(item, account, view)), [items, account, view]);

  // Flag changes that the list applies at once are copied back onto the received items.
  const onMessagesChange = (update: MessagesUpdate) => {
    const byId = new Map(update(envelopes).map((m) => [m.id, m]));
    setItems(
      itemsRef.current.map((item) => {
        const m = byId.get(item.value.id);
        return item.kind === "in" && m ? { ...item, value: { ...item.value, is_read: m.flags.seen, starred: m.flags.flagged } } : item;
      }),
    );
  };

  const listed = (n: number | undefined) => {
    if (n === undefined) throw new Error(t("mail.messagesChanged"));
    return n;
  };
  const mark = async (ids: string[], patch: FlagPatch) => {
    const action: CenterAction | null =
      patch.deleted === true
        ? "trash"
        : patch.flagged === true
          ? "flag"
          : patch.flagged === false
            ? "unstar"
            : patch.seen === true
              ? "read"
              : patch.seen === false
                ? "unread"
                : null;
    return listed(action ? await act(ids, action) : 0);
  };

  const reply = (mode: "reply" | "reply_all" | "forward") => {
    if (detail) setDraft(answerDraft(account, detail, mode));
  };

  const saveAttachment = (r: CenterRequest, filename: string) =>
    void centerCall("center_attachment_save", {
      accountId: account.id,
      request: { method: r.method, path: r.path, query: r.query ?? {}, body: null },
      filename,
    }).catch(fail);

  const selectedItem = items.find((i) => i.value.id === selectedId);
  const shortcutsOn = !blocked && !account.disabled && !lost && !busy;
  useListShortcuts({
    enabled: shortcutsOn,
    ids: envelopes.map((m) => m.id),
    selectedId,
    select: (id) => void openItem(id),
    star: () => selectedItem?.kind === "in" && void act([selectedItem.value.id], "star"),
    remove: () => selectedId && setDeleteIds([selectedId]),
    reply: () => reply("reply"),
    replyAll: () => reply("reply_all"),
    forward: () => reply("forward"),
    help: props.onHelp,
    compose: () => !draftRef.current && !lostRef.current && setDraft(newCenterDraft(account.email)),
  });

  if (blocked || lost) {
    return (
      <div className={styles.blocked} data-testid="center-mailbox">
        <p>{t("center.permissionChanged")}</p>
        <Button variant="primary" onClick={props.onConnect}>
          {t("center.reconnect")}
        </Button>
      </div>
    );
  }

  const cachedTime = cache.cachedAt ? new Date(cache.cachedAt) : null;
  const offlineTime = cachedTime && !Number.isNaN(cachedTime.getTime()) ? cachedTime.toLocaleString(locale) : "";

  let reader;
  if (detail) {
    const m = detail.message;
    const from = senderParts(m.sender ?? "");
    reader = (
      <ReaderPane
        key={m.id}
        messageId={`center:${account.id}:${m.id}`}
        onOpenAiSettings={props.onOpenAiSettings}
        message={{
          subject: m.subject ?? "",
          fromName: from.name,
          fromAddr: from.address,
          to: (m.recipients ?? []).join(", "),
          date: m.received_at ?? "",
        }}
        body={{
          text: m.text_body ?? "",
          html: null,
          truncated: false,
          remoteImagesBlocked: false,
          attachments: (detail.attachments ?? []).map((a) => ({
            id: String(a.part_index),
            filename: a.filename ?? "",
            size: a.byte_size ?? 0,
            dangerous: a.scan_status !== "clean",
            mime: a.content_type ?? "",
          })),
          onSaveAttachmentPart: (part) => {
            const a = detail.attachments?.find((x) => String(x.part_index) === part);
            saveAttachment({ method: "GET", path: centerPath("messages", m.id, "attachments", part) }, a?.filename ?? "");
          },
        }}
        onReply={() => reply("reply")}
        onReplyAll={() => reply("reply_all")}
        onForward={() => reply("forward")}
        onDelete={() => setDeleteIds([m.id])}
        onStar={() => void act([m.id], "star")}
        onOpenLink={(url) => void openExternal(url)}
      />
    );
  } else if (outItem) {
    const p = outItem.payload ?? {};
    const status = text(outItem.status);
    reader = (
      <>
        <div className={styles.status} role="status">
          {t(`center.status.${status}`)}
          {outItem.last_error !== undefined && outItem.last_error !== null && ` · ${t("center.verifySending")}`}
        </div>
        <ReaderPane
          key={outItem.id}
          outgoingAiScope={{ kind: "composer", accountId: `center:${account.id}` }}
          onOpenAiSettings={props.onOpenAiSettings}
          message={{
            subject: p.subject ?? "",
            fromName: account.displayName,
            fromAddr: outItem.mailbox ?? account.email,
            to: (p.to ?? []).join(", "),
            date: outItem.created_at ?? "",
          }}
          body={{
            text: p.text ?? "",
            html: null,
            truncated: false,
            remoteImagesBlocked: false,
            attachments: (p.attachments ?? []).map((a, index) => ({
              id: String(index),
              filename: a.filename ?? "",
              mime: a.content_type ?? "",
              size: a.byte_size ?? 0,
              dangerous: false,
            })),
            onSaveAttachmentPart: (index) => {
              const queryArgs: Record<string, string> = { id: outItem.id, attachment: index };
              if (view === "trash") queryArgs.trash = "true";
              saveAttachment({ method: "GET", path: "/outbound", query: queryArgs }, p.attachments?.[Number(index)]?.filename ?? "");
            },
          }}
          onDelete={() => setDeleteIds([outItem.id])}
        />
      </>
    );
  } else {
    reader = <EmptyState size="lg" icon={<MailOpen size={48} />} title={t("mail.selectPrompt")} description={t("center.readerHint")} />;
  }

  const closeDraft = (queued: boolean) => {
    setDraft(null);
    void load(1).then(() => {
      if (queued && live.current) setNotice(t("center.queued"));
    });
  };

  return (
    <div className={styles.view} data-testid="center-mailbox">
      <section className={styles.listPane} aria-label={t("center.title")} aria-busy={loading || busy}>
        <div className={styles.listHeader}>{t(`center.views.${view}`)}</div>
        {cache.offline && (
          <div className={styles.notice} role="status">
            {t("center.offline", { time: offlineTime })}
          </div>
        )}
        {notice && (
          <div className={styles.notice} role="alert">
            <span>{notice}</span>
            <Button size="sm" onClick={() => void load(1)}>
              {t("center.refresh")}
            </Button>
          </div>
        )}
        <div className={styles.listBody}>
          <MessageList
            folder={props.folder}
            messages={envelopes}
            onMessagesChange={onMessagesChange}
            onAccountChanged={() => latest.current.onChanged()}
            onReload={async () => {
              await load(1);
              return true;
            }}
            filter={unreadOnly ? "unread" : "all"}
            onToggleUnread={incoming ? () => setUnreadOnly((u) => !u) : undefined}
            onSync={() => void load(1)}
            supportsFlags={incoming}
            canMark={(m: MessageEnvelope) => itemsRef.current.some((i) => i.kind === "in" && i.value.id === m.id)}
            operations={{
              mark,
              ...(incoming ? { markFolderRead: async () => listed(await act([], "folder_read")) } : {}),
              ...(view === "trash" ? { restore: async (ids: string[]) => listed(await act(ids, "restore")) } : {}),
            }}
            selectedId={selectedId}
            density={props.density}
            onSelect={(id) => void openItem(id)}
          />
        </div>
        {hasMore && (
          <div className={styles.loadMore}>
            <Button size="sm" disabled={loading || busy} onClick={() => void load(page + 1, true)}>
              {t("center.loadMore")}
            </Button>
          </div>
        )}
      </section>
      <section className={styles.readerPane}>{reader}</section>
      {draft && (
        <CenterComposer
          key={draft.id}
          accountId={account.id}
          initial={draft}
          onClose={() => closeDraft(false)}
          onQueued={() => closeDraft(true)}
          onAccessLost={fail}
        />
      )}
      <Modal open={deleteIds.length > 0} title={t("mail.deleteTitle")} onClose={() => setDeleteIds([])}>
        <p>{t("mail.deleteConfirm", { n: deleteIds.length })}</p>
        <div className={styles.confirmActions}>
          <Button
            variant="danger"
            disabled={busy}
            onClick={() => {
              const ids = deleteIds;
              setDeleteIds([]);
              void act(ids, "trash");
            }}
          >
            {t("common.delete")}
          </Button>
        </div>
      </Modal>
    </div>
  );
}
