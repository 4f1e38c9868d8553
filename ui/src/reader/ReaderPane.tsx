// One message: header, actions, notices, the body in its sandboxed frame and
// the attachments. A new message gets a new pane (the host keys it).
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Avatar } from "../components/Avatar";
import { Button } from "../components/Button";
import { cx } from "../components/cx";
import { TriangleAlert } from "../components/icons";
import { features } from "../features";
import { useLocale } from "../i18n/LocaleProvider";
import type { AttachmentInfo } from "../mail/types";
import { AttachmentList } from "./AttachmentList";
import { buildBodyDocument } from "./bodyDocument";
import { formatSize } from "./formatSize";
import type { TextScope } from "../ai/text/textScope";
import { PhishingBanner } from "./PhishingBanner";
import { fetchPhishScore, type PhishScore } from "./phishScore";
import { ReaderTranslation } from "./ReaderTranslation";
import { hasCalendarPart, ScheduleHint } from "./ScheduleHint";
import { ThreadSummary } from "./ThreadSummary";
import type { ShownTranslation } from "./TranslationBar";
import { translationText } from "./translationText";
import { UnsubscribeAction } from "./UnsubscribeAction";
import type { UnsubscribeDraft } from "./unsubscribe";
import { isOpenableLink, linkifyHtml, plainTextToHtml } from "./linkify";
import styles from "./ReaderPane.module.css";

export interface ReaderMessage {
  subject: string;
  fromName: string;
  fromAddr: string;
  to: string;
  date: string;
  size?: number;
}

export interface ReaderBody {
  text: string | null;
  html: string | null;
  truncated: boolean;
  remoteImagesBlocked: boolean;
  attachments: readonly AttachmentInfo[];
  onAllowRemote?: () => void;
  onSaveAttachment?: (filename: string, id?: string) => void;
  onSaveAttachmentPart?: (id: string) => void;
}

export interface ReaderPaneProps {
  message: ReaderMessage;
  body: ReaderBody;
  messageId?: string;
  /** Whether AI features may read this message's account (default true). */
  aiMailboxAllowed?: boolean;
  /** The composer scope of an outgoing item, which has no message id. */
  outgoingAiScope?: TextScope;
  /** The message is in the local store: its invitations can be taken into the calendar. */
  storedMessage?: boolean;
  onOpenAiSettings?: () => void;
  onReply?: () => void;
  onReplyAll?: () => void;
  onForward?: () => void;
  onStar?: () => void;
  onDelete?: () => void;
  onOpenLink?: (url: string) => void;
  /** Opens the composer with the draft a mail unsubscribe target names. */
  onComposeUnsubscribe?: (draft: UnsubscribeDraft) => void;
}

/** The phishing score of a shown message; an answer for an earlier message is dropped. */
function usePhishScore(messageId: string | undefined, enabled: boolean): PhishScore | null {
  const [score, setScore] = useState<PhishScore | null>(null);
  useEffect(() => {
    setScore(null);
    if (!enabled || !messageId) return;
    let current = true;
    void fetchPhishScore(messageId).then((s) => {
      if (current) setScore(s);
    });
    return () => {
      current = false;
    };
  }, [messageId, enabled]);
  return score;
}

/** The identity a host keys the pane with, so nothing carries over between messages. */
export function readerKey(message: ReaderMessage, messageId?: string): string {
  return messageId ?? `${message.fromAddr}:${message.date}:${message.subject}`;
}

/** Listens for links posted by the given frame only; other windows are ignored. */
export function useFrameLinks(frame: React.RefObject<HTMLIFrameElement | null>, onOpenLink?: (url: string) => void) {
  useEffect(() => {
    if (!onOpenLink) return;
    const onMessage = (event: MessageEvent) => {
      const own = frame.current?.contentWindow;
      if (!own || event.source !== own) return;
      const data: unknown = event.data;
      if (typeof data !== "object" || data === null) return;
      const href = (data as { kivMailLink?: unknown }).kivMailLink;
      if (typeof href !== "string" || !isOpenableLink(href)) return;
      onOpenLink(href);
    };
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
  }, [frame, onOpenLink]);
}

export function ReaderPane(props: ReaderPaneProps) {
  const { message, body, messageId, aiMailboxAllowed = true, outgoingAiScope, onOpenAiSettings } = props;
  const bodyText = useMemo(() => (features.translation ? translationText(body.text, body.html) : ""), [body.text, body.html]);
  const scope = useMemo<TextScope | null>(
    () => (messageId !== undefined ? { kind: "reader", messageId } : (outgoingAiScope ?? null)),
    [messageId, outgoingAiScope],
  );
  if (!features.translation) return <PaneView {...props} translation={null} bar={null} />;
  return (
    <ReaderTranslation
      subject={message.subject}
      bodyText={bodyText}
      scope={scope}
      enabled={aiMailboxAllowed && !body.truncated}
      onOpenSettings={onOpenAiSettings}
    >
      {(translation, bar) => <PaneView {...props} translation={translation} bar={bar} />}
    </ReaderTranslation>
  );
}

