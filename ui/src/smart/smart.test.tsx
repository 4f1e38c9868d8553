import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { deferred, fail, installCommands, ok, type Answer } from "../test/commandAnswers";
import { enT, wrapper } from "../test/english";
import { normalizeBuckets, type InboxBucket } from "./buckets";
import { InboxGroups } from "./InboxGroups";
import { groupSchedule, localDayStart, type CalendarEvent } from "./schedule";
import { ScheduleView } from "./ScheduleView";
import { SuggestionCenter } from "./SuggestionCenter";

type Args = Record<string, unknown>;

const bucket = (cls: string, messageIds: string[] = [], hasUnclassified = false) => ({ class: cls, messageIds, hasUnclassified });
const empty4 = ["important", "notification", "newsletter", "promotion"].map((c) => bucket(c));

describe("normalizeBuckets", () => {
  it.each<[string, unknown, InboxBucket[]]>([
    ["a non-list answer", { important: ["m1"] }, empty4 as InboxBucket[]],
    ["no answer", null, empty4 as InboxBucket[]],
    ["only a promotion bucket", [bucket("promotion", ["m1", "m2"])], [...empty4.slice(0, 3), bucket("promotion", ["m1", "m2"])] as InboxBucket[]],
    [
      "buckets out of order, the first of a class taken",
      [bucket("newsletter", ["n1"]), bucket("important", ["i1"], true), bucket("newsletter", ["n2"])],
      [bucket("important", ["i1"], true), bucket("notification"), bucket("newsletter", ["n1"]), bucket("promotion")] as InboxBucket[],
    ],
    [
      "unknown classes, broken entries and non-text ids left out",
      [null, "important", bucket("Important", ["x"]), { class: "notification", messageIds: ["a", 3, null, "b"], hasUnclassified: "yes" }],
      [bucket("important"), bucket("notification", ["a", "b"]), bucket("newsletter"), bucket("promotion")] as InboxBucket[],
    ],
  ])("%s", (_, answer, expected) => {
    expect(normalizeBuckets(answer)).toEqual(expected);
  });
});

// Times of the local day of `now`, so the table holds in any time zone.
const now = Math.floor(new Date(2026, 11, 18, 9, 30).getTime() / 1000);
const at = (dayOffset: number, hours: number, minutes = 0) => Math.floor(new Date(2026, 11, 18 + dayOffset, hours, minutes).getTime() / 1000);
const event = (id: string, startAt: number, extra: Partial<CalendarEvent> = {}): CalendarEvent => ({ id, startAt, confirmed: true, ...extra });

describe("schedule windows", () => {
  it("starts the day at local midnight", () => {
    expect(localDayStart(now)).toBe(at(0, 0));
    expect(localDayStart(at(0, 0))).toBe(at(0, 0));
  });

  it.each<[string, CalendarEvent, "today" | "upcoming" | "tentative" | null]>([
    ["midnight today", event("a", at(0, 0)), "today"],
    ["earlier today", event("b", at(0, 7)), "today"],
    ["23:59 tonight", event("c", at(0, 23, 59)), "today"],
    ["midnight tomorrow", event("d", at(1, 0)), "upcoming"],
    ["00:00 two days on", event("e", at(2, 0)), "upcoming"],
    ["23:59 two days on", event("f", at(2, 23, 59)), "upcoming"],
    ["00:00 three days on", event("g", at(3, 0)), null],
    ["yesterday", event("h", at(-1, 12)), null],
    ["unconfirmed next month", event("i", at(40, 9), { confirmed: false }), "tentative"],
    ["unconfirmed yesterday", event("j", at(-1, 9), { confirmed: false }), "tentative"],
  ])("%s", (_, e, group) => {
    const groups = groupSchedule([e], now);
    const found = (["today", "upcoming", "tentative"] as const).filter((name) => groups[name].includes(e));
    expect(found).toEqual(group ? [group] : []);
  });
});

