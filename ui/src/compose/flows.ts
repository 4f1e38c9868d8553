// What App does with the composer: which draft it opens with, replies and
// forwards with the earlier message quoted, the one save chain of the window,
// all-or-nothing attachment uploads, and sending.
import { useCallback, useEffect, useRef, useState } from "react";
import type { Mailbox } from "../app/useMailbox";
import { draftDelete, draftList, draftSave, errorText, invokeCommand, syncAccount } from "../commands";
import { useToast } from "../components/Toast";
import { readAttachmentFile } from "../center/drafts";
import { useT } from "../i18n/LocaleProvider";
import { sentArchiveStatus } from "../mail/api";
import { loadComposerModule } from "./loadComposer";
import type { MessageEnvelope } from "../mail/types";
import { isEmptyComposition, type ComposerFields, type ComposerHandle, type OutgoingAttachment, type SendResult } from "./types";

export const SEND_FAILED_TOAST_MS = 6000;
export const ARCHIVE_PENDING_TOAST_MS = 8000;

/** The draft record of `draft_save` and `draft_list`. */
export interface LocalDraft extends ComposerFields {
  id: string;
  accountId: string;
  inReplyTo: string;
  originMessageId: string;
  updatedAt: string;
}

/** The open composition: where it sends, which draft it writes, what it opened with. */
export interface ComposeState extends ComposerFields {
  accountId: string;
  draftId: string;
  inReplyTo?: string;
  originMessageId?: string;
}

export interface OpenRequest {
  accountId?: string;
  to?: string;
  cc?: string;
  subject?: string;
  body?: string;
  inReplyTo?: string;
  originMessageId?: string;
}

const UNCERTAIN_CODES = new Set(["SMTP_SEND_UNCERTAIN", "GMAIL_SEND_UNCERTAIN"]);

export const replySubject = (subject: string) => (/^re:/i.test(subject) ? subject : `Re: ${subject}`);
export const forwardSubject = (subject: string) => (subject.startsWith("Fwd:") ? subject : `Fwd: ${subject}`);

/** The draft to reuse for an opening: by origin, or the first one that answers nothing. */
export function pickReusableDraft(drafts: readonly LocalDraft[], request: OpenRequest): LocalDraft | undefined {
  const origin = request.originMessageId || request.inReplyTo;
  if (origin) {
    const inReplyTo = request.inReplyTo ?? "";
    return drafts.find((d) => (d.originMessageId || d.inReplyTo) === origin && (d.inReplyTo ?? "") === inReplyTo);
  }
  return drafts.find((d) => !d.inReplyTo);
}

const readBase64 = async (file: File): Promise<string> => (await readAttachmentFile(file)).content ?? "";

