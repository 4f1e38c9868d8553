// The rows of a message list. Only the rows in view (plus an overscan) are
// mounted: rows have a fixed height per density, day headings are items of
// a fixed height too, so every item's offset is known without measuring.
// A windowed view gives the messages of its loaded window and the window's
// range; the rows outside it are drawn as empty rows of the same height.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useStartupEnded } from "../app/useStartupEnded";
import { cx } from "../components/cx";
import { Mail, MailOpen, Paperclip, Star, Trash2, TriangleAlert } from "../components/icons";
import { useLatestCallback } from "../components/useLatestCallback";
import { useLocale } from "../i18n/LocaleProvider";
import type { Locale, TFunction } from "../i18n/types";
import { dayLabel, parseInstant, rowTimeText } from "./dates";
import styles from "./MessageRows.module.css";
import type { ListRange } from "./messageWindow";
import { ROW_HEIGHTS, type Density, type FocusTarget, type MessageEnvelope } from "./types";

export const HEADING_HEIGHT = 28;
const OVERSCAN_ROWS = 10;
// Before the pane has been measured (and in test DOMs without layout).
const FALLBACK_VIEWPORT = 1000;

export interface MessageRowsProps {
  messages: MessageEnvelope[];
  selectedId?: string | null;
  density: Density;
  onSelect: (id: string) => void;
  onToggleRead?: (id: string) => void;
  onStar?: (id: string) => void;
  onDelete?: (id: string) => void;
  checkedIds?: ReadonlySet<string>;
  onCheck?: (id: string) => void;
  disabled?: boolean;
  canMark?: (message: MessageEnvelope) => boolean;
  focusTarget?: FocusTarget | null;
  rowBadge?: (message: MessageEnvelope) => ReactNode;
  /** The messages are rows offset.. of a view of total rows (default: the whole view). */
  range?: ListRange;
  /** The view indices of the rows on screen, with the overscan, as they change. */
  onRangeChange?: (first: number, last: number) => void;
}

type Item = { kind: "head"; label: string; top: number } | { kind: "row"; index: number; top: number };

export interface Layout {
  items: Item[];
  rowItem: Int32Array; // message index → item index
  total: number;
}

function localDayKey(date: string | null | undefined): number | null {
  const ms = parseInstant(date);
  if (Number.isNaN(ms)) return null;
  const d = new Date(ms);
  return d.getFullYear() * 10000 + d.getMonth() * 100 + d.getDate();
}

/** Items in display order with their offsets; a heading goes before each new day. */
export function layoutRows(
  messages: MessageEnvelope[],
  rowHeight: number,
  locale: Locale,
  t: TFunction,
  now: number,
): Layout {
  const items: Item[] = [];
  const rowItem = new Int32Array(messages.length);
  const labels = new Map<number, string>();
  let previousLabel = "";
  let top = 0;
  messages.forEach((message, index) => {
    const key = localDayKey(message.date);
    let label = "";
    if (key !== null) {
      label = labels.get(key) ?? dayLabel(message.date, locale, t, now);
      labels.set(key, label);
    }
    if (label !== "" && label !== previousLabel) {
      items.push({ kind: "head", label, top });
      top += HEADING_HEIGHT;
    }
    previousLabel = label;
    rowItem[index] = items.length;
    items.push({ kind: "row", index, top });
    top += rowHeight;
  });
  return { items, rowItem, total: top };
}

function itemHeight(item: Item, rowHeight: number): number {
  return item.kind === "head" ? HEADING_HEIGHT : rowHeight;
}