function smartBackend(answers: Record<string, Answer> = {}) {
  let buckets: unknown = [bucket("important", ["m1"], true), bucket("promotion", ["m2", "m3"])];
  const backend = installCommands({
    ai_inbox_buckets: () => ok(buckets),
    ai_classify_now: ok(0),
    ai_classify_correct: ({ messageId, class: cls }: Args) => ok({ outcome: { messageId, class: cls, source: "user", ruleId: "", reason: "" }, suggestion: null }),
    ai_apply_rule_suggestion: ({ suggestion }: Args) => ok({ id: "r-1", ...(suggestion as object) }),
    ...answers,
  });
  return { ...backend, setBuckets: (next: unknown) => (buckets = next) };
}

const drop = (cls: string, data: string) =>
  fireEvent.drop(screen.getByTestId(`inbox-group-${cls}`), { dataTransfer: { getData: (type: string) => (type === "text/plain" ? data : "") } });

const suggestion = { kind: "fromAddr", value: "deals@shop.example", class: "promotion", count: 2, sampleMessageIds: ["m1", "m4"] };

describe("InboxGroups", () => {
  it("loads and classifies together, then loads again; ids shown by class, important open", async () => {
    const classified = deferred();
    const backend = smartBackend({ ai_classify_now: () => classified.promise });
    render(<InboxGroups folderId="acc:INBOX" />, { wrapper });
    expect(screen.getByText(enT("common.loading"))).toBeInTheDocument();
    expect(backend.calls.map((c) => [c.name, c.args])).toEqual([
      ["ai_inbox_buckets", { folderId: "acc:INBOX", limit: 200 }],
      ["ai_classify_now", { folderId: "acc:INBOX" }],
    ]);
    await screen.findByTestId("inbox-item-important-m1");
    expect(screen.queryByText(enT("common.loading"))).toBeNull();
    expect(screen.getByTestId("inbox-item-important-m1")).toHaveTextContent(/^m1$/);
    expect(screen.getByTestId("inbox-item-important-m1")).toHaveAttribute("title", enT("mail.smartInbox.correctTo", { cls: enT("ai.smartInbox.class.important") }));
    expect(screen.getByTestId("inbox-unclassified-important")).toHaveTextContent(enT("mail.smartInbox.unclassified"));
    expect(screen.getByTestId("inbox-group-promotion")).toHaveAttribute("data-count", "2");
    expect(screen.queryByTestId("inbox-list-promotion")).toBeNull();
    expect(screen.getByTestId("inbox-group-toggle-promotion")).toHaveTextContent(`▸${enT("ai.smartInbox.class.promotion")}2`);
    backend.setBuckets([bucket("important", ["m1"]), bucket("newsletter", ["m5"]), bucket("promotion", ["m2", "m3"])]);
    await act(async () => classified.resolve(fail("AI_NOT_AVAILABLE", "当前构建不含 AI 助手模块")));
    await waitFor(() => expect(backend.of("ai_inbox_buckets")).toHaveLength(2));
    await waitFor(() => expect(screen.queryByTestId("inbox-unclassified-important")).toBeNull());
    expect(screen.getByTestId("inbox-group-newsletter")).toHaveAttribute("data-count", "1");
    fireEvent.click(screen.getByTestId("inbox-group-toggle-newsletter"));
    expect(within(screen.getByTestId("inbox-list-newsletter")).getByTestId("inbox-item-newsletter-m5")).toBeInTheDocument();
    fireEvent.click(screen.getByTestId("inbox-group-toggle-notification"));
    expect(screen.getByTestId("inbox-list-notification")).toHaveTextContent(enT("ai.smartInbox.empty.notification"));
    fireEvent.click(screen.getByTestId("inbox-group-toggle-important"));
    expect(screen.queryByTestId("inbox-list-important")).toBeNull();
  });

  it("renders nothing while disabled and calls nothing", () => {
    const backend = smartBackend();
    render(<InboxGroups folderId="acc:INBOX" enabled={false} />, { wrapper });
    expect(screen.queryByTestId("inbox-groups")).toBeNull();
    expect(backend.calls).toEqual([]);
  });

  it("drops an answer for a folder no longer shown", async () => {
    const first = deferred();
    smartBackend({ ai_inbox_buckets: ({ folderId }: Args) => (folderId === "a:INBOX" ? first.promise : ok([bucket("important", ["b1"])])) });
    const { rerender } = render(<InboxGroups folderId="a:INBOX" />, { wrapper });
    rerender(<InboxGroups folderId="b:INBOX" />);
    await screen.findByTestId("inbox-item-important-b1");
    await act(async () => first.resolve(ok([bucket("important", ["a1"])])));
    expect(screen.queryByTestId("inbox-item-important-a1")).toBeNull();
    expect(screen.getByTestId("inbox-item-important-b1")).toBeInTheDocument();
  });

  it("files a dropped message: the id leaves every group, the host hears of it and the groups load again", async () => {
    const onCorrect = vi.fn();
    const correction = deferred();
    const backend = smartBackend({ ai_classify_correct: () => correction.promise });
    render(<InboxGroups folderId="acc:INBOX" onCorrect={onCorrect} />, { wrapper });
    await screen.findByTestId("inbox-item-important-m1");
    await waitFor(() => expect(backend.of("ai_inbox_buckets")).toHaveLength(2));
    fireEvent.dragOver(screen.getByTestId("inbox-group-promotion"), { dataTransfer: { dropEffect: "none" } });
    expect(screen.getByTestId("inbox-group-promotion")).toHaveAttribute("data-drag-over");
    drop("promotion", "m1");
    expect(screen.getByTestId("inbox-group-promotion")).not.toHaveAttribute("data-drag-over");
    expect(backend.of("ai_classify_correct").map((c) => c.args)).toEqual([{ messageId: "m1", class: "promotion" }]);
    backend.setBuckets([bucket("promotion", ["m1", "m2", "m3"])]);
    await act(async () => correction.resolve(ok({ outcome: { messageId: "m1", class: "promotion" }, suggestion: null })));
    expect(screen.queryByTestId("inbox-item-important-m1")).toBeNull();
    expect(onCorrect).toHaveBeenCalledWith("m1", "promotion");
    await waitFor(() => expect(screen.getByTestId("inbox-group-promotion")).toHaveAttribute("data-count", "3"));
    expect(backend.of("ai_inbox_buckets")).toHaveLength(3);
    expect(screen.queryByTestId("rule-suggestion")).toBeNull();
  });

  it("sends a drop on the message's own group too, and ignores an empty drop", async () => {
    const backend = smartBackend();
    render(<InboxGroups folderId="acc:INBOX" />, { wrapper });
    await screen.findByTestId("inbox-item-important-m1");
    drop("important", "");
    drop("important", "m1");
    await waitFor(() => expect(backend.of("ai_classify_correct").map((c) => c.args)).toEqual([{ messageId: "m1", class: "important" }]));
  });

  it("shows a failed correction's message and keeps the groups", async () => {
    smartBackend({ ai_classify_correct: fail("STORAGE", "storage error: FOREIGN KEY constraint failed") });
    render(<InboxGroups folderId="acc:INBOX" />, { wrapper });
    await screen.findByTestId("inbox-item-important-m1");
    drop("newsletter", "m1");
    expect(await screen.findByTestId("inbox-groups-error")).toHaveTextContent("storage error: FOREIGN KEY constraint failed");
    expect(screen.getByTestId("inbox-groups-error")).toHaveAttribute("role", "alert");
    expect(screen.getByTestId("inbox-item-important-m1")).toBeInTheDocument();
  });

  it("offers the returned rule; keeping it sends the record unchanged and closes the box", async () => {
    const onApply = vi.fn();
    const apply = deferred();
    const backend = smartBackend({
      ai_classify_correct: ({ messageId, class: cls }: Args) => ok({ outcome: { messageId, class: cls }, suggestion }),
      ai_apply_rule_suggestion: () => apply.promise,
    });
    render(<InboxGroups folderId="acc:INBOX" onApplySuggestion={onApply} />, { wrapper });
    await screen.findByTestId("inbox-item-important-m1");
    drop("promotion", "m1");
    const box = await screen.findByTestId("rule-suggestion");
    expect(box).toHaveAttribute("role", "status");
    expect(box).toHaveTextContent(
      enT("mail.smartInbox.ruleSuggest", { count: 2, value: "deals@shop.example", cls: enT("ai.smartInbox.class.promotion") }),
    );
    fireEvent.click(screen.getByTestId("rule-suggestion-keep"));
    expect(backend.of("ai_apply_rule_suggestion").map((c) => c.args)).toEqual([{ suggestion }]);
    expect(screen.getByTestId("rule-suggestion")).toBeInTheDocument();
    await act(async () => apply.resolve(ok({ id: "r-1" })));
    expect(screen.queryByTestId("rule-suggestion")).toBeNull();
    expect(onApply).toHaveBeenCalledWith(suggestion);
  });

  it("keeps the box when keeping fails, and closes it for later", async () => {
    const onDismiss = vi.fn();
    smartBackend({
      ai_classify_correct: ({ messageId, class: cls }: Args) => ok({ outcome: { messageId, class: cls }, suggestion }),
      ai_apply_rule_suggestion: fail("INVALID_ARGUMENT", "纠正次数不足，无法生成规则（这是人确认动作的入口）"),
    });
    render(<InboxGroups folderId="acc:INBOX" onDismissSuggestion={onDismiss} />, { wrapper });
    await screen.findByTestId("inbox-item-important-m1");
    drop("promotion", "m1");
    await screen.findByTestId("rule-suggestion");
    fireEvent.click(screen.getByTestId("rule-suggestion-keep"));
    await screen.findByTestId("inbox-groups-error");
    expect(screen.getByTestId("rule-suggestion")).toBeInTheDocument();
    fireEvent.click(screen.getByTestId("rule-suggestion-later"));
    expect(screen.queryByTestId("rule-suggestion")).toBeNull();
    expect(onDismiss).toHaveBeenCalledTimes(1);
  });

  it("selects on click, marks the selected id, offers clean-up for promotion and newsletter only, and reloads on demand", async () => {
    const onSelect = vi.fn();
    const onCleanup = vi.fn();
    const backend = smartBackend();
    backend.setBuckets([bucket("important", ["m1", "m9"]), bucket("notification", ["m7"]), bucket("promotion", ["m2"])]);
    render(<InboxGroups folderId="acc:INBOX" selectedMessageId="m9" onSelectMessage={onSelect} onCleanup={onCleanup} />, { wrapper });
    await screen.findByTestId("inbox-item-important-m9");
    expect(screen.getByTestId("inbox-item-important-m9")).toHaveAttribute("data-selected");
    expect(screen.getByTestId("inbox-item-important-m1")).not.toHaveAttribute("data-selected");
    expect(screen.getByTestId("inbox-item-important-m1")).toHaveAttribute("draggable", "true");
    fireEvent.click(screen.getByTestId("inbox-item-important-m1"));
    expect(onSelect).toHaveBeenCalledWith("m1");
    expect(screen.queryByTestId("inbox-cleanup-important")).toBeNull();
    expect(screen.queryByTestId("inbox-cleanup-notification")).toBeNull();
    expect(screen.queryByTestId("inbox-cleanup-newsletter")).toBeNull();
    fireEvent.click(screen.getByTestId("inbox-cleanup-promotion"));
    expect(onCleanup).toHaveBeenCalledWith("promotion");
    await waitFor(() => expect(backend.of("ai_inbox_buckets")).toHaveLength(2));
    fireEvent.click(screen.getByTestId("inbox-refresh"));
    expect(screen.getByTestId("inbox-refresh")).toHaveTextContent(enT("common.more"));
    await waitFor(() => expect(backend.of("ai_inbox_buckets")).toHaveLength(3));
  });

  it("shows a sender's markup as text", async () => {
    const hostile = { ...suggestion, value: '<img src="http://127.0.0.1:9/x">' };
    smartBackend({ ai_classify_correct: () => ok({ outcome: {}, suggestion: hostile }) });
    render(<InboxGroups folderId="acc:INBOX" />, { wrapper });
    await screen.findByTestId("inbox-item-important-m1");
    drop("promotion", "m1");
    const box = await screen.findByTestId("rule-suggestion");
    expect(box.querySelector("img")).toBeNull();
    expect(box).toHaveTextContent('<img src="http://127.0.0.1:9/x">');
  });
});

