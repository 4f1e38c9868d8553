// The classification rules (built-in ones badged, the user's deletable) and
// the notification strictness, at the bottom of the AI settings panel. A
// strictness change is stored at once; the buttons wait for the stored
// value, so they never show one the back end did not take.
import { useEffect, useRef, useState } from "react";
import { invokeCommand } from "../../commands";
import { Button } from "../../components/Button";
import { useT } from "../../i18n/LocaleProvider";
import styles from "./autonomy.module.css";
import { NOTIFY_STRICTNESS, rulesFrom, strictnessFrom, type LabelRule, type NotifyStrictness, type RuleKind } from "./autonomy";

type Notice = { kind: "ok" | "err"; text: string } | null;

const KIND_KEYS: Record<RuleKind, string> = {
  fromAddr: "ai.rules.kindAddr",
  fromDomain: "ai.rules.kindDomain",
  subjectRegex: "ai.rules.kindRegex",
};

const messageOf = (error: { message?: unknown } | undefined) => String(error?.message ?? "");

export function RulesAndNotifications() {
  const t = useT();
  const [rules, setRules] = useState<LabelRule[]>([]);
  const [strictness, setStrictness] = useState<NotifyStrictness | null>(null);
  const [saving, setSaving] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const deletingRef = useRef(false);
  const [notice, setNotice] = useState<Notice>(null);
  const live = useRef(true);

  // A failed read keeps the list as it was.
  const loadRules = async () => {
    const answer = await invokeCommand("ai_list_rules");
    if (live.current && answer.ok) setRules(rulesFrom(answer.data));
  };

  useEffect(() => {
    live.current = true;
    void invokeCommand("ai_notify_strictness_get").then((answer) => {
      if (!live.current) return;
      if (answer.ok) setStrictness(strictnessFrom(answer.data));
      else setNotice({ kind: "err", text: messageOf(answer.error) });
    });
    void loadRules();
    return () => {
      live.current = false;
    };
  }, []);

  const chooseStrictness = async (next: NotifyStrictness) => {
    setSaving(true);
    const answer = await invokeCommand("ai_notify_strictness_set", { strictness: next });
    if (!live.current) return;
    if (answer.ok) {
      setStrictness(strictnessFrom(answer.data) ?? next);
      setNotice(null);
    } else {
      setNotice({ kind: "err", text: messageOf(answer.error) });
    }
    setSaving(false);
  };

  const deleteRule = async (rule: LabelRule) => {
    if (rule.builtin || deletingRef.current) return;
    deletingRef.current = true;
    setDeleting(true);
    const answer = await invokeCommand("ai_delete_rule", { ruleId: rule.id });
    deletingRef.current = false;
    if (!live.current) return;
    setDeleting(false);
    if (!answer.ok) {
      setNotice({ kind: "err", text: messageOf(answer.error) });
      return;
    }
    setNotice(answer.data === true ? { kind: "ok", text: t("ai.rules.deleted") } : { kind: "err", text: t("ai.rules.builtinLocked") });
    await loadRules();
  };

  return (
    <div className={styles.stack} data-testid="rules-panel">
      <section className={styles.card} aria-labelledby="rules-title">
        <h3 id="rules-title" className={styles.heading}>
          {t("ai.rules.title")}
        </h3>
        {rules.length === 0 ? (
          <p className={styles.muted} data-testid="rules-empty">
            {t("ai.rules.empty")}
          </p>
        ) : (
          <ul className={`${styles.list} ${styles.rules}`} data-testid="rules-list">
            {rules.map((rule) => (
              <li key={rule.id} className={styles.rule} data-testid={`rule-${rule.id}`}>
                <code className={styles.mono}>{rule.value}</code>
                <span className={styles.muted} data-testid={`rule-kind-${rule.id}`}>
                  {t(KIND_KEYS[rule.kind])}
                </span>
                <span className={styles.muted} data-testid={`rule-hits-${rule.id}`}>
                  {t("ai.rules.hits", { n: rule.hits })}
                </span>
                {rule.builtin ? (
                  <span className={styles.badge} data-testid={`rule-builtin-${rule.id}`}>
                    {t("ai.rules.builtin")}
                  </span>
                ) : (
                  <Button size="sm" data-testid={`rule-delete-${rule.id}`} disabled={deleting} onClick={() => void deleteRule(rule)}>
                    {t("ai.rules.delete")}
                  </Button>
                )}
              </li>
            ))}
          </ul>
        )}
      </section>

      <section className={styles.card} aria-labelledby="notify-title">
        <h3 id="notify-title" className={styles.heading}>
          {t("ai.notifyFilter.title")}
        </h3>
        <div className={styles.levels} role="radiogroup" aria-labelledby="notify-title">
          {NOTIFY_STRICTNESS.map((name) => (
            <label key={name} className={styles.choice}>
              <input
                type="radio"
                name="notify-strictness"
                data-testid={`notify-${name}`}
                checked={strictness === name}
                disabled={strictness === null || saving}
                onChange={() => void chooseStrictness(name)}
              />
              {t(`ai.notifyFilter.${name}`)}
            </label>
          ))}
        </div>
        <p className={styles.muted}>{t("ai.notifyFilter.hint")}</p>
      </section>

      {notice && (
        <p role="status" data-testid="rules-notice" className={`${styles.notice} ${notice.kind === "ok" ? styles.ok : styles.err}`}>
          {notice.text}
        </p>
      )}
    </div>
  );
}
