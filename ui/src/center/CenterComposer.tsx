// The shared composer bound to one mail-center draft: plain text, no Bcc,
// the mail center's attachment limits, and every save and send through the
// draft's own store.
import { useEffect, useRef, useState } from "react";
import { Composer } from "../compose/Composer";
import { MIB, type ComposerCapabilities, type ComposerFields, type ComposerHandle, type OutgoingAttachment } from "../compose/types";
import { Modal } from "../components/Modal";
import { useT } from "../i18n/LocaleProvider";
import { CenterError, centerErrorText, isCenterAccessError } from "./client";
import styles from "./Center.module.css";
import {
  CenterDraftStore,
  isAddressShape,
  readAttachmentFile,
  splitRecipients,
  type CenterDraft,
  type CenterDraftAttachment,
} from "./drafts";

export const CENTER_CAPABILITIES: ComposerCapabilities = {
  bcc: false,
  richText: false,
  maxAttachmentBytes: 25 * MIB,
  maxAttachments: 100,
};

export interface CenterComposerProps {
  accountId: string;
  initial: CenterDraft;
  onClose: () => void;
  onQueued: () => void;
  onAccessLost: (err: CenterError) => void;
}

const INVALID_RECIPIENTS = "center.invalidRecipients";

export function CenterComposer({ accountId, initial, onClose, onQueued, onAccessLost }: CenterComposerProps) {
  const t = useT();
  const [store] = useState(() => new CenterDraftStore(accountId, initial));
  const files = useRef(new Map<string, CenterDraftAttachment>());
  const [initialAttachments] = useState<OutgoingAttachment[]>(() =>
    initial.attachments.map((a) => {
      const id = crypto.randomUUID();
      files.current.set(id, a);
      return { id, filename: a.filename ?? "", mime: a.content_type ?? "", size: a.byte_size ?? 0 };
    }),
  );
  const [includeOriginal, setIncludeOriginal] = useState(initial.include_original);
  const [includeAttachments, setIncludeAttachments] = useState(initial.include_attachments);
  const checks = useRef({ includeOriginal, includeAttachments });
  checks.current = { includeOriginal, includeAttachments };
  const [status, setStatus] = useState<string | null>(null);
  // A draft in conflict can never save; once that is shown, closing keeps the local copy and leaves.
  const conflictShown = useRef(false);
  const composer = useRef<ComposerHandle>(null);

  const write = async (fields: ComposerFields, send: boolean): Promise<void> => {
    try {
      if (fields.bcc.trim() !== "" || fields.html) throw new Error(t(INVALID_RECIPIENTS));
      const attachments = fields.attachments.map((a) => {
        const kept = files.current.get(a.id);
        if (!kept) throw new Error("ATTACHMENT_NOT_FOUND");
        return kept;
      });
      const draft: CenterDraft = {
        id: initial.id,
        mailbox: initial.mailbox,
        mode: initial.mode,
        ...(initial.parent !== undefined ? { parent: initial.parent } : {}),
        to: splitRecipients(fields.to),
        cc: splitRecipients(fields.cc),
        subject: fields.subject,
        text: fields.body,
        include_original: checks.current.includeOriginal,
        include_attachments: checks.current.includeAttachments,
        attachments,
        revision: store.value.revision,
      };
      if (send && (draft.to.length === 0 || ![...draft.to, ...draft.cc].every(isAddressShape))) {
        throw new Error(t(INVALID_RECIPIENTS));
      }
      const blank =
        draft.to.length === 0 &&
        draft.cc.length === 0 &&
        draft.subject === "" &&
        draft.text === "" &&
        attachments.length === 0;
      if (!send && blank && store.value.revision === "new" && !store.value.attempt) return;
      const outcome = await store.save(draft, send);
      setStatus(t(outcome.offline ? "center.savedOffline" : "center.saved"));
      if (outcome.queued) onQueued();
    } catch (err) {
      if (isCenterAccessError(err)) onAccessLost(err);
      if (err instanceof CenterError && err.code === "MAIL_CONFLICT") conflictShown.current = true;
      setStatus(centerErrorText(err));
      throw err;
    }
  };

  const onSaveDraft = (fields: ComposerFields) => write(fields, false).then(
    () => true,
    () => false,
  );
  const onSend = (fields: ComposerFields) =>
    write(fields, true).then(
      () => ({ ok: true as const }),
      (err: unknown) => ({ ok: false as const, error: centerErrorText(err) }),
    );

  const onAddAttachments = async (picked: File[]): Promise<OutgoingAttachment[]> => {
    let read: CenterDraftAttachment[];
    try {
      read = await Promise.all(picked.map(readAttachmentFile));
    } catch {
      throw new Error(t("composer.attachmentFailed"));
    }
    return read.map((a) => {
      const id = crypto.randomUUID();
      files.current.set(id, a);
      return { id, filename: a.filename ?? "", mime: a.content_type ?? "", size: a.byte_size ?? 0 };
    });
  };

  const close = async () => {
    if (conflictShown.current) {
      onClose();
      return;
    }
    if (await composer.current?.save()) onClose();
  };

  // Once on opening: a draft with an unfinished attempt is reconciled at once.
  useEffect(() => {
    void composer.current?.save();
  }, []);

  const saveChecks = (next: Partial<typeof checks.current>) => {
    checks.current = { ...checks.current, ...next };
    void composer.current?.save();
  };

  return (
    <Modal open wide title={t("window.writeMail")} onClose={() => void close()}>
      <Composer
        ref={composer}
        accounts={[{ id: accountId, email: initial.mailbox }]}
        accountId={accountId}
        aiScope={{ kind: "composer", accountId: `center:${accountId}` }}
        initialTo={initial.to.join(", ")}
        initialCc={initial.cc.join(", ")}
        initialSubject={initial.subject}
        initialBody={initial.text}
        initialAttachments={initialAttachments}
        capabilities={CENTER_CAPABILITIES}
        onSaveDraft={onSaveDraft}
        onSend={onSend}
        onAddAttachments={onAddAttachments}
        onRemoveAttachment={(id) => files.current.delete(id)}
        onClose={() => void close()}
        extraControls={
          <div className={styles.composerExtras}>
            {initial.mode !== "new" && (
              <label>
                <input
                  type="checkbox"
                  checked={includeOriginal}
                  onChange={(e) => {
                    setIncludeOriginal(e.target.checked);
                    saveChecks({ includeOriginal: e.target.checked });
                  }}
                />{" "}
                {t("center.includeOriginal")}
              </label>
            )}
            {initial.mode === "forward" && (
              <label>
                <input
                  type="checkbox"
                  checked={includeAttachments}
                  onChange={(e) => {
                    setIncludeAttachments(e.target.checked);
                    saveChecks({ includeAttachments: e.target.checked });
                  }}
                />{" "}
                {t("center.includeAttachments")}
              </label>
            )}
            {status && <span role="status">{status}</span>}
          </div>
        }
      />
    </Modal>
  );
}