describe("ScheduleView", () => {
  const events: CalendarEvent[] = [
    event("t1", at(0, 14, 5), { title: "Standup", location: "Room 3", sourceMessage: "acc:INBOX:4", rrule: "FREQ=DAILY" }),
    event("t2", at(0, 0), { allDay: true, muted: true }),
    event("u1", at(2, 8), { title: "Review", approximate: true }),
    event("x1", at(5, 8), { title: "Later" }),
    event("p1", at(9, 10), { title: "Maybe", confirmed: false }),
  ];

  it("groups and labels the events and hands every action to the host", () => {
    const host = { onOpen: vi.fn(), onConfirm: vi.fn(), onMute: vi.fn(), onOpenSource: vi.fn(), onCreate: vi.fn(), onRefresh: vi.fn() };
    render(<ScheduleView now={now} events={events} {...host} />, { wrapper });
    const ids = (group: string) => [...screen.getByTestId(`sched-group-${group}`).querySelectorAll("[data-confirmed]")].map((e) => (e as HTMLElement).dataset.testid);
    expect(ids("tentative")).toEqual(["sched-p1"]);
    expect(ids("today")).toEqual(["sched-t1", "sched-t2"]);
    expect(ids("upcoming")).toEqual(["sched-u1"]);
    expect(screen.queryByTestId("sched-x1")).toBeNull();
    expect(screen.queryByTestId("sched-empty")).toBeNull();
    expect(screen.getByTestId("sched-time-t1")).toHaveTextContent(/^14:05$/);
    expect(screen.getByTestId("sched-time-t2")).toHaveTextContent(enT("ai.schedule.allDay"));
    expect(screen.getByTestId("sched-title-t2")).toHaveTextContent(enT("reader.schedule.untitled"));
    expect(screen.getByTestId("sched-group-upcoming")).toHaveTextContent(/^.*12-20.*Review/);
    expect(screen.getByTestId("sched-recur-t1")).toHaveTextContent(enT("ai.schedule.recur"));
    expect(screen.queryByTestId("sched-recur-t2")).toBeNull();
    expect(screen.getByTestId("sched-muted-t2")).toBeInTheDocument();
    expect(screen.getByTestId("sched-tentative-p1")).toBeInTheDocument();
    expect(screen.getByTestId("sched-p1")).toHaveAttribute("data-confirmed", "false");
    expect(screen.getByText(enT("ai.schedule.approxShort"))).toHaveAttribute("title", enT("reader.schedule.approxHint"));
    expect(screen.getByTestId("sched-t1")).toHaveTextContent("Room 3");
    expect(screen.queryByTestId("sched-confirm-t1")).toBeNull();
    expect(screen.queryByTestId("sched-mute-p1")).toBeNull();
    expect(screen.queryByTestId("sched-source-t2")).toBeNull();

    fireEvent.click(screen.getByTestId("sched-mute-t1"));
    fireEvent.click(screen.getByTestId("sched-mute-t2"));
    expect(screen.getByTestId("sched-mute-t2")).toHaveTextContent(enT("ai.schedule.mute"));
    fireEvent.click(screen.getByTestId("sched-confirm-p1"));
    fireEvent.click(screen.getByTestId("sched-source-t1"));
    fireEvent.click(screen.getByTestId("sched-open-u1"));
    fireEvent.click(screen.getByTestId("sched-create"));
    fireEvent.click(screen.getByTestId("sched-refresh"));
    expect(host.onMute.mock.calls).toEqual([
      ["t1", true],
      ["t2", false],
    ]);
    expect(host.onConfirm).toHaveBeenCalledWith("p1");
    expect(host.onOpenSource).toHaveBeenCalledWith("acc:INBOX:4");
    expect(host.onOpen).toHaveBeenCalledWith("u1");
    expect(host.onCreate).toHaveBeenCalledTimes(1);
    expect(host.onRefresh).toHaveBeenCalledTimes(1);
  });

  it("says nothing is scheduled without events, and today has its own empty line", () => {
    const { rerender } = render(<ScheduleView now={now} events={[]} />, { wrapper });
    expect(screen.getByTestId("sched-empty")).toHaveTextContent(enT("ai.schedule.empty"));
    expect(screen.getByTestId("sched-group-today")).toHaveTextContent(enT("ai.schedule.empty"));
    expect(screen.queryByTestId("sched-group-tentative")).toBeNull();
    expect(screen.queryByTestId("sched-group-upcoming")).toBeNull();
    rerender(<ScheduleView now={now} events={[event("x1", at(5, 8))]} />);
    expect(screen.queryByTestId("sched-empty")).toBeNull();
    expect(screen.getByTestId("sched-group-today")).toHaveTextContent(enT("ai.schedule.empty"));
    rerender(<ScheduleView now={now} events={[]} enabled={false} />);
    expect(screen.queryByTestId("schedule-view")).toBeNull();
  });
});

