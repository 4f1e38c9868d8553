// The one place a message is written. It never calls the back end: the
// opener's callbacks store drafts, stage attachments and send. Saves run on
// an 800 ms timer, on leaving a field and when the opener asks; a save counts
// only when the fields did not change while it ran.
import { useEffect, useImperativeHandle, useMemo, useRef, useState, type ClipboardEvent, type DragEvent, type ReactNode, type Ref } from "react";
import { ComposerAiBar } from "../ai/text/ComposerAiBar";
import type { TextScope } from "../ai/text/textScope";
import { Button } from "../components/Button";
import { ChevronDown } from "../components/icons";
import { features } from "../features";
import { useT } from "../i18n/LocaleProvider";
import { checkAttachmentIntent } from "./attachmentIntent";
import styles from "./Composer.module.css";
import { htmlToText, textToHtml } from "./convert";
import { RichTextEditor } from "./RichTextEditor";
import {
  AUTOSAVE_DELAY_MS,
  defaultCapabilities,
  isEmptyComposition,
  LARGE_ATTACHMENT_BYTES,
  MIB,
  type ComposerCapabilities,
  type ComposerFields,
  type ComposerHandle,
  type OutgoingAttachment,
  type SendResult,
} from "./types";

export interface ComposerProps {
  accounts?: readonly { id: string; email: string }[];
  accountId?: string;
  /** What the AI bar may work on; without one the bar is not shown. */
  aiScope?: TextScope;
  onAccountChange?: (id: string) => void;
  initialTo?: string;
  initialCc?: string;
  initialBcc?: string;
  initialSubject?: string;
  initialBody?: string;
  initialHtml?: boolean;
  initialAttachments?: OutgoingAttachment[];
  capabilities?: ComposerCapabilities;
  extraControls?: ReactNode;
  onSend: (fields: ComposerFields) => Promise<SendResult | undefined | void>;
  onSaveDraft: (fields: ComposerFields) => Promise<boolean>;
  onAddAttachments?: (files: File[]) => Promise<OutgoingAttachment[]>;
  onRemoveAttachment?: (id: string) => void;
  onClose?: () => void;
  ref?: Ref<ComposerHandle>;
}

const sameFields = (a: ComposerFields, b: ComposerFields) =>
  a.to === b.to &&
  a.cc === b.cc &&
  a.bcc === b.bcc &&
  a.subject === b.subject &&
  a.body === b.body &&
  a.html === b.html &&
  a.attachments === b.attachments;
