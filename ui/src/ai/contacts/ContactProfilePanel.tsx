// One correspondent's profile: mail each way, how long it has been quiet, a
// weekly timeline, the open commitments and the threads to extract more
// from. Everything the back end answers is shown as text.
import { useCallback, useEffect, useRef, useState } from "react";
import { invokeCommand } from "../../commands";
import { Button } from "../../components/Button";
import { Modal } from "../../components/Modal";
import { useT } from "../../i18n/LocaleProvider";
import styles from "./ContactProfilePanel.module.css";

export interface ProfileCommitment {
  id: string;
  who: string;
  what: string;
  dueHint: string;
  status: string;
}

export interface ProfileThread {
  key: string;
  subject: string;
  count: number;
  lastMessageId: string;
}

export interface ContactProfile {
  stat?: {
    displayName?: string;
    receivedCount?: number;
    sentCount?: number;
    threadCount?: number;
    attachmentCount?: number;
  };
  daysSince?: number;
  dormant?: boolean;
  weekly?: { weekStart: number; count: number }[];
  commitments?: ProfileCommitment[];
  threads?: ProfileThread[];
}

export type CommitmentAction = "toSchedule" | "done" | "dismiss";

/** The values drawn, with the defaults of a missing profile or field. */
export function profileView(addr: string, profile: ContactProfile | null) {
  const stat = profile?.stat ?? {};
  const daysSince = typeof profile?.daysSince === "number" ? profile.daysSince : -1;
  return {
    name: stat.displayName || addr.split("@")[0],
    received: stat.receivedCount ?? 0,
    sent: stat.sentCount ?? 0,
    threads: stat.threadCount ?? 0,
    attachments: stat.attachmentCount ?? 0,
    daysSince,
    dormant: typeof profile?.dormant === "boolean" ? profile.dormant : daysSince >= 45,
    weekly: Array.isArray(profile?.weekly) ? profile.weekly : [],
    commitments: (Array.isArray(profile?.commitments) ? profile.commitments : []).filter((c) => c.status === "pending"),
    threadList: Array.isArray(profile?.threads) ? profile.threads : [],
  };
}

/** A bar's height in per cent of the chart: at least 8. */
export function barHeight(count: number, largest: number): number {
  return Math.max(8, (count / Math.max(1, largest)) * 100);
}

