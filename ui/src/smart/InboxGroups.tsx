// The smart inbox groups of one folder: its messages by class, the groups
// as drop targets that file a message under another class, and the rule
// the back end suggests once a sender's mail has been filed the same way
// twice. A host shows it; the window's frame does not.
import { useEffect, useRef, useState, type DragEvent } from "react";
import { invokeCommand } from "../commands";
import { Button } from "../components/Button";
import { useT } from "../i18n/LocaleProvider";
import { MESSAGE_CLASSES, normalizeBuckets, suggestionFrom, withoutMessage, type InboxBucket, type MessageClass, type RuleSuggestion } from "./buckets";
import styles from "./smart.module.css";

export interface InboxGroupsProps {
  folderId: string | null | undefined;
  enabled?: boolean;
  selectedMessageId?: string | null;
  onSelectMessage?: (messageId: string) => void;
  onCorrect?: (messageId: string, cls: MessageClass) => void;
  onCleanup?: (cls: MessageClass) => void;
  onApplySuggestion?: (suggestion: RuleSuggestion) => void;
  onDismissSuggestion?: () => void;
}

const BUCKET_LIMIT = 200;
const emptyBuckets = () => normalizeBuckets(null);
const messageOf = (error: { message?: unknown } | undefined) => String(error?.message ?? "");