interface PaneViewProps extends ReaderPaneProps {
  /** The translation to show instead of the original, or null. */
  translation: ShownTranslation | null;
  bar: ReactNode | null;
}

function PaneView({
  message,
  body,
  onReply,
  onReplyAll,
  onForward,
  onStar,
  onDelete,
  onOpenLink,
  messageId,
  aiMailboxAllowed = true,
  storedMessage = false,
  onComposeUnsubscribe,
  translation,
  bar,
}: PaneViewProps) {
  const { locale, t } = useLocale();
  const cards = features.readerCards && messageId !== undefined;
  const suspicion = usePhishScore(messageId, cards);
  const frame = useRef<HTMLIFrameElement>(null);
  useFrameLinks(frame, onOpenLink);

  const isHtml = body.html !== null;
  const originalDoc = useMemo(
    () =>
      isHtml
        ? buildBodyDocument(linkifyHtml(body.html!), "html", !body.remoteImagesBlocked)
        : buildBodyDocument(plainTextToHtml(body.text ?? ""), "text", false),
    [isHtml, body.html, body.text, body.remoteImagesBlocked],
  );
  // A translation is model output: always plain text, never with remote images.
  const translatedText = translation?.text;
  const translatedDoc = useMemo(
    () => (translatedText === undefined ? null : buildBodyDocument(plainTextToHtml(translatedText), "text", false)),
    [translatedText],
  );
  const srcDoc = translatedDoc ?? originalDoc;
  const subject = translation ? translation.subject : message.subject;

  const when = message.date ? new Date(message.date) : null;
  const metaParts: string[] = [];
  if (message.to) metaParts.push(t("reader.to", { who: message.to }));
  if (when && !Number.isNaN(when.getTime())) metaParts.push(when.toLocaleString(locale));
  if (message.size !== undefined) metaParts.push(formatSize(message.size));

  const actions: [string, (() => void) | undefined, "secondary" | "danger"][] = [
    ["actions.reply", onReply, "secondary"],
    ["actions.replyAll", onReplyAll, "secondary"],
    ["actions.forward", onForward, "secondary"],
    ["actions.star", onStar, "secondary"],
    ["common.delete", onDelete, "danger"],
  ];

  const download = (filename: string, id?: string) => {
    if (id !== undefined && body.onSaveAttachmentPart) body.onSaveAttachmentPart(id);
    else body.onSaveAttachment?.(filename, id);
  };

  return (
    <div className={styles.pane} data-testid="reader-pane">
      <div className={styles.header}>
        <h1 className={styles.subject}>{subject || t("reader.noSubject")}</h1>
        <div className={styles.meta}>
          <Avatar name={message.fromName || message.fromAddr} />
          <div>
            <div className={styles.from}>
              {message.fromName} <span className={styles.addr}>&lt;{message.fromAddr}&gt;</span>
            </div>
            <div className={styles.to}>{metaParts.join(" · ")}</div>
          </div>
        </div>
        <div className={styles.actions}>
          {actions.map(([key, action, variant]) =>
            action ? (
              <Button key={key} size="sm" variant={variant} onClick={action}>
                {t(key)}
              </Button>
            ) : null,
          )}
          {cards && <UnsubscribeAction messageId={messageId!} onCompose={onComposeUnsubscribe} />}
          {cards && <ThreadSummary messageId={messageId!} enabled={aiMailboxAllowed} />}
        </div>
      </div>
      {features.scheduleHint && messageId !== undefined && (
        <ScheduleHint messageId={messageId} scan={storedMessage && hasCalendarPart(body.attachments)} />
      )}
      {cards && <PhishingBanner suspicion={suspicion} />}
      {body.truncated && (
        <div className={styles.warn} role="status">
          {t("reader.truncated")}
        </div>
      )}
      {body.remoteImagesBlocked && !translation && (
        <div className={styles.warn} role="status">
          <TriangleAlert size={16} aria-hidden="true" />
          {t("reader.remoteBlocked")}
          {body.onAllowRemote && (
            <Button size="sm" onClick={body.onAllowRemote}>
              {t("reader.show")}
            </Button>
          )}
        </div>
      )}
      {bar}
      <div className={cx(styles.bodyCard, isHtml && !translation && styles.htmlCard)}>
        <iframe ref={frame} className={styles.iframe} title={t("reader.iframeTitle")} sandbox="allow-scripts" srcDoc={srcDoc} />
      </div>
      {body.attachments.length > 0 && (
        <div className={styles.attachments}>
          <AttachmentList attachments={body.attachments} onDownload={download} />
        </div>
      )}
    </div>
  );
}
