// The mailbox assistant's side panel: one conversation about one mailbox.
// A turn is one ai_chat call; its answer streams in as "ai://chat-event"
// events, kept only when session, operation and mailbox all match the turn
// in flight, so nothing of a stopped or superseded turn lands in the next.
// Model output is untrusted: it is rendered as text nodes only.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { IDENTITY_CHANGED_EVENT } from "../ai/account/status";
import { useVoiceDictation } from "../ai/voice/useVoiceDictation";
import { VoiceButton } from "../ai/voice/VoiceButton";
import { VoiceNotice } from "../ai/voice/VoiceNotice";
import { errorTextFor, invokeCommand, type CommandError } from "../commands";
import { Button } from "../components/Button";
import { ChevronRight, Mail, Send, Sparkles, TriangleAlert, X } from "../components/icons";
import { listenEvent, Subscriptions } from "../events";
import { useLocale } from "../i18n/LocaleProvider";
import styles from "./AssistantPanel.module.css";
import {
  applyChatEvent,
  belongsToTurn,
  effectiveMailbox,
  errorOf,
  frameMailboxUnusable,
  levelOf,
  markStopped,
  needsSignIn,
  newClientId,
  pendingDraftsOf,
  pointsToSettings,
  type AssistantAccount,
  type AutonomyLevelShown,
  type ChatMessage,
  type DraftView,
} from "./conversation";
import { DraftReviewCard } from "./DraftReviewCard";
import { ExecutionReceipts } from "./ExecutionReceipts";

export const CHAT_EVENT = "ai://chat-event";

export interface AssistantPanelProps {
  open: boolean;
  onClose: () => void;
  onOpenSettings: () => void;
  /** The mailboxes the assistant may use; mail-center ones as "center:" ids. */
  accounts: readonly AssistantAccount[];
  /** The mailbox the frame shows. */
  accountId?: string | null;
  accountEmail?: string | null;
}

const EXAMPLES = ["ai.panel.example1", "ai.panel.example2", "ai.panel.example3"] as const;