/** Index of the last item whose top is at or above `offset`. */
function itemAt(items: Item[], offset: number): number {
  let lo = 0;
  let hi = items.length - 1;
  let found = 0;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (items[mid].top <= offset) {
      found = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  return found;
}

/** Where the window's layout sits among the rows of the whole view. */
export interface Geometry {
  layout: Layout;
  offset: number;
  /** Rows of the window. */
  count: number;
  /** Rows of the view. */
  total: number;
  rowHeight: number;
}

function windowTop(g: Geometry): number {
  return g.offset * g.rowHeight;
}

export function geometryHeight(g: Geometry): number {
  return windowTop(g) + g.layout.total + (g.total - g.offset - g.count) * g.rowHeight;
}

/** The top of the row with view index `index`. */
export function viewTop(g: Geometry, index: number): number {
  if (index < g.offset) return index * g.rowHeight;
  if (index < g.offset + g.count) return windowTop(g) + g.layout.items[g.layout.rowItem[index - g.offset]].top;
  return windowTop(g) + g.layout.total + (index - g.offset - g.count) * g.rowHeight;
}

/** The view index of the row at `y` (a heading counts as the row under it). */
export function viewIndexAt(g: Geometry, y: number): number {
  if (g.total === 0) return 0;
  const top = windowTop(g);
  let index: number;
  if (y < top) index = Math.floor(Math.max(0, y) / g.rowHeight);
  else if (y < top + g.layout.total && g.count > 0) {
    let i = itemAt(g.layout.items, y - top);
    while (i < g.layout.items.length - 1 && g.layout.items[i].kind === "head") i++;
    const item = g.layout.items[i];
    index = g.offset + (item.kind === "row" ? item.index : g.count - 1);
  } else index = g.offset + g.count + Math.floor((y - top - g.layout.total) / g.rowHeight);
  return Math.min(g.total - 1, Math.max(0, index));
}

/**
 * Row slots for the mounted messages: a message keeps its slot while it stays
 * mounted, and a message coming into view takes a slot that one leaving it
 * freed, so scrolling updates the same few row elements instead of building
 * new ones for every row that passes.
 */
export function assignSlots(previous: ReadonlyMap<string, number>, ids: readonly string[]): Map<string, number> {
  const next = new Map<string, number>();
  const used = new Set<number>();
  for (const id of ids) {
    const slot = previous.get(id);
    if (slot !== undefined && !used.has(slot)) {
      next.set(id, slot);
      used.add(slot);
    }
  }
  let free = 0;
  for (const id of ids) {
    if (next.has(id)) continue;
    while (used.has(free)) free++;
    next.set(id, free);
    used.add(free);
  }
  return next;
}

export function MessageRows({
  messages,
  selectedId,
  density,
  onSelect,
  onToggleRead,
  onStar,
  onDelete,
  checkedIds,
  onCheck,
  disabled = false,
  canMark = () => true,
  focusTarget,
  rowBadge,
  range,
  onRangeChange,
}: MessageRowsProps) {
  const { locale, t } = useLocale();
  // The rows' quick actions are hidden until a row is hovered or focused, and
  // their buttons and icons were a third of the first inbox's render: they
  // come once the start has drawn it.
  const withActions = useStartupEnded();
  const rowHeight = ROW_HEIGHTS[density];
  const scrollRef = useRef<HTMLDivElement>(null);
  const rowRefs = useRef(new Map<string, HTMLDivElement>());
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(0);
  const [focusedId, setFocusedId] = useState<string | null>(null);
  const [pendingFocus, setPendingFocus] = useState<string | null>(null);
  // The day of "today" is fixed per layout; a list left open over midnight
  // keeps its headings until the messages change.
  const layout = useMemo(() => layoutRows(messages, rowHeight, locale, t, Date.now()), [messages, rowHeight, locale, t]);
  const indexById = useMemo(() => new Map(messages.map((m, i) => [m.id, i])), [messages]);
  const offset = range?.offset ?? 0;
  const total = range ? Math.max(range.total, offset + messages.length) : messages.length;
  const geometry = useMemo<Geometry>(
    () => ({ layout, offset, count: messages.length, total, rowHeight }),
    [layout, offset, messages.length, total, rowHeight],
  );
  const previousGeometry = useRef(geometry);

  useEffect(() => {
    const el = scrollRef.current;
    if (!el) return;
    setViewport(el.clientHeight);
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setViewport(el.clientHeight));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const height = viewport > 0 ? viewport : FALLBACK_VIEWPORT;

  // A new focus target: scroll its row into the middle, mount it, then focus it.
  useEffect(() => {
    if (!focusTarget) return;
    const index = indexById.get(focusTarget.id);
    const el = scrollRef.current;
    if (index === undefined || !el) return;
    const top = viewTop(geometry, offset + index);
    const wanted = Math.max(0, top - (height - rowHeight) / 2);
    el.scrollTop = wanted;
    setScrollTop(el.scrollTop || wanted);
    setPendingFocus(focusTarget.id);
    // Only a new target object moves the focus, not a new list.
  }, [focusTarget]);

  useLayoutEffect(() => {
    if (!pendingFocus) return;
    const row = rowRefs.current.get(pendingFocus);
    if (!row) return;
    row.focus({ preventScroll: true });
    setPendingFocus(null);
  });

  // A window that moved keeps the row at the top of the pane in place: the
  // day headings of rows that were not loaded before can shift it.
  useLayoutEffect(() => {
    const before = previousGeometry.current;
    previousGeometry.current = geometry;
    const el = scrollRef.current;
    if (!el || before.offset === geometry.offset || before === geometry) return;
    const anchor = viewIndexAt(before, el.scrollTop);
    const wanted = viewTop(geometry, anchor) + (el.scrollTop - viewTop(before, anchor));
    if (Math.abs(wanted - el.scrollTop) < 1) return;
    el.scrollTop = wanted;
    setScrollTop(el.scrollTop || wanted);
  }, [geometry]);

  const overscan = OVERSCAN_ROWS * rowHeight;
  const firstShown = viewIndexAt(geometry, scrollTop - overscan);
  const lastShown = viewIndexAt(geometry, scrollTop + height + overscan);
  useEffect(() => {
    if (total > 0) onRangeChange?.(firstShown, lastShown);
  }, [firstShown, lastShown, total, onRangeChange]);

  // Window items to mount, and the view indices of empty rows outside the window.
  const mounted = useMemo(() => {
    const { items } = layout;
    const chosen = new Set<number>();
    if (items.length > 0) {
      const top = windowTop(geometry);
      const from = scrollTop - overscan - top;
      const to = scrollTop + height + overscan - top;
      if (to >= 0 && from < layout.total) {
        const first = itemAt(items, Math.max(0, from));
        const last = itemAt(items, to);
        for (let i = first; i <= last; i++) chosen.add(i);
      }
    }
    for (const id of [selectedId, focusedId, pendingFocus]) {
      const index = id ? indexById.get(id) : undefined;
      if (index !== undefined) chosen.add(layout.rowItem[index]);
    }
    return [...chosen].sort((a, b) => a - b);
  }, [layout, geometry, scrollTop, height, overscan, selectedId, focusedId, pendingFocus, indexById]);
  const empty: number[] = [];
  for (let v = firstShown; v <= lastShown && total > 0; v++) {
    if (v < offset || v >= offset + messages.length) empty.push(v);
  }

  const pinned = useMemo(() => {
    const { items } = layout;
    const y = scrollTop - windowTop(geometry);
    if (items.length === 0 || scrollTop <= 0 || y < 0 || y >= layout.total) return null;
    for (let i = itemAt(items, y); i >= 0; i--) {
      const item = items[i];
      if (item.kind === "head") return item.label;
    }
    return null;
  }, [layout, geometry, scrollTop]);

  const slots = useRef(new Map<string, number>());
  const mountedIds: string[] = [];
  for (const itemIndex of mounted) {
    const item = layout.items[itemIndex];
    if (item.kind === "row") mountedIds.push(messages[item.index].id);
  }
  slots.current = assignSlots(slots.current, mountedIds);
  const emptySlots = useRef(new Map<string, number>());
  emptySlots.current = assignSlots(emptySlots.current, empty.map(String));

  const onFocusChange = useCallback(
    (id: string, inside: boolean) => setFocusedId((current) => (inside ? id : current === id ? null : current)),
    [],
  );

  // The rows get handlers that stay the same and call the newest ones given,
  // so a list drawn again (a page of the window arrived) draws again only the
  // rows whose message or state changed, not every mounted row.
  const select = useLatestCallback((id: string) => onSelect(id));
  const toggleRead = useLatestCallback((id: string) => onToggleRead?.(id));
  const star = useLatestCallback((id: string) => onStar?.(id));
  const remove = useLatestCallback((id: string) => onDelete?.(id));
  const check = useLatestCallback((id: string) => onCheck?.(id));

  return (
    <div
      ref={scrollRef}
      className={styles.list}
      role="listbox"
      aria-label={t("mail.listAria")}
      aria-multiselectable={onCheck ? true : undefined}
      data-density={density}
      onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}
    >
      {pinned && (
        <div className={styles.pin} role="presentation">
          <div className={cx(styles.groupHead, styles.pinnedHead)}>{pinned}</div>
        </div>
      )}
      <div className={styles.spacer} role="presentation" style={{ height: `${geometryHeight(geometry)}px` }}>
        {empty.map((v) => (
          <div
            key={`e${emptySlots.current.get(String(v))}`}
            className={styles.emptyRow}
            role="presentation"
            aria-hidden="true"
            style={{ top: `${viewTop(geometry, v)}px`, height: `${rowHeight}px` }}
          />
        ))}
        {mounted.map((itemIndex) => {
          const item = layout.items[itemIndex];
          if (item.kind === "head") {
            const style = { top: `${windowTop(geometry) + item.top}px`, height: `${itemHeight(item, rowHeight)}px` };
            return (
              <div key={`h${itemIndex}`} className={styles.groupHead} role="presentation" style={style}>
                {item.label}
              </div>
            );
          }
          const message = messages[item.index];
          return (
            <Row
              key={`r${slots.current.get(message.id)}`}
              rowRefs={rowRefs.current}
              message={message}
              position={offset + item.index + 1}
              setSize={total}
              top={windowTop(geometry) + item.top}
              rowHeight={rowHeight}
              density={density}
              locale={locale}
              t={t}
              selected={message.id === selectedId}
              checked={checkedIds?.has(message.id) ?? false}
              onCheck={onCheck && check}
              isFocusTarget={focusTarget?.id === message.id}
              disabled={disabled}
              markable={canMark(message)}
              onSelect={select}
              onToggleRead={onToggleRead && toggleRead}
              onStar={onStar && star}
              onDelete={onDelete && remove}
              withActions={withActions}
              badge={rowBadge?.(message)}
              onFocusChange={onFocusChange}
            />
          );
        })}
      </div>
    </div>
  );
}

interface RowProps {
  /** Where the row's element is kept by message id, for moving the focus to it. */
  rowRefs: Map<string, HTMLDivElement>;
  message: MessageEnvelope;
  position: number;
  setSize: number;
  top: number;
  rowHeight: number;
  density: Density;
  locale: Locale;
  t: TFunction;
  selected: boolean;
  checked: boolean;
  onCheck?: (id: string) => void;
  isFocusTarget: boolean;
  disabled: boolean;
  markable: boolean;
  onSelect: (id: string) => void;
  onToggleRead?: (id: string) => void;
  onStar?: (id: string) => void;
  onDelete?: (id: string) => void;
  /** The quick actions, shown only while the row is hovered or focused. */
  withActions: boolean;
  badge?: ReactNode;
  onFocusChange: (id: string, inside: boolean) => void;
}

export function rowAccessibleName(message: MessageEnvelope, time: string, t: TFunction): string {
  let name = "";
  if (!message.flags.seen) name += `${t("mail.unreadAria")} `;
  if (message.flags.flagged) name += `${t("actions.star")} `;
  name += `${message.fromName} ${message.subject} ${time}`;
  if (message.hasAttachments) name += ` ${t("mail.hasAttachments")}`;
  return name;
}

// The rows' icons are made once: a row that scrolls in with another message
// draws again, and React skips an element it was given before unchanged, so
// the icons' SVG trees are not built anew for every row that passes.
const STAR_MARK = <Star size={14} className={styles.starMark} aria-hidden="true" />;
const ATTACHMENT_MARK = <Paperclip size={14} aria-hidden="true" />;
const OVERSIZED_MARK = <TriangleAlert size={12} aria-hidden="true" />;
const MARK_UNREAD_ICON = <Mail size={16} />;
const MARK_READ_ICON = <MailOpen size={16} />;
const STAR_ICON = <Star size={16} />;
const DELETE_ICON = <Trash2 size={16} />;

// Memoised: while the list scrolls, only the rows that change draw again.
const Row = memo(function Row({
  rowRefs,
  message,
  position,
  setSize,
  top,
  rowHeight,
  density,
  locale,
  t,
  selected,
  checked,
  onCheck,
  isFocusTarget,
  disabled,
  markable,
  onSelect,
  onToggleRead,
  onStar,
  onDelete,
  withActions,
  badge,
  onFocusChange,
}: RowProps) {
  const { id, flags } = message;
  const time = rowTimeText(message.date, locale);
  const subject = message.subject || t("reader.noSubject");
  const isSelected = selected;
  const stop = (event: { stopPropagation: () => void }) => event.stopPropagation();
  const ref = useCallback(
    (el: HTMLDivElement | null) => {
      if (el) rowRefs.set(id, el);
      else rowRefs.delete(id);
    },
    [rowRefs, id],
  );
  return (
    <div
      ref={ref}
      role="option"
      tabIndex={-1}
      aria-selected={onCheck ? checked : isSelected}
      aria-setsize={setSize}
      aria-posinset={position}
      aria-label={rowAccessibleName(message, time, t)}
      data-message-id={id}
      data-row-height={rowHeight}
      className={cx(
        styles.row,
        !flags.seen && styles.unread,
        isSelected && styles.selected,
        checked && styles.checked,
        isFocusTarget && !flags.seen && styles.unreadTarget,
      )}
      style={{ top: `${top}px`, height: `${rowHeight}px` }}
      onClick={() => {
        if (!disabled) onSelect(id);
      }}
      onFocus={() => onFocusChange(id, true)}
      onBlur={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget as Node | null)) onFocusChange(id, false);
      }}
    >
      {onCheck && (
        <input
          type="checkbox"
          className={styles.checkbox}
          aria-label={t("mail.selectMessage", { subject })}
          checked={checked}
          disabled={disabled}
          onClick={stop}
          onChange={() => onCheck(id)}
        />
      )}
      <div className={styles.body}>
        <div className={styles.top}>
          <span className={styles.from}>{message.fromName || message.fromAddr}</span>
          <span className={styles.time}>{time}</span>
        </div>
        <div className={styles.subject}>
          {flags.flagged && STAR_MARK}
          <span className={styles.subjectText}>{subject}</span>
          {message.hasAttachments && ATTACHMENT_MARK}
          {badge}
          {message.oversized && (
            <span className={styles.oversized}>
              {OVERSIZED_MARK}
              {t("mail.oversized")}
            </span>
          )}
        </div>
        {density !== "compact" && <div className={styles.preview}>{message.preview ?? ""}</div>}
      </div>
      {withActions && ((onToggleRead && markable) || (onStar && markable) || onDelete) ? (
        <div className={styles.actions}>
          {onToggleRead && markable && (
            <QuickAction
              label={flags.seen ? t("mail.markUnread") : t("mail.markRead")}
              disabled={disabled}
              onClick={() => onToggleRead(id)}
            >
              {flags.seen ? MARK_UNREAD_ICON : MARK_READ_ICON}
            </QuickAction>
          )}
          {onStar && markable && (
            <QuickAction
              label={t("actions.star")}
              disabled={disabled}
              className={cx(styles.starBtn, flags.flagged && styles.starOn)}
              onClick={() => onStar(id)}
            >
              {STAR_ICON}
            </QuickAction>
          )}
          {onDelete && (
            <QuickAction label={t("common.delete")} disabled={disabled} onClick={() => onDelete(id)}>
              {DELETE_ICON}
            </QuickAction>
          )}
        </div>
      ) : null}
    </div>
  );
});

function QuickAction(props: {
  label: string;
  disabled: boolean;
  className?: string;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      className={cx(styles.quick, props.className)}
      aria-label={props.label}
      title={props.label}
      disabled={props.disabled}
      onClick={(event) => {
        event.stopPropagation();
        props.onClick();
      }}
    >
      {props.children}
    </button>
  );
}