export function InboxGroups({
  folderId,
  enabled = true,
  selectedMessageId,
  onSelectMessage,
  onCorrect,
  onCleanup,
  onApplySuggestion,
  onDismissSuggestion,
}: InboxGroupsProps) {
  const t = useT();
  const [buckets, setBuckets] = useState<InboxBucket[]>(emptyBuckets);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [suggestion, setSuggestion] = useState<RuleSuggestion | null>(null);
  const [open, setOpen] = useState<Record<MessageClass, boolean>>({ important: true, notification: false, newsletter: false, promotion: false });
  const [over, setOver] = useState<MessageClass | null>(null);
  // The folder shown (bumped when it changes or the view goes) and the
  // latest bucket request: an answer for another folder, or one a newer
  // request has overtaken, is dropped.
  const shown = useRef(0);
  const requests = useRef(0);
  const label = (cls: MessageClass) => t(`ai.smartInbox.class.${cls}`);

  const load = async (folder: string, view: number) => {
    const mine = ++requests.current;
    const answer = await invokeCommand("ai_inbox_buckets", { folderId: folder, limit: BUCKET_LIMIT });
    if (view !== shown.current || mine !== requests.current) return;
    setLoaded(true);
    if (answer.ok) {
      setBuckets(normalizeBuckets(answer.data));
      setError(null);
    } else {
      setError(messageOf(answer.error));
    }
  };

  useEffect(() => {
    const view = ++shown.current;
    setBuckets(emptyBuckets());
    setLoaded(false);
    setError(null);
    setSuggestion(null);
    if (!enabled || !folderId) return;
    void load(folderId, view);
    // Classification runs beside the first load; the groups are read again
    // once it answered, whether it labelled anything or failed.
    void invokeCommand("ai_classify_now", { folderId }).then(() => {
      if (view === shown.current) void load(folderId, view);
    });
    return () => {
      shown.current += 1;
    };
  }, [enabled, folderId]);

  if (!enabled) return null;

  const correct = async (messageId: string, cls: MessageClass) => {
    const folder = folderId;
    const view = shown.current;
    const answer = await invokeCommand<{ suggestion?: unknown }>("ai_classify_correct", { messageId, class: cls });
    if (view !== shown.current || !folder) return;
    if (!answer.ok) {
      setError(messageOf(answer.error));
      return;
    }
    setBuckets((current) => withoutMessage(current, messageId));
    const offered = suggestionFrom(answer.data?.suggestion);
    if (offered) setSuggestion(offered);
    onCorrect?.(messageId, cls);
    void load(folder, view);
  };

  const keep = async () => {
    if (!suggestion) return;
    const kept = suggestion;
    const view = shown.current;
    const answer = await invokeCommand("ai_apply_rule_suggestion", { suggestion: kept });
    if (view !== shown.current) return;
    if (!answer.ok) {
      setError(messageOf(answer.error));
      return;
    }
    setSuggestion((current) => (current === kept ? null : current));
    onApplySuggestion?.(kept);
  };

  const later = () => {
    setSuggestion(null);
    onDismissSuggestion?.();
  };

  const dropOn = (cls: MessageClass) => (event: DragEvent<HTMLElement>) => {
    event.preventDefault();
    setOver(null);
    const messageId = event.dataTransfer?.getData("text/plain") ?? "";
    if (messageId.trim() === "") return;
    void correct(messageId, cls);
  };
  const dragOver = (cls: MessageClass) => (event: DragEvent<HTMLElement>) => {
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = "move";
    setOver(cls);
  };
  const dragLeave = (cls: MessageClass) => (event: DragEvent<HTMLElement>) => {
    if (event.currentTarget.contains(event.relatedTarget as Node | null)) return;
    setOver((current) => (current === cls ? null : current));
  };

  return (
    <section className={styles.view} data-testid="inbox-groups" aria-label={t("mail.smartInbox.title")}>
      <div className={styles.header}>
        <h3 className={styles.title}>{t("mail.smartInbox.title")}</h3>
        <Button size="sm" data-testid="inbox-refresh" onClick={() => folderId && void load(folderId, shown.current)}>
          {t("common.more")}
        </Button>
      </div>
      {error && (
        <p role="alert" className={styles.error} data-testid="inbox-groups-error">
          {error}
        </p>
      )}
      {suggestion && (
        <div role="status" className={styles.suggestion} data-testid="rule-suggestion">
          <p className={styles.line}>
            {t("mail.smartInbox.ruleSuggest", { count: suggestion.count, value: suggestion.value, cls: label(suggestion.class) })}
          </p>
          <div className={styles.actions}>
            <Button size="sm" data-testid="rule-suggestion-later" onClick={later}>
              {t("mail.smartInbox.ruleSuggestLater")}
            </Button>
            <Button size="sm" variant="primary" data-testid="rule-suggestion-keep" onClick={() => void keep()}>
              {t("mail.smartInbox.ruleSuggestKeep")}
            </Button>
          </div>
        </div>
      )}
      {!loaded && <p className={styles.muted}>{t("common.loading")}</p>}
      {MESSAGE_CLASSES.map((cls) => {
        const bucket = buckets.find((b) => b.class === cls)!;
        const count = bucket.messageIds.length;
        const expanded = open[cls];
        return (
          <div
            key={cls}
            className={styles.group}
            data-testid={`inbox-group-${cls}`}
            data-count={count}
            data-drag-over={over === cls || undefined}
            onDragEnter={dragOver(cls)}
            onDragOver={dragOver(cls)}
            onDragLeave={dragLeave(cls)}
            onDrop={dropOn(cls)}
          >
            <div className={styles.groupHead}>
              <button
                type="button"
                className={styles.toggle}
                data-testid={`inbox-group-toggle-${cls}`}
                aria-expanded={expanded}
                onClick={() => setOpen((current) => ({ ...current, [cls]: !current[cls] }))}
              >
                <span aria-hidden="true">{expanded ? "▾" : "▸"}</span>
                <span>{label(cls)}</span>
                <span className={styles.count}>{count}</span>
              </button>
              {bucket.hasUnclassified && (
                <span className={styles.badge} data-testid={`inbox-unclassified-${cls}`}>
                  {t("mail.smartInbox.unclassified")}
                </span>
              )}
              {(cls === "promotion" || cls === "newsletter") && count > 0 && (
                <Button size="sm" className={styles.end} data-testid={`inbox-cleanup-${cls}`} onClick={() => onCleanup?.(cls)}>
                  {t("mail.smartInbox.cleanupThis")}
                </Button>
              )}
            </div>
            {expanded && (
              <ul className={styles.items} data-testid={`inbox-list-${cls}`}>
                {count === 0 ? (
                  <li className={styles.muted}>{t(`ai.smartInbox.empty.${cls}`)}</li>
                ) : (
                  bucket.messageIds.map((id) => (
                    <li key={id}>
                      <button
                        type="button"
                        draggable
                        className={styles.item}
                        data-testid={`inbox-item-${cls}-${id}`}
                        data-selected={id === selectedMessageId || undefined}
                        aria-current={id === selectedMessageId || undefined}
                        title={t("mail.smartInbox.correctTo", { cls: label(cls) })}
                        onClick={() => onSelectMessage?.(id)}
                        onDragStart={(event) => {
                          event.dataTransfer?.setData("text/plain", id);
                          if (event.dataTransfer) event.dataTransfer.effectAllowed = "move";
                        }}
                      >
                        {id}
                      </button>
                    </li>
                  ))
                )}
              </ul>
            )}
          </div>
        );
      })}
    </section>
  );
}