const hhmm = (d: Date) => `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;

interface FieldRowProps {
  id: string;
  label: string;
  value: string;
  placeholder?: string;
  disabled: boolean;
  onValue: (value: string) => void;
  onBlur: () => void;
  children?: ReactNode;
}

function FieldRow({ id, label, value, placeholder, disabled, onValue, onBlur, children }: FieldRowProps) {
  return (
    <div className={styles.row}>
      <label className={styles.label} htmlFor={id}>
        {label}
      </label>
      <input
        id={id}
        className={styles.input}
        placeholder={placeholder}
        value={value}
        disabled={disabled}
        onChange={(e) => onValue(e.target.value)}
        onBlur={onBlur}
      />
      {children}
    </div>
  );
}

export function Composer(props: ComposerProps) {
  const t = useT();
  const capabilities = props.capabilities ?? defaultCapabilities;
  const accounts = props.accounts ?? [];
  const [fields, setFields] = useState<ComposerFields>(() => ({
    to: props.initialTo ?? "",
    cc: props.initialCc ?? "",
    bcc: props.initialBcc ?? "",
    subject: props.initialSubject ?? "",
    body: props.initialBody ?? "",
    html: props.initialHtml ?? false,
    attachments: props.initialAttachments ?? [],
  }));
  const fieldsRef = useRef(fields);
  fieldsRef.current = fields;
  const [bccShown, setBccShown] = useState(() => (props.initialBcc ?? "") !== "");
  const [sending, setSendingState] = useState(false);
  const [adding, setAddingState] = useState(false);
  const sendingRef = useRef(false);
  const addingRef = useRef(false);
  const sentRef = useRef(false);
  const [uncertain, setUncertain] = useState(false);
  const uncertainRef = useRef(false);
  const [sendError, setSendError] = useState<string | null>(null);
  const [attachmentError, setAttachmentError] = useState<string | null>(null);
  const [reminder, setReminder] = useState<string | null>(null);
  const [saveFailed, setSaveFailed] = useState(false);
  const [savedAt, setSavedAt] = useState<string | null>(null);
  const picker = useRef<HTMLInputElement>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const setSending = (v: boolean) => {
    sendingRef.current = v;
    setSendingState(v);
  };
  const setAdding = (v: boolean) => {
    addingRef.current = v;
    setAddingState(v);
  };
  const update = (patch: Partial<ComposerFields>) => {
    const next = { ...fieldsRef.current, ...patch };
    fieldsRef.current = next;
    setFields(next);
  };

  const save = async (): Promise<boolean> => {
    if (sendingRef.current || sentRef.current || addingRef.current) return false;
    const snapshot = fieldsRef.current;
    const empty = isEmptyComposition(snapshot);
    let stored: boolean;
    try {
      stored = (await props.onSaveDraft(snapshot)) !== false;
    } catch {
      stored = false;
    }
    if (!live.current) return stored && sameFields(snapshot, fieldsRef.current);
    setSaveFailed(!stored && !empty);
    const unchanged = sameFields(snapshot, fieldsRef.current);
    if (stored && unchanged && !empty) setSavedAt(hhmm(new Date()));
    return stored && unchanged;
  };
  const saveRef = useRef(save);
  saveRef.current = save;
  useImperativeHandle(props.ref, () => ({ save: () => saveRef.current() }), []);

  // Every change restarts the timer and drops the hint; opening starts it too.
  const autosaveTimer = useRef<number | undefined>(undefined);
  useEffect(() => {
    setSavedAt(null);
    const timer = window.setTimeout(() => {
      if (!sendingRef.current && !sentRef.current) void saveRef.current();
    }, AUTOSAVE_DELAY_MS);
    autosaveTimer.current = timer;
    return () => window.clearTimeout(timer);
  }, [fields, props.accountId]);

  const saveNow = () => void save();

  const addFiles = async (files: File[]) => {
    if (!props.onAddAttachments || addingRef.current || sendingRef.current || files.length === 0) return;
    const current = fieldsRef.current.attachments;
    const total = current.reduce((sum, a) => sum + a.size, 0) + files.reduce((sum, f) => sum + f.size, 0);
    if (total > capabilities.maxAttachmentBytes || current.length + files.length > capabilities.maxAttachments) {
      setAttachmentError(
        t("composer.providerAttachmentLimit", {
          size: Math.round(capabilities.maxAttachmentBytes / MIB),
          count: capabilities.maxAttachments,
        }),
      );
      return;
    }
    setAdding(true);
    setAttachmentError(null);
    try {
      const added = await props.onAddAttachments(files);
      if (live.current) update({ attachments: [...fieldsRef.current.attachments, ...added] });
    } catch (err) {
      const message = err instanceof Error ? err.message : "";
      if (live.current) setAttachmentError(message || t("composer.attachmentFailed"));
    } finally {
      if (live.current) setAdding(false);
    }
  };

  const removeAttachment = (id: string) => {
    update({ attachments: fieldsRef.current.attachments.filter((a) => a.id !== id) });
    props.onRemoveAttachment?.(id);
  };

  const noRecipient = !fields.to.trim() && !fields.cc.trim() && !fields.bcc.trim();

  const sendProper = async () => {
    if (sendingRef.current || uncertainRef.current) return;
    setReminder(null);
    // Sending stores these very fields first, so a pending autosave would only
    // store them again once a failed send hands the composer back.
    window.clearTimeout(autosaveTimer.current);
    setSending(true);
    setSendError(null);
    try {
      const result = await props.onSend(fieldsRef.current);
      if (!live.current) return;
      if (result && result.ok === false) {
        setSendError(result.error || t("composer.sendUnknown"));
        uncertainRef.current = result.uncertain === true;
        setUncertain(uncertainRef.current);
        return;
      }
      sentRef.current = true;
      setSavedAt(null);
    } finally {
      if (live.current) setSending(false);
    }
  };

  const send = () => {
    if (sendingRef.current || addingRef.current || noRecipient) return;
    const f = fieldsRef.current;
    const keyword = checkAttachmentIntent(f.html ? htmlToText(f.body) : f.body, f.attachments.length);
    if (keyword !== null) {
      setReminder(keyword);
      return;
    }
    void sendProper();
  };

  const toggleRich = () => {
    const f = fieldsRef.current;
    update(f.html ? { html: false, body: htmlToText(f.body) } : { html: true, body: textToHtml(f.body) });
  };

  const onDragOver = (event: DragEvent) => {
    if (event.dataTransfer?.types?.includes("Files")) event.preventDefault();
  };
  const onDrop = (event: DragEvent) => {
    const files = Array.from(event.dataTransfer?.files ?? []);
    if (files.length === 0) return;
    event.preventDefault();
    event.stopPropagation();
    void addFiles(files);
  };
  const onPaste = (event: ClipboardEvent) => {
    const files = Array.from(event.clipboardData?.files ?? []);
    if (files.length === 0) return;
    event.preventDefault();
    event.stopPropagation();
    void addFiles(files);
  };

  // A one-line field: its value, its edit, a save when it is left.
  const bind = (name: "to" | "cc" | "bcc" | "subject") => ({
    value: fields[name],
    disabled: sending,
    onValue: (value: string) => update({ [name]: value }),
    onBlur: saveNow,
  });

  // The AI bar always works on the plain form; its text goes back in the body's form.
  const plainBody = useMemo(() => (fields.html ? htmlToText(fields.body) : fields.body), [fields.html, fields.body]);
  const applyAi = (text: string) => update({ body: fieldsRef.current.html ? textToHtml(text) : text });

  const fromValue = props.accountId ?? accounts[0]?.id ?? "";
  const large = fields.attachments.some((a) => a.size > LARGE_ATTACHMENT_BYTES);

  return (
    <div
      className={styles.composer}
      data-testid="composer"
      onDragOverCapture={onDragOver}
      onDropCapture={onDrop}
      onPasteCapture={onPaste}
    >
      {accounts.length > 1 && (
        <div className={styles.row}>
          <label className={styles.label} htmlFor="c-from">
            {t("composer.from")}
          </label>
          <div className={styles.selectWrap}>
            <select
              id="c-from"
              className={styles.input}
              value={fromValue}
              disabled={sending || adding || fields.attachments.length > 0}
              onChange={(e) => props.onAccountChange?.(e.target.value)}
            >
              {accounts.map((a) => (
                <option key={a.id} value={a.id}>
                  {a.email}
                </option>
              ))}
            </select>
            <ChevronDown size={16} className={styles.chevron} aria-hidden />
          </div>
        </div>
      )}
      <FieldRow id="c-to" label={t("composer.to")} placeholder={t("composer.toPlaceholder")} {...bind("to")}>
        {capabilities.bcc && !bccShown && (
          <Button size="sm" onClick={() => setBccShown(true)}>
            {t("composer.bcc")}
          </Button>
        )}
      </FieldRow>
      {bccShown && <FieldRow id="c-bcc" label={t("composer.bcc")} {...bind("bcc")} />}
      <FieldRow id="c-cc" label={t("composer.cc")} {...bind("cc")} />
      <FieldRow id="c-subject" label={t("composer.subject")} {...bind("subject")} />
      <div className={styles.toolbar}>
        {capabilities.richText && (
          <Button size="sm" disabled={sending} onClick={toggleRich}>
            {fields.html ? t("composer.plainText") : t("composer.richText")}
          </Button>
        )}
        <Button size="sm" disabled={sending || adding || !props.onAddAttachments} onClick={() => picker.current?.click()}>
          {adding ? t("composer.addingAttachment") : t("composer.addAttachment")}
        </Button>
        <input
          ref={picker}
          type="file"
          multiple
          hidden
          data-testid="attachment-picker"
          onChange={(e) => {
            const files = Array.from(e.target.files ?? []);
            e.target.value = "";
            void addFiles(files);
          }}
        />
        <ComposerAiBar text={plainBody} scope={props.aiScope} enabled={features.aiTextTools} onApply={applyAi} />
      </div>
      {props.extraControls}
      {saveFailed && (
        <p role="alert" className={styles.alert}>
          {t("composer.draftSaveFailed")}
        </p>
      )}
      {attachmentError && (
        <p role="alert" className={styles.alert}>
          {attachmentError}
        </p>
      )}
      {fields.attachments.length > 0 && (
        <ul className={styles.attachments} aria-label={t("composer.attachment")}>
          {fields.attachments.map((a) => (
            <li key={a.id} className={styles.attachment}>
              <span>
                {a.filename} ({Math.ceil(a.size / 1024)} KB)
              </span>
              <Button
                size="sm"
                aria-label={t("composer.removeAttachment", { name: a.filename })}
                disabled={sending || adding}
                onClick={() => removeAttachment(a.id)}
              >
                {t("common.delete")}
              </Button>
            </li>
          ))}
        </ul>
      )}
      {large && (
        <p role="status" className={styles.hint}>
          {t("composer.attachmentLarge")}
        </p>
      )}
      {sendError !== null && (
        <div role="alert" data-testid="send-error" className={styles.block}>
          <span>{sendError}</span>
          <Button size="sm" onClick={() => setSendError(null)}>
            {t("common.close")}
          </Button>
        </div>
      )}
      {reminder !== null && (
        <div role="alertdialog" aria-label={t("composer.attachmentIntentTitle")} data-testid="attachment-intent" className={styles.block}>
          <span>{t("composer.attachmentIntentBody", { kw: reminder })}</span>
          <Button size="sm" onClick={() => setReminder(null)}>
            {t("composer.attachmentIntentCancel")}
          </Button>
          <Button size="sm" variant="primary" onClick={() => void sendProper()}>
            {t("composer.attachmentIntentSend")}
          </Button>
        </div>
      )}
      {fields.html ? (
        <RichTextEditor value={fields.body} disabled={sending} onChange={(body) => update({ body })} onBlur={saveNow} />
      ) : (
        <textarea
          className={styles.body}
          rows={12}
          aria-label={t("composer.body")}
          placeholder={t("composer.bodyPlaceholder")}
          value={fields.body}
          disabled={sending}
          onChange={(e) => update({ body: e.target.value })}
          onBlur={saveNow}
        />
      )}
      <div className={styles.footer}>
        <span className={styles.savedAt} aria-live="polite">
          {savedAt ? t("composer.draftSavedAt", { time: savedAt }) : ""}
        </span>
        {props.onClose && (
          <Button disabled={sending} onClick={props.onClose}>
            {t("common.close")}
          </Button>
        )}
        <Button variant="primary" disabled={sending || adding || uncertain || noRecipient} onClick={send}>
          {sending ? t("composer.sending") : t("composer.send")}
        </Button>
      </div>
    </div>
  );
}