export function useComposeFlows(mail: Mailbox, openAddDialog: () => void) {
  const t = useT();
  const toast = useToast();
  const [compose, setComposeState] = useState<ComposeState | null>(null);
  const composeRef = useRef<ComposeState | null>(null);
  const saveChain = useRef<Promise<boolean>>(Promise.resolve(true));
  const composerRef = useRef<ComposerHandle | null>(null);

  const setCompose = (next: ComposeState | null) => {
    composeRef.current = next;
    setComposeState(next);
  };

  const enabled = () => mail.accounts.filter((a) => !a.disabled);
  const opening = useRef<Promise<void> | null>(null);
  // An opening ends once its composer is on screen, not when its state is
  // set: a New Message pressed in between still finds the button, not the
  // composer, and must join the opening rather than replace it. The
  // composer is on screen when it has mounted (its handle arrives), or at
  // once when the state kept the composer that was there.
  const shown = useRef<(() => void) | null>(null);
  const composerShown = () => {
    shown.current?.();
    shown.current = null;
  };
  useEffect(() => {
    if (composeRef.current === null || composerRef.current !== null) composerShown();
  }, [compose]);
  const attachComposer = useCallback((handle: ComposerHandle | null) => {
    composerRef.current = handle;
    if (handle) composerShown();
  }, []);
  const setComposeAndShow = (next: ComposeState) =>
    new Promise<void>((done) => {
      shown.current = done;
      setCompose(next);
    });

  const openOnce = async (request: OpenRequest) => {
    const accounts = enabled();
    const folderAccount = mail.selectedFolder?.accountId;
    const named = [request.accountId, folderAccount].find((id) => id && accounts.some((a) => a.id === id));
    const accountId = named ?? accounts[0]?.id;
    if (!accountId) {
      toast.show({ message: t("account.manage.needAccount") });
      openAddDialog();
      return;
    }
    const before = composeRef.current;
    // The composer's code loads beside the drafts (a failed load shows
    // when the composer is drawn): the dialog opens with the composer in it.
    const [reply] = await Promise.all([draftList(accountId), loadComposerModule().catch(() => undefined)]);
    // A composition opened meanwhile (a quick reply) may already hold the
    // user's work, such as a dropped file: it is not replaced.
    if (composeRef.current !== before) return;
    const drafts = reply.ok && Array.isArray(reply.data) ? (reply.data as LocalDraft[]) : [];
    const reused = pickReusableDraft(drafts, request);
    await setComposeAndShow({
      accountId,
      draftId: reused?.id ?? crypto.randomUUID(),
      inReplyTo: request.inReplyTo,
      originMessageId: reused?.originMessageId || request.originMessageId || request.inReplyTo,
      to: reused ? reused.to : (request.to ?? ""),
      cc: reused ? reused.cc : (request.cc ?? ""),
      subject: reused ? reused.subject : (request.subject ?? ""),
      body: reused ? reused.body : (request.body ?? ""),
      bcc: reused?.bcc ?? "",
      html: reused?.html ?? false,
      attachments: reused?.attachments ?? [],
    });
  };

  // Algorithm 1. One opening at a time: asking again while the drafts are
  // still being read (a second click of New Message) joins that opening, so
  // the composer it opens is not replaced by a second one a moment later.
  const open = useCallback(
    (request: OpenRequest = {}): Promise<void> => {
      if (opening.current) return opening.current;
      const run = openOnce(request).finally(() => {
        if (opening.current === run) opening.current = null;
      });
      opening.current = run;
      return run;
    },
    [mail, openAddDialog, t, toast],
  );

  const quoted = (message: MessageEnvelope, headKey: string) => {
    const text = mail.selectedMessage?.id === message.id ? (mail.body?.text ?? "") : "";
    const meta = t("reader.repliedMeta", { name: message.fromName ?? "", addr: message.fromAddr ?? "", subject: message.subject ?? "" });
    return `\n\n${t(headKey)}\n${meta}\n\n${text}`;
  };

  // Algorithm 2.
  const reply = useCallback(
    async (message: MessageEnvelope, replyAll: boolean) => {
      const answer = await invokeCommand<{ to: string; cc: string }>("compose_reply", { messageId: message.id, replyAll });
      if (!answer.ok) {
        toast.show({ message: errorText(answer.error) });
        return;
      }
      await open({
        accountId: message.accountId,
        to: answer.data?.to ?? "",
        cc: answer.data?.cc ?? "",
        subject: replySubject(message.subject ?? ""),
        inReplyTo: message.id,
        body: quoted(message, "reader.repliedOriginal"),
      });
    },
    [open, toast],
  );

  // Algorithm 3.
  const forward = useCallback(
    (message: MessageEnvelope) =>
      open({
        originMessageId: message.id,
        subject: forwardSubject(message.subject ?? ""),
        body: quoted(message, "reader.forwardedOriginal"),
      }),
    [open],
  );

  // Algorithm 5: the r, a and f keys open at once, without looking for drafts.
  const quick = useCallback(
    (message: MessageEnvelope, kind: "r" | "a" | "f") => {
      const answer = kind !== "f";
      setCompose({
        accountId: mail.selectedFolder?.accountId ?? mail.accounts[0]?.id ?? "",
        draftId: crypto.randomUUID(),
        inReplyTo: answer ? message.id : undefined,
        originMessageId: message.id,
        to: answer ? (message.fromAddr ?? "") : "",
        cc: "",
        bcc: "",
        subject: `${answer ? "Re: " : "Fwd: "}${message.subject ?? ""}`,
        body: "",
        html: false,
        attachments: [],
      });
    },
    [mail],
  );

  // Algorithm 6.
  const saveDraft = useCallback((fields: ComposerFields): Promise<boolean> => {
    const state = composeRef.current;
    if (!state) return Promise.resolve(false);
    const draft: LocalDraft = {
      ...fields,
      id: state.draftId,
      accountId: state.accountId,
      inReplyTo: state.inReplyTo ?? "",
      originMessageId: state.originMessageId ?? "",
      updatedAt: "",
    };
    const empty = isEmptyComposition(fields);
    const step = saveChain.current.then(async () => {
      try {
        const answer = empty ? await draftDelete(draft.id) : await draftSave(draft);
        return answer.ok;
      } catch {
        return false;
      }
    });
    saveChain.current = step;
    return step;
  }, []);

  // Algorithm 7: all or nothing per call.
  const addAttachments = useCallback(
    async (files: File[]): Promise<OutgoingAttachment[]> => {
      const state = composeRef.current;
      if (!state) throw new Error(t("composer.attachmentFailed"));
      const added: OutgoingAttachment[] = [];
      let failure: string | null = null;
      for (const file of files) {
        let content: string;
        try {
          content = await readBase64(file);
        } catch {
          failure = t("composer.attachmentFailed");
          break;
        }
        const answer = await invokeCommand<OutgoingAttachment>("compose_attachment_add", {
          accountId: state.accountId,
          filename: file.name,
          content,
        });
        if (!answer.ok) {
          failure = errorText(answer.error);
          break;
        }
        added.push(answer.data);
      }
      if (failure !== null) {
        for (const attachment of added) {
          await invokeCommand("compose_attachment_remove", { accountId: state.accountId, id: attachment.id });
        }
        throw new Error(failure);
      }
      return added;
    },
    [t],
  );

  // Algorithm 8.
  const removeAttachment = useCallback((id: string) => {
    const state = composeRef.current;
    if (state) void invokeCommand("compose_attachment_remove", { accountId: state.accountId, id });
  }, []);

  const afterSend = async (accountId: string) => {
    const status = await sentArchiveStatus(accountId);
    const pending = status.ok && status.data ? (Number(status.data.pending) || 0) + (Number(status.data.uncertain) || 0) : 1;
    toast.show(
      pending > 0
        ? { message: t("composer.sentArchivePending"), duration: ARCHIVE_PENDING_TOAST_MS }
        : { message: t("composer.sent") },
    );
    void mail.refreshArchivePending();
    await syncAccount(accountId);
  };

  // Algorithm 9.
  const send = useCallback(
    async (fields: ComposerFields): Promise<SendResult> => {
      const state = composeRef.current;
      if (!state) return { ok: false, error: t("composer.sendUnknown") };
      if (!(await saveDraft(fields))) return { ok: false, error: t("composer.draftSaveFailed") };
      const answer = await invokeCommand("compose_send", {
        accountId: state.accountId,
        to: fields.to,
        cc: fields.cc,
        subject: fields.subject,
        body: fields.body,
        options: {
          inReplyTo: state.inReplyTo ?? "",
          bcc: fields.bcc,
          html: fields.html,
          attachmentIds: fields.attachments.map((a) => a.id),
        },
      });
      if (answer.ok && answer.data === true) {
        await draftDelete(state.draftId);
        setCompose(null);
        void afterSend(state.accountId);
        return { ok: true };
      }
      const text = answer.ok ? t("composer.sendUnknown") : errorText(answer.error);
      toast.show({ message: t("composer.sendFailed", { msg: text }), duration: SEND_FAILED_TOAST_MS });
      return {
        ok: false,
        error: t("composer.sendFailed", { msg: text }),
        uncertain: !answer.ok && UNCERTAIN_CODES.has(answer.error.code),
      };
    },
    [saveDraft, t, toast],
  );

  // Algorithm 10: close only after a good save.
  const requestClose = useCallback(async () => {
    const handle = composerRef.current;
    if (!handle || (await handle.save())) setCompose(null);
  }, []);

  const changeAccount = useCallback((accountId: string) => {
    const state = composeRef.current;
    if (state) setCompose({ ...state, accountId });
  }, []);

  return {
    compose,
    composerRef,
    attachComposer,
    open,
    reply,
    forward,
    quick,
    saveDraft,
    addAttachments,
    removeAttachment,
    send,
    requestClose,
    changeAccount,
  };
}
