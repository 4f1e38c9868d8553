// The reader pane of the window: the selected message with its body, a
// skeleton while the body loads, or a prompt when nothing is selected.
// Memoised with steady handlers from the window: a page of the list's
// window that arrives leaves the message and its body as they were, so
// the reader does not draw again with the list.
import { memo, Suspense } from "react";
import styles from "../App.module.css";
import { EmptyState } from "../components/EmptyState";
import { MailOpen } from "../components/icons";
import { Skeleton } from "../components/Skeleton";
import { useT } from "../i18n/LocaleProvider";
import type { MailBody, MessageEnvelope } from "../mail/types";
import type { UnsubscribeDraft } from "../reader/unsubscribe";
import { lazyNamed } from "./lazyNamed";

// The reader's module loads with the first message opened.
const ReaderPane = lazyNamed(() => import("../reader/ReaderPane"), "ReaderPane");

export interface MailReaderProps {
  message: MessageEnvelope | null;
  body: MailBody | null;
  bodyLoading: boolean;
  aiMailboxAllowed: boolean;
  onOpenAiSettings: () => void;
  onAllowRemote: () => void;
  onSaveAttachment: (messageId: string, filename: string, id?: string) => void;
  onReply: (message: MessageEnvelope, all: boolean) => void;
  onForward: (message: MessageEnvelope) => void;
  onStar: (messageId: string) => void;
  onDelete: (messageId: string) => void;
  onOpenLink: (url: string) => void;
  onComposeUnsubscribe: (message: MessageEnvelope, draft: UnsubscribeDraft) => void;
}

export const MailReader = memo(function MailReader({
  message,
  body,
  bodyLoading,
  aiMailboxAllowed,
  onOpenAiSettings,
  onAllowRemote,
  onSaveAttachment,
  onReply,
  onForward,
  onStar,
  onDelete,
  onOpenLink,
  onComposeUnsubscribe,
}: MailReaderProps) {
  const t = useT();
  if (!message) {
    return (
      <EmptyState size="lg" icon={<MailOpen size={48} />} title={t("mail.selectPrompt")} description={t("mail.selectHint")} />
    );
  }
  const skeleton = (
    <div className={styles.skeletonPad}>
      <Skeleton lines={8} height={24} />
    </div>
  );
  if (bodyLoading) return skeleton;
  if (!body) return null;
  return (
    <Suspense fallback={skeleton}>
      <ReaderPane
        key={message.id}
        messageId={message.id}
        storedMessage
        aiMailboxAllowed={aiMailboxAllowed}
        onOpenAiSettings={onOpenAiSettings}
        message={{
          subject: message.subject ?? "",
          fromName: message.fromName ?? "",
          fromAddr: message.fromAddr ?? "",
          to: message.to ?? "",
          date: message.date ?? "",
          size: message.size,
        }}
        body={{
          text: body.text ?? (body.html === null || body.html === undefined ? t("reader.noBody") : null),
          html: body.html ?? null,
          truncated: body.truncated,
          remoteImagesBlocked: body.remoteImagesBlocked,
          attachments: Array.isArray(body.attachments) ? body.attachments : [],
          onAllowRemote,
          onSaveAttachment: (filename, id) => onSaveAttachment(message.id, filename, id),
        }}
        onReply={() => onReply(message, false)}
        onReplyAll={() => onReply(message, true)}
        onForward={() => onForward(message)}
        onStar={() => onStar(message.id)}
        onDelete={() => onDelete(message.id)}
        onOpenLink={onOpenLink}
        onComposeUnsubscribe={(draft) => onComposeUnsubscribe(message, draft)}
      />
    </Suspense>
  );
});
