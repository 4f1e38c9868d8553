// The task history under the conversation: the execution journal's facts of
// the mailbox (or of every mailbox) with their states, and a way to ask the
// server about a request whose result stayed unconfirmed instead of sending
// it again. Each load takes a generation; an answer of an older one is
// dropped. Fact texts and reconciliation results are text nodes only.
import { useCallback, useEffect, useRef, useState } from "react";
import { invokeCommand } from "../commands";
import { useLocale } from "../i18n/LocaleProvider";
import { errorOf } from "./conversation";
import { canReconcile, factsOf, receiptStateText, type ExecutionFact } from "./draftReview";
import panelStyles from "./AssistantPanel.module.css";
import styles from "./review.module.css";

export interface ExecutionReceiptsProps {
  accountId: string | null;
  /** Raised by the host to ask for a reload. */
  revision: number;
}

/** How many of the newest facts are listed. */
export const RECEIPTS_SHOWN = 20;

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

export function ExecutionReceipts({ accountId, revision }: ExecutionReceiptsProps) {
  const { locale, t } = useLocale();
  const [allTasks, setAllTasks] = useState(false);
  const [facts, setFacts] = useState<ExecutionFact[]>([]);
  const [result, setResult] = useState<string | null>(null);
  const generation = useRef(0);
  const listRequest = useRef(0);

  /** Asks for the list of this generation's filter; an overtaken or outdated answer is dropped. */
  const fetchFacts = useCallback((gen: number, all: boolean, account: string | null) => {
    if (!all && !account) return;
    const request = ++listRequest.current;
    void invokeCommand<unknown>("ai_execution_facts", { accountId: all ? null : account }).then((answer) => {
      if (gen !== generation.current || request !== listRequest.current || !answer.ok) return;
      const list = factsOf(answer.data);
      if (list) setFacts(list);
    });
  }, []);

  useEffect(() => {
    const gen = ++generation.current;
    setFacts([]);
    setResult(null);
    fetchFacts(gen, allTasks, accountId);
    return () => {
      // Removing the block ends its generation too.
      if (generation.current === gen) generation.current += 1;
    };
  }, [accountId, revision, allTasks, fetchFacts]);

  const reconcile = async (fact: ExecutionFact) => {
    const gen = generation.current;
    const answer = await invokeCommand<unknown>("ai_execution_reconcile", { reference: fact.request_ref });
    if (gen !== generation.current) return;
    if (!answer.ok) {
      setResult(errorOf(answer.error).message);
      return;
    }
    if (fact.kind === "center") {
      const state = isRecord(answer.data) && typeof answer.data.state === "string" ? answer.data.state : "pending_unknown";
      setResult(receiptStateText({ state, kind: "center" }, locale));
    } else {
      setResult(JSON.stringify(answer.data) ?? "null");
    }
    fetchFacts(gen, allTasks, accountId);
  };

  const shown = facts.slice(-RECEIPTS_SHOWN);
  const count = (value: number | undefined) => (value === undefined ? "—" : value);

  return (
    <details className={styles.receipts} data-testid="execution-receipts">
      <summary className={styles.receiptsSummary} data-testid="receipts-summary">
        {t("ai.panel.receipts")}
        {facts.length > 0 ? ` · ${facts.length}` : ""}
      </summary>
      <label className={styles.allTasks}>
        <input
          type="checkbox"
          data-testid="receipts-all"
          checked={allTasks}
          onChange={(e) => setAllTasks(e.target.checked)}
        />
        {t("ai.panel.allTasks")}
      </label>
      <p className={styles.receiptHint}>{t("ai.panel.receiptHint")}</p>
      {facts.length === 0 ? (
        <p className={styles.receiptHint} data-testid="receipts-empty">
          {t("ai.panel.emptyReceipts")}
        </p>
      ) : (
        <ul className={styles.factList}>
          {shown.map((fact, i) => (
            <li key={`${i}-${fact.request_ref}`} className={styles.fact} data-testid="receipt">
              <div>
                <code className={styles.mono}>{fact.request_ref}</code>
                {fact.effect_id !== undefined && (
                  <>
                    {" · "}
                    <code className={styles.mono}>{fact.effect_id}</code>
                  </>
                )}
                {" · "}
                <span data-testid="receipt-state">{receiptStateText(fact, locale)}</span>
              </div>
              {fact.kind === "model" && (
                <div className={styles.tokens} data-testid="receipt-tokens">
                  {t("ai.panel.receiptTokens", {
                    input: count(fact.prompt_tokens),
                    output: count(fact.completion_tokens),
                  })}
                </div>
              )}
              {canReconcile(fact) && (
                <button
                  type="button"
                  className={panelStyles.textButton}
                  data-testid="receipt-reconcile"
                  onClick={() => void reconcile(fact)}
                >
                  {t("ai.panel.reconcile")}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {result !== null && (
        <pre className={styles.result} data-testid="receipts-result">
          {result}
        </pre>
      )}
    </details>
  );
}
