// The send autonomy level, the auto-send whitelist and the glossary, at the
// bottom of the AI settings panel. Every change is stored at once. Level and
// whitelist are always stored together, whole, so the next store after a
// failed one sends the full current state; after a failure the screen shows
// what the back end reads back, which is what is then in force.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { invokeCommand } from "../../commands";
import { Button } from "../../components/Button";
import { TextField } from "../../components/TextField";
import { useT } from "../../i18n/LocaleProvider";
import { migrateLegacyGlossary, readGlossary, saveGlossary, type GlossaryTerm } from "../text/glossary";
import styles from "./autonomy.module.css";
import {
  AUTONOMY_LEVELS,
  autonomyFromLevel,
  levelFromAutonomy,
  sameEntry,
  whitelistEntryFrom,
  whitelistFrom,
  type AutonomyLevel,
  type WhitelistEntry,
} from "./autonomy";

type Notice = { kind: "ok" | "err"; text: string } | null;

interface Autonomy {
  level: AutonomyLevel;
  whitelist: WhitelistEntry[];
}

const messageOf = (error: { message?: unknown } | undefined) => String(error?.message ?? "");

export function AutonomySettings() {
  const t = useT();
  const [autonomy, setAutonomy] = useState<Autonomy>({ level: "L1", whitelist: [] });
  // The state the next store sends, current even between renders.
  const latest = useRef(autonomy);
  const [input, setInput] = useState("");
  const [domainRule, setDomainRule] = useState(false);
  const [running, setRunning] = useState(0);
  const [notice, setNotice] = useState<Notice>(null);
  const [terms, setTerms] = useState<GlossaryTerm[]>([]);
  const termsRef = useRef(terms);
  const [source, setSource] = useState("");
  const [target, setTarget] = useState("");
  const live = useRef(true);
  // Counts the stores started: an answer read before the latest store began
  // (the opening read, a read-back) would show a state the user has since changed.
  const stores = useRef(0);
  const glossaryEdits = useRef(0);

  const show = (next: Autonomy) => {
    latest.current = next;
    setAutonomy(next);
  };
  const showAnswer = (data: unknown) => {
    const cfg = (data ?? {}) as { level?: unknown; whitelist?: unknown };
    show({ level: levelFromAutonomy(cfg.level), whitelist: whitelistFrom(cfg.whitelist) });
  };
  const showTerms = (next: GlossaryTerm[]) => {
    termsRef.current = next;
    setTerms(next);
  };

  useEffect(() => {
    live.current = true;
    void (async () => {
      const mark = stores.current;
      const answer = await invokeCommand("ai_autonomy_get");
      if (!live.current) return;
      if (answer.ok && mark === stores.current) showAnswer(answer.data);
      const glossaryMark = glossaryEdits.current;
      await migrateLegacyGlossary();
      const loaded = await readGlossary();
      if (live.current && glossaryMark === glossaryEdits.current) showTerms(loaded);
    })();
    return () => {
      live.current = false;
    };
  }, []);

  const store = async (next: Autonomy) => {
    show(next);
    const mine = ++stores.current;
    setRunning((n) => n + 1);
    const answer = await invokeCommand("ai_autonomy_set", {
      cfg: { level: autonomyFromLevel(next.level), whitelist: next.whitelist.map(({ value, domainRule }) => ({ value, domainRule })) },
    });
    if (!live.current) return;
    setRunning((n) => n - 1);
    if (answer.ok) {
      setNotice({ kind: "ok", text: t("ai.autonomy.saved") });
      return;
    }
    setNotice({ kind: "err", text: messageOf(answer.error) });
    const back = await invokeCommand("ai_autonomy_get");
    if (live.current && back.ok && mine === stores.current) showAnswer(back.data);
  };

  const chooseLevel = (level: AutonomyLevel) => void store({ ...latest.current, level });

  const addEntry = (event: FormEvent) => {
    event.preventDefault();
    const entry = whitelistEntryFrom(input, domainRule);
    if (!entry) return;
    if (latest.current.whitelist.some((e) => sameEntry(e, entry))) {
      setNotice({ kind: "err", text: t("ai.autonomy.dup") });
      return;
    }
    setInput("");
    void store({ ...latest.current, whitelist: [...latest.current.whitelist, entry] });
  };

  const removeEntry = (index: number) =>
    void store({ ...latest.current, whitelist: latest.current.whitelist.filter((_, i) => i !== index) });

  // A glossary that cannot be stored stays as shown; the next change stores the whole list again.
  const storeTerms = (next: GlossaryTerm[]) => {
    glossaryEdits.current += 1;
    showTerms(next);
    void saveGlossary(next);
  };

  const addTerm = (event: FormEvent) => {
    event.preventDefault();
    const s = source.trim();
    const tg = target.trim();
    if (!s || !tg) return;
    storeTerms([...termsRef.current, { source: s, target: tg }]);
    setSource("");
    setTarget("");
  };

  const busy = running > 0;
  const { level, whitelist } = autonomy;

  return (
    <div className={styles.stack} data-testid="autonomy-settings">
      <section className={styles.card} aria-labelledby="autonomy-title">
        <h3 id="autonomy-title" className={styles.heading}>
          {t("ai.autonomy.title")}
        </h3>
        <div className={styles.levels} role="radiogroup" aria-labelledby="autonomy-title">
          {AUTONOMY_LEVELS.map((name) => (
            <label key={name} className={styles.choice}>
              <input
                type="radio"
                name="ai-autonomy-level"
                data-testid={`autonomy-${name}`}
                checked={level === name}
                onChange={() => chooseLevel(name)}
              />
              {t(`ai.autonomy.level.${name}.name`)}
            </label>
          ))}
        </div>
        <p className={styles.muted} data-testid="autonomy-level-desc">
          {t(`ai.autonomy.level.${level}.desc`)}
        </p>
        {level === "L3" && (
          <p role="alert" className={styles.risk} data-testid="autonomy-l3-risk">
            {t("ai.autonomy.l3Irreversible")}
          </p>
        )}
      </section>

      <section className={styles.card} aria-labelledby="autonomy-whitelist-title">
        <h3 id="autonomy-whitelist-title" className={styles.heading}>
          {t("ai.autonomy.whitelist")}
        </h3>
        <form className={styles.form} onSubmit={addEntry}>
          <TextField
            id="autonomy-entry"
            label={t("ai.autonomy.entryLabel")}
            data-testid="autonomy-entry"
            autoComplete="off"
            spellCheck={false}
            placeholder={t(domainRule ? "ai.autonomy.placeholderDomain" : "ai.autonomy.placeholderAddress")}
            value={input}
            onChange={(event) => setInput(event.target.value)}
          />
          <label className={styles.choice}>
            <input
              type="checkbox"
              data-testid="autonomy-domain-toggle"
              checked={domainRule}
              onChange={(event) => setDomainRule(event.target.checked)}
            />
            {t("ai.autonomy.domainRule")}
          </label>
          <Button type="submit" data-testid="autonomy-add" disabled={busy}>
            {t("ai.autonomy.add")}
          </Button>
        </form>
        <ul className={styles.list} data-testid="autonomy-whitelist">
          {whitelist.map((entry, index) => (
            <li key={`${index}:${entry.domainRule}:${entry.value}`} className={styles.item}>
              <code className={styles.mono}>{entry.value}</code>
              <span className={styles.muted}>{t(entry.domainRule ? "ai.autonomy.kindDomain" : "ai.autonomy.kindAddress")}</span>
              <Button size="sm" className={styles.end} data-testid={`autonomy-remove-${index}`} onClick={() => removeEntry(index)}>
                {t("common.delete")}
              </Button>
            </li>
          ))}
        </ul>
      </section>

      <section className={styles.card} aria-labelledby="glossary-title">
        <h3 id="glossary-title" className={styles.heading}>
          {t("ai.glossary.title")}
        </h3>
        <p className={styles.muted}>{t("ai.glossary.hint")}</p>
        <form className={styles.form} onSubmit={addTerm}>
          <TextField
            id="glossary-source"
            label={t("ai.glossary.source")}
            data-testid="glossary-source"
            autoComplete="off"
            value={source}
            onChange={(event) => setSource(event.target.value)}
          />
          <TextField
            id="glossary-target"
            label={t("ai.glossary.target")}
            data-testid="glossary-target"
            autoComplete="off"
            value={target}
            onChange={(event) => setTarget(event.target.value)}
          />
          <Button type="submit" data-testid="glossary-add">
            {t("ai.autonomy.add")}
          </Button>
        </form>
        <ul className={styles.list} data-testid="glossary-list">
          {terms.map((term, index) => (
            <li key={`${index}:${term.source}`} className={styles.item}>
              <code className={styles.mono}>
                {term.source}
                {" → "}
                {term.target}
              </code>
              <Button
                size="sm"
                className={styles.end}
                data-testid={`glossary-remove-${index}`}
                onClick={() => storeTerms(termsRef.current.filter((_, i) => i !== index))}
              >
                {t("common.delete")}
              </Button>
            </li>
          ))}
        </ul>
      </section>

      {notice && (
        <p role="status" data-testid="autonomy-notice" className={`${styles.notice} ${notice.kind === "ok" ? styles.ok : styles.err}`}>
          {notice.text}
        </p>
      )}
    </div>
  );
}
