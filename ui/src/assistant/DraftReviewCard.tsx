// The review of a draft the assistant prepared. Nothing leaves without the
// user: both send buttons confirm the content the card shows (one call for
// a token) and then ask the back end to send it, which decides and may
// still ask for another look. The draft is model output: its fields are
// plain inputs and its quote plain text.
import { useEffect, useId, useRef, useState } from "react";
import { errorTextFor, invokeCommand } from "../commands";
import { Button } from "../components/Button";
import { cx } from "../components/cx";
import fieldStyles from "../components/Field.module.css";
import { Modal } from "../components/Modal";
import { SelectField, TextField } from "../components/TextField";
import { useLocale } from "../i18n/LocaleProvider";
import type { AssistantAccount, AutonomyLevelShown, DraftView } from "./conversation";
import { errorOf } from "./conversation";
import { clientClaimOf, normalizeSendDecision, reviewReasonText } from "./draftReview";
import panelStyles from "./AssistantPanel.module.css";
import styles from "./review.module.css";

export interface DraftReviewCardProps {
  draft: DraftView;
  level: AutonomyLevelShown;
  accounts: readonly AssistantAccount[];
  onClose: () => void;
  onSent: (auto: boolean, queued: boolean) => void;
}

const LEVEL_KEYS: Record<AutonomyLevelShown, string> = {
  L1: "ai.review.levelL1",
  L2: "ai.review.levelL2",
  L3: "ai.review.levelL3",
};

export function DraftReviewCard({ draft, level, accounts, onClose, onSent }: DraftReviewCardProps) {
  const { locale, t } = useLocale();
  const [to, setTo] = useState(draft.to);
  const [subject, setSubject] = useState(draft.subject);
  const [body, setBody] = useState(draft.body);
  const [mailbox, setMailbox] = useState(draft.accountId || accounts[0]?.id || "");
  const [quoteOpen, setQuoteOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  // Once the recipient or the sending mailbox changed, the send is a human edit for good.
  const [recipientChanged, setRecipientChanged] = useState(false);
  const busyRef = useRef(false);
  const ids = useId();
  // A card closed meanwhile tells its host nothing more: the host may review another draft by then.
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // The back end's message; a failure without one gets its code's text.
  const failureText = (failure: unknown) => {
    const e = errorOf(failure);
    return e.message !== "" ? e.message : errorTextFor(e, locale);
  };

  const setWorking = (on: boolean) => {
    busyRef.current = on;
    setBusy(on);
  };

  const send = async () => {
    if (busyRef.current) return;
    setWorking(true);
    setError(null);
    setNotice(null);
    const req = {
      draftId: draft.id,
      accountId: mailbox,
      to,
      subject,
      body,
      humanApproved: true,
      clientClaim: clientClaimOf(level),
    };
    const confirmed = await invokeCommand<unknown>("ai_confirm_draft", { req });
    if (!mounted.current) return;
    if (!confirmed.ok) {
      setWorking(false);
      setError(failureText(confirmed.error));
      return;
    }
    const answer = await invokeCommand<unknown>("ai_send_draft", {
      req: { ...req, confirmationToken: confirmed.data },
    });
    if (!mounted.current) return;
    setWorking(false);
    if (!answer.ok) {
      setError(failureText(answer.error));
      return;
    }
    const decision = normalizeSendDecision(answer.data);
    switch (decision.kind) {
      case "queued":
        onSent(false, true);
        onClose();
        return;
      case "approved":
        onSent(decision.audit === "auto", false);
        onClose();
        return;
      case "blocked":
        setError(t(decision.reason === "draftNotFound" ? "ai.review.blockedMissing" : "ai.review.blockedEmpty"));
        return;
      case "requireHuman":
        if (decision.reason === "recipientChanged") setRecipientChanged(true);
        setNotice(reviewReasonText(decision.reason, t));
        setTo(decision.draft.to);
        setSubject(decision.draft.subject);
        setBody(decision.draft.body);
    }
  };

  const discard = async () => {
    if (busyRef.current) return;
    setWorking(true);
    await invokeCommand("ai_draft_discard", { draftId: draft.id });
    if (!mounted.current) return;
    setWorking(false);
    onClose();
  };

  const blank = to.trim() === "";
  const fixedFrom = accounts[0]?.email || "-";

  return (
    <Modal open wide title={t("ai.review.title")} onClose={onClose}>
      <div className={styles.card} data-testid="draft-review" data-level={level}>
        <p className={styles.level} data-testid="review-level-hint">
          {t(LEVEL_KEYS[level])}
        </p>
        {level === "L3" && (
          <p className={styles.risk} role="note" data-testid="review-l3-risk">
            {t("ai.review.l3Irreversible")}
          </p>
        )}
        {recipientChanged && (
          <p className={styles.warning} role="alert" data-testid="review-recipient-changed">
            {t("ai.review.recipientChanged")}
          </p>
        )}
        {notice !== null && (
          <p className={styles.warning} role="status" data-testid="review-notice">
            {notice}
          </p>
        )}
        {error !== null && (
          <p className={styles.error} role="alert" data-testid="review-error">
            {error}
          </p>
        )}

        {accounts.length > 1 ? (
          <SelectField
            id={`${ids}-from`}
            label={t("composer.from")}
            data-testid="review-account"
            value={mailbox}
            options={accounts.map((a) => ({ value: a.id, label: a.email }))}
            onChange={(value) => {
              setMailbox(value);
              setRecipientChanged(true);
            }}
          />
        ) : (
          <p className={styles.fixedFrom} data-testid="review-from-fixed">
            {t("composer.from")}：{fixedFrom}
          </p>
        )}

        <TextField
          id={`${ids}-to`}
          label={t("composer.to")}
          data-testid="review-to"
          value={to}
          onChange={(e) => {
            setTo(e.target.value);
            setRecipientChanged(true);
          }}
        />
        <TextField
          id={`${ids}-subject`}
          label={t("composer.subject")}
          data-testid="review-subject"
          value={subject}
          onChange={(e) => setSubject(e.target.value)}
        />
        <div className={fieldStyles.field}>
          <label className={fieldStyles.label} htmlFor={`${ids}-body`}>
            {t("composer.body")}
          </label>
          <textarea
            id={`${ids}-body`}
            className={cx(fieldStyles.control, styles.body)}
            rows={10}
            data-testid="review-body"
            value={body}
            onChange={(e) => setBody(e.target.value)}
          />
        </div>

        {draft.quoted !== "" && (
          <div className={styles.quoteBlock}>
            <button
              type="button"
              className={panelStyles.textButton}
              data-testid="review-quote-toggle"
              aria-expanded={quoteOpen}
              onClick={() => setQuoteOpen((open) => !open)}
            >
              {t(quoteOpen ? "ai.review.hideQuote" : "ai.review.showQuote")}
            </button>
            {quoteOpen && (
              <pre className={styles.quote} data-testid="review-quote">
                {draft.quoted}
              </pre>
            )}
          </div>
        )}

        <div className={styles.actions} data-testid="review-actions">
          <Button disabled={busy} onClick={() => void discard()}>
            {t("ai.review.discard")}
          </Button>
          <Button data-testid="review-send-edited" disabled={busy || blank} onClick={() => void send()}>
            {t("ai.review.sendEdited")}
          </Button>
          <Button
            variant="primary"
            data-testid="review-send-direct"
            disabled={busy || blank || recipientChanged}
            onClick={() => void send()}
          >
            {t("ai.review.sendDirect")}
          </Button>
        </div>
      </div>
    </Modal>
  );
}
