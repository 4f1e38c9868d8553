"""Writes the invitation messages of the schedule suite into a directory,
one <name>.eml each, made with icalendar and the standard email package as
calendar programs and mail clients make them."""
import sys
from datetime import date, datetime, timezone
from email.message import EmailMessage
from email.policy import SMTP
from pathlib import Path

from icalendar import Alarm, Calendar, Event


def calendar(*events):
    cal = Calendar()
    cal.add("prodid", "-//test//invitations//EN")
    cal.add("version", "2.0")
    cal.add("method", "REQUEST")
    for e in events:
        cal.add_component(e)
    return cal.to_ical()


def event(uid, summary, start, **extra):
    e = Event()
    if uid:
        e.add("uid", uid)
    e.add("summary", summary)
    params = extra.pop("start_params", None)
    e.add("dtstart", start, parameters=params) if params else e.add("dtstart", start)
    for name, value in extra.items():
        e.add(name, value)
    return e


def message(subject, body="See the invitation."):
    m = EmailMessage(policy=SMTP)
    m["From"] = "Organiser <org@example.test>"
    m["To"] = "cal@example.test"
    m["Subject"] = subject
    m["Date"] = "Tue, 01 Dec 2026 10:00:00 +0000"
    m.set_content(body)
    return m


def main(out):
    out = Path(out)
    # Longer than one 75-octet line: icalendar folds it.
    long_summary = "Quarterly planning review with the whole product group, the guests and the board"
    main_event = event("meet-1@example.test", long_summary,
                       datetime(2030, 3, 1, 9, 0, tzinfo=timezone.utc),
                       location="Room 5", description="d" * 501)
    alarm = Alarm()
    alarm.add("action", "DISPLAY")
    alarm.add("trigger", datetime(2030, 3, 1, 8, 45, tzinfo=timezone.utc))
    alarm.add("description", "alarm text that must not reach the event")
    main_event.add_component(alarm)
    m = message("Calendar part")
    m.add_alternative(calendar(main_event).decode(), subtype="calendar",
                      params={"method": "REQUEST"})
    (out / "calendar_part.eml").write_bytes(m.as_bytes())

    for name, filename in (("invite_ics", "invite.ics"), ("upper_ics", "Invite.ICS")):
        m = message("Attached " + filename)
        day = event("day-1@example.test", "Offsite", date(2030, 3, 2), start_params={"VALUE": "DATE"})
        m.add_attachment(calendar(day), maintype="application", subtype="octet-stream",
                         filename=filename)
        (out / (name + ".eml")).write_bytes(m.as_bytes())

    m = message("Zones")
    fixed = event("fixed-1@example.test", "Fixed offset", datetime(2030, 3, 3, 17, 0),
                  start_params={"TZID": "+0800"})
    paris = event("paris-1@example.test", "Paris", datetime(2030, 3, 4, 10, 0),
                  start_params={"TZID": "Europe/Paris"})
    m.add_alternative(calendar(fixed, paris).decode(), subtype="calendar")
    (out / "zones.eml").write_bytes(m.as_bytes())

    m = message("Clash")
    clash = event("clash@example.test", "Taken over?",
                  datetime(2030, 3, 5, 9, 0, tzinfo=timezone.utc))
    m.add_alternative(calendar(clash).decode(), subtype="calendar")
    (out / "clash.eml").write_bytes(m.as_bytes())


if __name__ == "__main__":
    main(sys.argv[1])
