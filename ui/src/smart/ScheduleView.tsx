// The schedule view: calendar events found in mail, tentative ones first,
// then today's and the next two days'. Its host supplies the events and
// answers every action; the view calls no command.
import { Button } from "../components/Button";
import { useT } from "../i18n/LocaleProvider";
import { groupSchedule, localMonthDay, localTime, repeats, type CalendarEvent } from "./schedule";
import styles from "./smart.module.css";

export interface ScheduleViewProps {
  enabled?: boolean;
  now: number;
  events: readonly CalendarEvent[];
  onOpen?: (id: string) => void;
  onConfirm?: (id: string) => void;
  onMute?: (id: string, muted: boolean) => void;
  onOpenSource?: (messageId: string) => void;
  onCreate?: () => void;
  onRefresh?: () => void;
}

export function ScheduleView({ enabled = true, now, events, onOpen, onConfirm, onMute, onOpenSource, onCreate, onRefresh }: ScheduleViewProps) {
  const t = useT();
  if (!enabled) return null;
  const groups = groupSchedule(events, now);

  const card = (event: CalendarEvent) => {
    const confirmed = event.confirmed === true;
    return (
      <div key={event.id} className={styles.event} data-testid={`sched-${event.id}`} data-confirmed={confirmed}>
        <div className={styles.eventHead}>
          <span className={styles.time} data-testid={`sched-time-${event.id}`}>
            {event.allDay ? t("ai.schedule.allDay") : localTime(event.startAt)}
          </span>
          <span className={styles.eventTitle} data-testid={`sched-title-${event.id}`}>
            {event.title ? event.title : t("reader.schedule.untitled")}
          </span>
        </div>
        <div className={styles.tags}>
          {repeats(event) && (
            <span className={styles.tag} data-testid={`sched-recur-${event.id}`}>
              {t("ai.schedule.recur")}
            </span>
          )}
          {event.approximate && (
            <span className={styles.tag} title={t("reader.schedule.approxHint")}>
              {t("ai.schedule.approxShort")}
            </span>
          )}
          {!confirmed && (
            <span className={styles.warn} data-testid={`sched-tentative-${event.id}`}>
              {t("ai.schedule.tentative")}
            </span>
          )}
          {event.muted && (
            <span className={styles.tag} data-testid={`sched-muted-${event.id}`}>
              {t("ai.schedule.muted")}
            </span>
          )}
        </div>
        {event.location && <p className={styles.muted}>{event.location}</p>}
        <div className={styles.actions}>
          {confirmed ? (
            <Button size="sm" data-testid={`sched-mute-${event.id}`} onClick={() => onMute?.(event.id, !event.muted)}>
              {t("ai.schedule.mute")}
            </Button>
          ) : (
            <Button size="sm" variant="primary" data-testid={`sched-confirm-${event.id}`} onClick={() => onConfirm?.(event.id)}>
              {t("reader.schedule.addReminder")}
            </Button>
          )}
          {event.sourceMessage && (
            <Button size="sm" data-testid={`sched-source-${event.id}`} onClick={() => onOpenSource?.(event.sourceMessage!)}>
              {t("ai.schedule.from")}
            </Button>
          )}
          <Button size="sm" data-testid={`sched-open-${event.id}`} onClick={() => onOpen?.(event.id)}>
            {t("reader.schedule.open")}
          </Button>
        </div>
      </div>
    );
  };

  return (
    <section className={styles.view} data-testid="schedule-view" aria-label={t("ai.schedule.title")}>
      <div className={styles.header}>
        <h3 className={styles.title}>{t("ai.schedule.title")}</h3>
        <div className={styles.actions}>
          <Button size="sm" data-testid="sched-refresh" onClick={() => onRefresh?.()}>
            {t("ai.schedule.refresh")}
          </Button>
          <Button size="sm" data-testid="sched-create" onClick={() => onCreate?.()}>
            {t("ai.schedule.add")}
          </Button>
        </div>
      </div>
      {events.length === 0 && (
        <p className={styles.muted} data-testid="sched-empty">
          {t("ai.schedule.empty")}
        </p>
      )}
      {groups.tentative.length > 0 && (
        <div className={styles.group} data-testid="sched-group-tentative">
          <h4 className={styles.groupTitle}>{t("ai.schedule.tentative")}</h4>
          {groups.tentative.map(card)}
        </div>
      )}
      <div className={styles.group} data-testid="sched-group-today">
        <h4 className={styles.groupTitle}>{t("ai.schedule.today")}</h4>
        {groups.today.length === 0 ? <p className={styles.muted}>{t("ai.schedule.empty")}</p> : groups.today.map(card)}
      </div>
      {groups.upcoming.length > 0 && (
        <div className={styles.group} data-testid="sched-group-upcoming">
          <h4 className={styles.groupTitle}>{t("ai.schedule.upcoming")}</h4>
          {groups.upcoming.map((event) => (
            <div key={event.id} className={styles.dated}>
              <span className={styles.date}>{localMonthDay(event.startAt)}</span>
              {card(event)}
            </div>
          ))}
        </div>
      )}
    </section>
  );
}