export function AssistantPanel({ open, onClose, onOpenSettings, accounts, accountId, accountEmail }: AssistantPanelProps) {
  const { locale, t } = useLocale();
  const [chosen, setChosen] = useState<string | null>(null);
  const mailbox = effectiveMailbox(chosen, accounts, accountId, accountEmail);

  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const messagesRef = useRef<ChatMessage[]>([]);
  const [input, setInput] = useState("");
  const [busy, setBusy] = useState(false);
  const [scopeNotice, setScopeNotice] = useState<string | null>(null);
  const [revision, setRevision] = useState(0);
  const [reviewDraft, setReviewDraft] = useState<DraftView | null>(null);
  const [pending, setPending] = useState<DraftView[]>([]);
  const [pendingFailed, setPendingFailed] = useState(false);
  const [level, setLevel] = useState<AutonomyLevelShown>("L1");

  // What the three-way check and the late answers compare against; read and
  // written outside rendering, so they are refs.
  const sessionId = useRef(newClientId());
  const operationId = useRef(newClientId());
  const sessionMailbox = useRef<string | null>(null);
  const turnActive = useRef(false);

  const inputRef = useRef<HTMLTextAreaElement>(null);
  const logRef = useRef<HTMLDivElement>(null);
  const pendingRequest = useRef(0);

  // A transcript joins the message being typed, after a single blank.
  const appendTranscript = useCallback((text: string) => {
    setInput((previous) => {
      const kept = previous.replace(/\s+$/u, "");
      return kept === "" ? text : `${kept} ${text}`;
    });
    inputRef.current?.focus();
  }, []);
  // The controls go away with the panel: a closed one dictates nothing.
  const voice = useVoiceDictation({ accountId: open ? mailbox : null, onText: appendTranscript });
  const voiceBusy = useRef(false);
  voiceBusy.current = voice.isBusy;

  const commit = useCallback((next: ChatMessage[]) => {
    messagesRef.current = next;
    setMessages(next);
  }, []);
  const append = useCallback((message: ChatMessage) => commit([...messagesRef.current, message]), [commit]);
  const endTurn = () => {
    turnActive.current = false;
    setBusy(false);
  };

  // The chosen mailbox lasts only while the panel is open.
  useEffect(() => {
    if (!open) setChosen(null);
  }, [open]);

  // A new mailbox (and the first mount) starts a fresh conversation; a turn
  // still running for the old one is cancelled without waiting for it.
  useLayoutEffect(() => {
    if (turnActive.current) void invokeCommand("ai_execution_cancel", { operationId: operationId.current });
    sessionMailbox.current = mailbox;
    sessionId.current = newClientId();
    operationId.current = newClientId();
    endTurn();
    commit([]);
    setInput("");
    setScopeNotice(null);
    setReviewDraft(null);
  }, [mailbox, commit]);

  // Another vendor identity: a fresh conversation; its running turn is left to the back end.
  useEffect(() => {
    const onIdentity = () => {
      sessionId.current = newClientId();
      operationId.current = newClientId();
      endTurn();
      commit([]);
      setReviewDraft(null);
      setRevision((r) => r + 1);
    };
    window.addEventListener(IDENTITY_CHANGED_EVENT, onIdentity);
    return () => window.removeEventListener(IDENTITY_CHANGED_EVENT, onIdentity);
  }, [commit]);

  // The stream, while open: events of another session, operation or mailbox are dropped.
  useEffect(() => {
    if (!open) return;
    const subs = new Subscriptions();
    subs.add(
      listenEvent<unknown>(CHAT_EVENT, ({ payload }) => {
        if (subs.isDisposed) return;
        const current = {
          sessionId: sessionId.current,
          operationId: operationId.current,
          accountId: sessionMailbox.current ?? "",
        };
        if (sessionMailbox.current === null || !belongsToTurn(payload, current)) return;
        const step = applyChatEvent(messagesRef.current, (payload as { event?: unknown }).event);
        if (step.draft) setReviewDraft(step.draft);
        else if (step.messages !== messagesRef.current) commit(step.messages);
      }),
    );
    return () => subs.dispose();
  }, [open, commit]);

  // The pending drafts of the mailbox; an answer overtaken by a newer request is dropped.
  useEffect(() => {
    const request = ++pendingRequest.current;
    setPending([]);
    setPendingFailed(false);
    if (!open || !mailbox) return;
    void invokeCommand<unknown>("ai_pending_drafts").then((answer) => {
      if (request !== pendingRequest.current) return;
      const drafts = answer.ok ? pendingDraftsOf(answer.data, mailbox) : null;
      if (drafts) setPending(drafts);
      else setPendingFailed(true);
    });
  }, [open, mailbox, revision]);

  // The autonomy level, read each time the panel opens; a failed read keeps the last.
  useEffect(() => {
    if (!open) return;
    let live = true;
    void invokeCommand<unknown>("ai_autonomy_get").then((answer) => {
      if (live && answer.ok) setLevel(levelOf(answer.data));
    });
    return () => {
      live = false;
    };
  }, [open]);

  useEffect(() => {
    if (open && mailbox) inputRef.current?.focus();
  }, [open, mailbox]);

  useEffect(() => {
    const log = logRef.current;
    if (log) log.scrollTop = log.scrollHeight;
  }, [messages, busy, pending, pendingFailed]);

  const send = async () => {
    const text = input.trim();
    if (!text || turnActive.current || voiceBusy.current || !mailbox) return;
    const turnOperation = newClientId();
    operationId.current = turnOperation;
    const turnSession = sessionId.current;
    const turnMailbox = mailbox;
    turnActive.current = true;
    setBusy(true);
    setInput("");
    append({ role: "user", text });
    const answer = await invokeCommand<unknown>("ai_chat", {
      request: { turn: { userMessage: text, sessionId: turnSession, operationId: turnOperation }, accountId: turnMailbox },
    });
    if (
      operationId.current !== turnOperation ||
      sessionId.current !== turnSession ||
      sessionMailbox.current !== turnMailbox
    )
      return;
    // The reply's text came as events; the answer only says how the turn ended.
    if (!answer.ok) append({ role: "assistant", text: "", error: errorOf(answer.error) });
    endTurn();
    setRevision((r) => r + 1);
  };

  /** Resolves true when the back end confirmed the stop. */
  const stop = async (): Promise<boolean> => {
    const stopping = operationId.current;
    const answer = await invokeCommand<unknown>("ai_execution_cancel", { operationId: stopping });
    if (operationId.current !== stopping) return false;
    if (!answer.ok) {
      append({ role: "assistant", text: "", error: errorOf(answer.error) });
      return false;
    }
    if (answer.data !== true) {
      append({ role: "assistant", text: t("ai.panel.stopUnconfirmed") });
      return false;
    }
    operationId.current = newClientId();
    endTurn();
    setReviewDraft(null);
    commit(markStopped(messagesRef.current));
    setRevision((r) => r + 1);
    return true;
  };

  const close = async () => {
    if (turnActive.current && !(await stop())) return;
    voice.cancel();
    onClose();
  };

  const putBack = (text: string) => {
    setInput(text);
    inputRef.current?.focus();
  };

  if (!open) return null;

  // Nothing chosen that the frame offers, and the frame's own mailbox is not the assistant's.
  const unusable = mailbox === null && frameMailboxUnusable(accounts, accountId, accountEmail);
  const canSend = mailbox !== null && input.trim() !== "" && !voice.isBusy;

  const errorCard = (error: CommandError, index: number) => {
    const before = messages[index - 1];
    return (
      <div className={styles.errorCard} role="alert" data-testid="assistant-error">
        <TriangleAlert size={16} className={styles.errorIcon} aria-hidden />
        <div className={styles.errorBody}>
          <strong className={styles.errorTitle}>{t("ai.panel.errorTitle")}</strong>
          <span className={styles.errorText}>
            {needsSignIn(error) ? t("ai.panel.checkSignIn") : errorTextFor(error, locale)}
          </span>
          <div className={styles.errorActions}>
            {pointsToSettings(error) && (
              <button type="button" className={styles.textButton} onClick={onOpenSettings}>
                {t("ai.panel.openSettings")}
              </button>
            )}
            {!busy && before?.role === "user" && (
              <button type="button" className={styles.textButton} onClick={() => putBack(before.text)}>
                {t("ai.panel.editQuestion")}
              </button>
            )}
          </div>
        </div>
      </div>
    );
  };

  return (
    <aside id="mail-assistant" className={styles.panel} data-testid="assistant-panel" aria-label={t("ai.panel.aria")}>
      <header className={styles.header}>
        <span className={styles.mark} aria-hidden>
          <Sparkles size={18} />
        </span>
        <div className={styles.heading}>
          <h2 className={styles.title}>{t("ai.panel.title")}</h2>
          <span className={styles.subtitle}>{t("ai.panel.subtitle")}</span>
        </div>
        <Button size="sm" iconOnly aria-label={t("common.close")} title={t("common.close")} onClick={() => void close()}>
          <X size={16} />
        </Button>
      </header>

      <div className={styles.mailboxLine}>
        <Mail size={16} aria-hidden className={styles.mailboxIcon} />
        {accounts.length > 0 ? (
          <select
            className={styles.mailboxSelect}
            aria-label={t("ai.panel.selectMailbox")}
            data-testid="assistant-mailbox"
            value={mailbox ?? ""}
            disabled={busy}
            onChange={(e) => setChosen(e.target.value)}
          >
            {mailbox === null && (
              <option value="" disabled>
                {t("ai.panel.noMailbox")}
              </option>
            )}
            {accounts.map((a) => (
              <option key={a.id} value={a.id}>
                {a.email}
              </option>
            ))}
          </select>
        ) : (
          <span className={styles.mailboxText} data-testid="assistant-mailbox">
            {accountEmail || (mailbox ? t("ai.panel.currentMailbox") : t("ai.panel.noMailbox"))}
          </span>
        )}
      </div>
      {unusable && (
        <p className={styles.statusLine} data-testid="assistant-unavailable">
          {t("ai.panel.mailboxUnavailable", { email: accountEmail ?? "" })}
        </p>
      )}
      {scopeNotice !== null && (
        <p className={styles.statusLine} role="status" data-testid="assistant-scope-notice">
          {scopeNotice}
        </p>
      )}

      <div
        ref={logRef}
        className={styles.log}
        role="log"
        aria-label={t("ai.panel.conversation")}
        aria-live="polite"
        aria-relevant="additions text"
        data-testid="assistant-log"
      >
        {messages.length === 0 && (
          <div className={styles.welcome} data-testid="assistant-welcome">
            <span className={styles.welcomeMark} aria-hidden>
              <Sparkles size={32} />
            </span>
            <p className={styles.welcomeTitle}>{t("ai.panel.welcome")}</p>
            <p className={styles.welcomeHint}>{t("ai.panel.hint")}</p>
            <div className={styles.examples}>
              {EXAMPLES.map((key) => (
                <button
                  key={key}
                  type="button"
                  className={styles.example}
                  disabled={mailbox === null}
                  onClick={() => putBack(t(key))}
                >
                  <span>{t(key)}</span>
                  <ChevronRight size={14} aria-hidden />
                </button>
              ))}
            </div>
          </div>
        )}
        {messages.map((m, i) =>
          m.error ? (
            <div key={i} className={styles.assistantRow}>
              {errorCard(m.error, i)}
            </div>
          ) : m.role === "user" ? (
            <div key={i} className={styles.userRow}>
              <div className={styles.userBubble} data-testid="assistant-user">
                {m.text}
              </div>
            </div>
          ) : (
            <div key={i} className={styles.assistantRow} data-testid="assistant-reply">
              <div className={styles.assistantText} data-testid="assistant-reply-text">
                {m.text}
              </div>
              {m.stopped && (
                <span className={styles.meta} role="status" data-testid="assistant-stopped">
                  {t("ai.panel.stopped")}
                </span>
              )}
              {m.egress && (
                <span className={styles.meta} data-testid="assistant-egress">
                  {t("ai.panel.egress", { read: m.egress.read, chars: m.egress.chars, tools: m.egress.tools })}
                </span>
              )}
            </div>
          ),
        )}
        {busy && (
          <div className={styles.thinking} role="status" data-testid="assistant-thinking">
            <span className={styles.dot} aria-hidden />
            {t("ai.panel.thinking")}
          </div>
        )}
        {pendingFailed && (
          <p className={styles.recoveryError} data-testid="assistant-recovery-error">
            {t("ai.panel.recoveryError")}
          </p>
        )}
        {pending.length > 0 && (
          <div className={styles.pending}>
            {pending.map((d) => (
              <Button key={d.id} size="sm" data-testid="assistant-pending-draft" onClick={() => setReviewDraft(d)}>
                {t("ai.panel.recoverDraft", { subject: d.subject })}
              </Button>
            ))}
          </div>
        )}
      </div>

      <ExecutionReceipts accountId={mailbox} revision={revision} />

      <div className={styles.composer}>
        <textarea
          ref={inputRef}
          className={styles.input}
          rows={3}
          aria-label={t("ai.panel.inputLabel")}
          placeholder={mailbox ? t("ai.panel.placeholder") : t("ai.panel.noMailbox")}
          disabled={mailbox === null}
          value={input}
          data-testid="assistant-input"
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== "Enter" || e.shiftKey) return;
            // An input method still composing uses Enter to pick its text.
            if (e.nativeEvent.isComposing || e.keyCode === 229) return;
            e.preventDefault();
            void send();
          }}
        />
        <div className={styles.composerRow}>
          <span className={styles.hint}>{t("ai.panel.keyboardHint")}</span>
          {mailbox !== null && <VoiceButton voice={voice} disabled={busy} />}
          {busy ? (
            <Button size="sm" data-testid="assistant-stop" onClick={() => void stop()}>
              {t("ai.panel.stop")}
            </Button>
          ) : (
            <Button size="sm" variant="primary" data-testid="assistant-send" disabled={!canSend} onClick={() => void send()}>
              <Send size={14} aria-hidden /> {t("ai.panel.send")}
            </Button>
          )}
        </div>
        {mailbox !== null && <VoiceNotice voice={voice} disabled={busy} />}
      </div>

      {reviewDraft && (
        <DraftReviewCard
          key={reviewDraft.id}
          draft={reviewDraft}
          level={level}
          accounts={accounts}
          onClose={() => {
            setReviewDraft(null);
            setRevision((r) => r + 1);
          }}
          onSent={(_auto, queued) => {
            setReviewDraft(null);
            setRevision((r) => r + 1);
            setScopeNotice(queued ? t("ai.panel.sendQueued") : null);
          }}
        />
      )}
    </aside>
  );
}