describe("SuggestionCenter", () => {
  it("shows digest, follow-ups and senders, and hands the actions to the host", () => {
    const host = { onOpenMail: vi.fn(), onOpenProfile: vi.fn(), onBulkUnsubscribe: vi.fn(), onRefresh: vi.fn() };
    render(
      <SuggestionCenter
        partial
        digest={{ text: "<b>3 new</b> mails", egressChars: 1234 }}
        followUp={[
          { threadKey: "k1", subject: "Contract", withAddr: "ann@x.io", waitingDays: 3, pendingCommitments: 2 },
          { threadKey: "k2", subject: "", withAddr: "bob@x.io", waitingDays: 1, pendingCommitments: 0 },
        ]}
        unsubscribe={[
          { fromAddr: "news@a.io", unread: 12 },
          { fromAddr: "deals@b.io", unread: 4 },
        ]}
        {...host}
      />,
      { wrapper },
    );
    expect(screen.getByTestId("sug-partial")).toHaveTextContent(enT("ai.suggest.partial"));
    expect(screen.getByTestId("sug-digest-text")).toHaveTextContent("<b>3 new</b> mails");
    expect(screen.getByTestId("sug-digest").querySelector("b")).toBeNull();
    expect(screen.getByTestId("sug-digest-egress")).toHaveTextContent(enT("ai.suggest.egress", { n: 1234 }));
    expect(screen.getByTestId("sug-fu-k1")).toHaveTextContent("Contract");
    expect(screen.getByTestId("sug-fu-k2")).toHaveTextContent("bob@x.io");
    expect(screen.getByTestId("sug-fu-wait-k1")).toHaveTextContent(enT("ai.suggest.waiting", { days: 3 }));
    expect(screen.getByTestId("sug-fu-promise-k1")).toHaveAttribute("title", enT("ai.suggest.promiseHint"));
    expect(screen.queryByTestId("sug-fu-promise-k2")).toBeNull();
    expect(screen.getByTestId("sug-unsub-news@a.io")).toHaveTextContent("12");
    fireEvent.click(screen.getByTestId("sug-fu-promise-k1"));
    fireEvent.click(screen.getByTestId("sug-fu-open-k2"));
    fireEvent.click(screen.getByTestId("sug-unsub-bulk"));
    fireEvent.click(screen.getByTestId("sug-refresh"));
    expect(host.onOpenProfile).toHaveBeenCalledWith("ann@x.io");
    expect(host.onOpenMail).toHaveBeenCalledWith("bob@x.io");
    expect(host.onBulkUnsubscribe).toHaveBeenCalledWith(["news@a.io", "deals@b.io"]);
    expect(host.onRefresh).toHaveBeenCalledTimes(1);
  });

  it("shows the empty texts, and nothing while disabled", () => {
    const { rerender } = render(<SuggestionCenter digest={null} followUp={[]} unsubscribe={[]} />, { wrapper });
    expect(screen.queryByTestId("sug-partial")).toBeNull();
    expect(screen.getByTestId("sug-digest-empty")).toHaveTextContent(enT("ai.suggest.partial"));
    expect(screen.getByTestId("sug-followup-empty")).toHaveTextContent(enT("ai.suggest.noFollowUp"));
    expect(screen.getByTestId("sug-unsub-empty")).toHaveTextContent(enT("ai.suggest.noUnsub"));
    expect(screen.queryByTestId("sug-unsub-bulk")).toBeNull();
    rerender(<SuggestionCenter enabled={false} digest={null} followUp={[]} unsubscribe={[]} />);
    expect(screen.queryByTestId("suggestion-center")).toBeNull();
  });
});
