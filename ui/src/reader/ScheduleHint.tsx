// Calendar events found in the message shown, each with a button that turns
// it into a reminder or, once confirmed, opens its details. A stored message
// with a calendar part has its invitations taken into the calendar first,
// once per message.
import { useEffect, useRef, useState } from "react";
import { invokeCommand } from "../commands";
import { Button } from "../components/Button";
import { Modal } from "../components/Modal";
import { useLocale } from "../i18n/LocaleProvider";
import type { AttachmentInfo } from "../mail/types";
import styles from "./ScheduleHint.module.css";

export interface ScheduleEvent {
  id: string;
  title: string;
  /** Seconds since the Unix epoch. */
  startAt: number;
  allDay: boolean;
  approximate: boolean;
  confirmed: boolean;
  location: string;
}

const two = (n: number) => String(n).padStart(2, "0");

/** The start in the machine's zone: "YYYY-MM-DD" for a whole day, else "MM-DD HH:mm". */
export function scheduleTimeText(event: Pick<ScheduleEvent, "startAt" | "allDay">): string {
  const d = new Date(event.startAt * 1000);
  if (event.allDay) return `${String(d.getFullYear()).padStart(4, "0")}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
  return `${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** Whether the listed parts hold an invitation: a text/calendar part, or an attached file named "….ics". */
export function hasCalendarPart(attachments: readonly AttachmentInfo[]): boolean {
  return attachments.some(
    (a) => a.mime.split(";")[0].trim().toLowerCase() === "text/calendar" || (a.filename.length > 3 && a.filename.endsWith(".ics")),
  );
}

// The scans of this session by message id: each message is scanned once,
// and the readers that open it meanwhile wait for the same scan. A failed
// scan is forgotten, so the next opening tries again.
const scans = new Map<string, Promise<void>>();

function scanInvitations(messageId: string): Promise<void> {
  let scan = scans.get(messageId);
  if (!scan) {
    scan = invokeCommand<unknown>("ai_schedule_scan_message", { messageId }).then((answer) => {
      if (!answer.ok) scans.delete(messageId);
    });
    scans.set(messageId, scan);
  }
  return scan;
}

/** Forgets the scans made (tests start each case afresh). */
export function forgetInvitationScans() {
  scans.clear();
}

export function ScheduleHint({ messageId, scan = false }: { messageId: string; /** Take the message's invitations in first. */ scan?: boolean }) {
  const { t } = useLocale();
  const [events, setEvents] = useState<ScheduleEvent[]>([]);
  const [openId, setOpenId] = useState<string | null>(null);
  const shown = useRef(messageId);

  useEffect(() => {
    shown.current = messageId;
    setEvents([]);
    setOpenId(null);
    const ask = () =>
      invokeCommand<unknown>("ai_schedule_hint", { messageId }).then((answer) => {
        if (answer.ok && shown.current === messageId && Array.isArray(answer.data)) setEvents(answer.data as ScheduleEvent[]);
      });
    // A failed scan still shows what an earlier one stored.
    void (scan ? scanInvitations(messageId).then(() => (shown.current === messageId ? ask() : undefined)) : ask());
  }, [messageId, scan]);

  const confirm = async (id: string) => {
    const answer = await invokeCommand("ai_event_confirm", { id, confirmed: true });
    if (!answer.ok) return;
    setEvents((list) => list.map((e) => (e.id === id ? { ...e, confirmed: true } : e)));
  };

  if (events.length === 0) return null;
  const opened = events.find((e) => e.id === openId) ?? null;
  const titleOf = (e: ScheduleEvent) => e.title || t("reader.schedule.untitled");
  return (
    <div className={styles.wrap} data-testid="schedule-hint">
      {events.map((e) => (
        <div key={e.id} className={styles.row} data-testid={`schedule-hint-${e.id}`}>
          <span className={styles.text}>{t("reader.schedule.detected", { when: scheduleTimeText(e), title: titleOf(e) })}</span>
          {e.approximate && (
            <span className={styles.approx} title={t("reader.schedule.approxHint")}>
              {t("reader.schedule.approx")}
            </span>
          )}
          {e.confirmed ? (
            <Button size="sm" data-testid={`schedule-open-${e.id}`} onClick={() => setOpenId(e.id)}>
              {t("reader.schedule.open")}
            </Button>
          ) : (
            <Button size="sm" variant="primary" data-testid={`schedule-confirm-${e.id}`} onClick={() => void confirm(e.id)}>
              {t("reader.schedule.addReminder")}
            </Button>
          )}
        </div>
      ))}
      <Modal open={opened !== null} title={opened ? titleOf(opened) : ""} onClose={() => setOpenId(null)}>
        {opened && (
          <div>
            <p>{scheduleTimeText(opened)}</p>
            {opened.location && <p>{opened.location}</p>}
            {opened.approximate && <p>{t("reader.schedule.approxHint")}</p>}
          </div>
        )}
      </Modal>
    </div>
  );
}