const two = (n: number) => String(n).padStart(2, "0");
/** The week start as a local date. */
export function weekDate(weekStart: number): string {
  const d = new Date(weekStart * 1000);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

export interface ContactProfilePanelProps {
  enabled?: boolean;
  addr: string;
  accountId: string;
  onClose: () => void;
}

export function ContactProfilePanel({ enabled = true, addr, accountId, onClose }: ContactProfilePanelProps) {
  const t = useT();
  const [profile, setProfile] = useState<ContactProfile | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const [extracting, setExtracting] = useState<string | null>(null);
  const [closed, setClosed] = useState(false);
  // Answers for an address no longer shown are dropped.
  const shown = useRef(addr);
  shown.current = addr;
  const running = useRef(new Set<string>());

  const load = useCallback(async () => {
    if (!addr) return;
    const asked = addr;
    setLoading(true);
    setError("");
    const answer = await invokeCommand<ContactProfile>("ai_contact_profile", { addr: asked });
    if (shown.current !== asked) return;
    setLoading(false);
    if (answer.ok) {
      setProfile(answer.data);
      setClosed(false);
    } else {
      setError(answer.error.message);
    }
  }, [addr]);

  useEffect(() => {
    setClosed(false);
  }, [addr]);

  useEffect(() => {
    if (!enabled || closed || !addr) {
      setProfile(null);
      return;
    }
    void load();
  }, [enabled, closed, addr, load]);

  const act = async (id: string, action: CommitmentAction) => {
    const answer = await invokeCommand("ai_commitment_action", { id, action });
    if (answer.ok) void load();
  };

  const extract = async (key: string) => {
    if (running.current.has(key)) return;
    running.current.add(key);
    setExtracting(key);
    const answer = await invokeCommand("ai_extract_commitments", { addr, threadKey: key, accountId });
    running.current.delete(key);
    setExtracting((k) => (k === key ? null : k));
    if (!answer.ok) {
      setError(answer.error.message);
      return;
    }
    void load();
  };

  if (!enabled || closed || (!addr && !loading)) return null;
  const view = profileView(addr, profile);
  const largest = Math.max(1, ...view.weekly.map((w) => w.count));
  const close = () => {
    setClosed(true);
    onClose();
  };
  return (
    <Modal open wide title={t("ai.profile.title")} onClose={close}>
      <div data-testid="contact-profile" data-dormant={view.dormant ? "true" : "false"} className={styles.panel}>
        {error && (
          <div role="alert" data-testid="profile-error" className={styles.error}>
            {error}
          </div>
        )}
        <header className={view.dormant ? `${styles.header} ${styles.dormant}` : styles.header}>
          <div className={styles.name} data-testid="profile-name">
            {view.name}
          </div>
          <div className={styles.addr} data-testid="profile-addr">
            {addr}
          </div>
          {view.dormant && (
            <span className={styles.badge} data-testid="profile-dormant">
              {view.daysSince < 0 ? t("ai.profile.dormantNew") : t("ai.profile.dormant", { days: view.daysSince })}
            </span>
          )}
          <div className={styles.stats} data-testid="profile-stats">
            {t("ai.profile.stats", { received: view.received, sent: view.sent })}
            {" · "}
            {t("ai.profile.threads", { n: view.threads })}
            {" · "}
            {t("ai.profile.attachments", { n: view.attachments })}
          </div>
        </header>

        <section>
          <h3 className={styles.heading}>{t("ai.profile.timeline")}</h3>
          {view.weekly.length === 0 ? (
            <div className={styles.empty} data-testid="profile-timeline-empty">
              {t("ai.profile.noData")}
            </div>
          ) : (
            <div className={styles.chart} data-testid="profile-timeline">
              {view.weekly.map((w) => {
                const label = `${weekDate(w.weekStart)} ${w.count}`;
                return (
                  <div
                    key={w.weekStart}
                    className={styles.bar}
                    data-testid={`profile-week-${w.weekStart}`}
                    style={{ height: `${barHeight(w.count, largest)}%` }}
                    title={`${weekDate(w.weekStart)} · ${w.count}`}
                    aria-label={label}
                  />
                );
              })}
            </div>
          )}
        </section>

        <section>
          <h3 className={styles.heading}>{t("ai.profile.commitments")}</h3>
          {view.commitments.length === 0 ? (
            <div className={styles.empty} data-testid="profile-no-commitments">
              {t("ai.profile.noCommitments")}
            </div>
          ) : (
            view.commitments.map((c) => (
              <div key={c.id} className={styles.row} data-testid={`commit-${c.id}`}>
                <span
                  className={c.who === "me" ? `${styles.tag} ${styles.mine}` : styles.tag}
                  data-testid={`commit-who-${c.id}`}
                >
                  {c.who === "me" ? t("ai.profile.fromMe") : t("ai.profile.fromThem")}
                </span>
                <span className={styles.what}>{c.what}</span>
                {c.dueHint && (
                  <span className={styles.due} data-testid={`commit-due-${c.id}`}>
                    {c.dueHint}
                  </span>
                )}
                <Button
                  size="sm"
                  variant="primary"
                  data-testid={`commit-schedule-${c.id}`}
                  onClick={() => void act(c.id, "toSchedule")}
                >
                  {t("ai.profile.toSchedule")}
                </Button>
                <Button size="sm" data-testid={`commit-done-${c.id}`} onClick={() => void act(c.id, "done")}>
                  {t("ai.profile.done")}
                </Button>
                <Button size="sm" data-testid={`commit-dismiss-${c.id}`} onClick={() => void act(c.id, "dismiss")}>
                  {t("ai.profile.dismiss")}
                </Button>
              </div>
            ))
          )}
        </section>

        <section>
          <h3 className={styles.heading}>{t("ai.profile.threads", { n: view.threadList.length })}</h3>
          {view.threadList.length === 0 ? (
            <div className={styles.empty} data-testid="profile-no-threads">
              {t("ai.profile.noData")}
            </div>
          ) : (
            view.threadList.map((th) => (
              <div key={th.key} className={styles.row} data-testid={`thread-${th.key}`}>
                <span className={styles.subject}>{th.subject || t("ai.profile.noData")}</span>
                <span className={styles.count} data-testid={`thread-open-${th.key}`}>
                  {th.count}
                </span>
                <Button
                  size="sm"
                  data-testid={`thread-extract-${th.key}`}
                  disabled={extracting === th.key}
                  onClick={() => void extract(th.key)}
                >
                  {extracting === th.key ? t("ai.profile.extracting") : t("ai.profile.extract")}
                </Button>
              </div>
            ))
          )}
        </section>
      </div>
    </Modal>
  );
}
