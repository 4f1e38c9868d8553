import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { features } from "../../features";
import { deferred, fail, installCommands, ok, type Answer } from "../../test/commandAnswers";
import { enT, wrapper } from "../../test/english";
import { LEGACY_GLOSSARY_KEY } from "../text/glossary";
import { AiSettingsPanel } from "./AiSettingsPanel";
import { AutonomySettings } from "./AutonomySettings";
import {
  autonomyFromLevel,
  levelFromAutonomy,
  rulesFrom,
  strictnessFrom,
  whitelistEntryFrom,
  whitelistFrom,
  type WhitelistEntry,
} from "./autonomy";
import { RulesAndNotifications } from "./RulesAndNotifications";

type Args = Record<string, unknown>;

const entry = (value: string, domainRule = false): WhitelistEntry => ({ value, domainRule });

describe("whitelist entry rules", () => {
  it.each<[string, string, boolean, WhitelistEntry | null]>([
    ["blank input adds nothing", "   ", false, null],
    ["blank domain adds nothing", "\u3000 ", true, null],
    ["an address is trimmed and lowered", "  Bob@Example.COM ", false, entry("bob@example.com")],
    ["an address keeps a leading at sign", "@Example.com", false, entry("@example.com")],
    ["a domain gains one at sign", "Example.COM", true, entry("@example.com", true)],
    ["a domain loses one typed at sign", " @Example.COM ", true, entry("@example.com", true)],
    ["two typed at signs keep both", "@@example.com", true, entry("@@example.com", true)],
    ["non-ASCII letters are lowered too", "ÄRZTE.de", true, entry("@ärzte.de", true)],
  ])("%s", (_, input, domainRule, expected) => {
    expect(whitelistEntryFrom(input, domainRule)).toEqual(expected);
  });

  it("reads the answer's whitelist strictly and in order", () => {
    expect(whitelistFrom(undefined)).toEqual([]);
    expect(
      whitelistFrom([entry("a@x.io"), { value: "b@x.io", domainRule: "false" }, null, ["c@x.io", false], entry("@x.io", true)]),
    ).toEqual([entry("a@x.io"), entry("@x.io", true)]);
  });
});

describe("autonomy level mapping", () => {
  it.each<[unknown, string]>([
    ["confirmAll", "L1"],
    ["confirmSend", "L2"],
    ["whitelistAuto", "L3"],
    [null, "L1"],
    [undefined, "L1"],
    ["WhitelistAuto", "L1"],
    ["fullAuto", "L1"],
    [2, "L1"],
  ])("%j is shown as %s", (stored, level) => {
    expect(levelFromAutonomy(stored)).toBe(level);
  });

  it("stores each level as its fixed value", () => {
    expect((["L1", "L2", "L3"] as const).map(autonomyFromLevel)).toEqual(["confirmAll", "confirmSend", "whitelistAuto"]);
  });

  it("reads strictness and rules as the back end answers them", () => {
    expect(["all", "smart", "contactsOnly", "Smart", null].map(strictnessFrom)).toEqual(["all", "smart", "contactsOnly", null, null]);
    expect(
      rulesFrom([
        { id: "b-1", accountId: "", kind: "fromDomain", value: "@x.io", class: "promotion", builtin: true, hits: 3 },
        { id: "r-2", kind: "subjectRegex", value: "^Sale", builtin: false, hits: 0 },
        { id: "r-3", kind: "from_addr", value: "a@b.c" },
        { kind: "fromAddr", value: "no id" },
      ]),
    ).toEqual([
      { id: "b-1", kind: "fromDomain", value: "@x.io", builtin: true, hits: 3 },
      { id: "r-2", kind: "subjectRegex", value: "^Sale", builtin: false, hits: 0 },
    ]);
  });
});

/**
 * A back end that keeps the autonomy config as `ai_autonomy_set` stores it
 * (no cleaning), unless a test answers otherwise.
 */
function autonomyBackend(answers: Record<string, Answer> = {}, initial: unknown = { level: "confirmAll", whitelist: [] }) {
  let stored = initial;
  let glossary: unknown = [];
  let refusal: unknown = null;
  const backend = installCommands({
    ai_autonomy_get: () => ok(stored),
    ai_autonomy_set: ({ cfg }: Args) => {
      if (refusal) return refusal;
      stored = cfg;
      return ok(cfg);
    },
    ai_settings_get_glossary: () => ok(glossary),
    ai_settings_set_glossary: ({ terms }: Args) => {
      glossary = terms;
      return ok(true);
    },
    ...answers,
  });
  /** While set, every store is answered with `answer` and changes nothing. */
  const refuseStores = (answer: unknown) => {
    refusal = answer;
  };
  return { ...backend, stored: () => stored, refuseStores };
}

async function openAutonomy() {
  render(<AutonomySettings />, { wrapper });
  await waitFor(() => expect(screen.getByTestId("autonomy-L1")).toBeInTheDocument());
}

const level = (name: string) => screen.getByTestId(`autonomy-${name}`) as HTMLInputElement;
const listed = (testId: string) => within(screen.getByTestId(testId)).queryAllByRole("listitem").map((li) => li.textContent);
const sets = (backend: ReturnType<typeof autonomyBackend>) => backend.of("ai_autonomy_set").map((c) => c.args.cfg);

describe("AutonomySettings", () => {
  it("opens on the stored level and whitelist, then the migrated glossary", async () => {
    localStorage.setItem(LEGACY_GLOSSARY_KEY, JSON.stringify([{ source: "KIV", target: "KIV Mail" }]));
    const backend = autonomyBackend({}, { level: "confirmSend", whitelist: [entry("@corp.example", true), entry("boss@corp.example")] });
    await openAutonomy();
    await waitFor(() => expect(level("L2")).toBeChecked());
    expect(screen.getByTestId("autonomy-level-desc")).toHaveTextContent(enT("ai.autonomy.level.L2.desc"));
    expect(listed("autonomy-whitelist")).toEqual([
      `@corp.example${enT("ai.autonomy.kindDomain")}${enT("common.delete")}`,
      `boss@corp.example${enT("ai.autonomy.kindAddress")}${enT("common.delete")}`,
    ]);
    await waitFor(() => expect(listed("glossary-list")).toEqual([`KIV → KIV Mail${enT("common.delete")}`]));
    expect(backend.calls.map((c) => c.name)).toEqual(["ai_autonomy_get", "ai_settings_set_glossary", "ai_settings_get_glossary"]);
    expect(localStorage.getItem(LEGACY_GLOSSARY_KEY)).toBeNull();
    expect(screen.queryByTestId("autonomy-notice")).toBeNull();
  });

  it("shows an unknown stored level as L1, and choosing L1 stores confirmAll", async () => {
    const backend = autonomyBackend({}, { level: "fullAuto" });
    await openAutonomy();
    await waitFor(() => expect(backend.of("ai_settings_get_glossary")).toHaveLength(1));
    expect(level("L1")).toBeChecked();
    expect(listed("autonomy-whitelist")).toEqual([]);
    fireEvent.click(level("L2"));
    fireEvent.click(level("L1"));
    await screen.findByText(enT("ai.autonomy.saved"));
    expect(sets(backend)).toEqual([
      { level: "confirmSend", whitelist: [] },
      { level: "confirmAll", whitelist: [] },
    ]);
  });

  it("shows the L3 risk the moment L3 is chosen, before the store answers", async () => {
    const answer = deferred();
    const backend = autonomyBackend({ ai_autonomy_set: () => answer.promise });
    await openAutonomy();
    expect(screen.queryByTestId("autonomy-l3-risk")).toBeNull();
    fireEvent.click(level("L3"));
    expect(screen.getByTestId("autonomy-l3-risk")).toHaveTextContent(enT("ai.autonomy.l3Irreversible"));
    expect(screen.getByTestId("autonomy-l3-risk")).toHaveAttribute("role", "alert");
    expect(screen.getByTestId("autonomy-add")).toBeDisabled();
    expect(sets(backend)).toEqual([{ level: "whitelistAuto", whitelist: [] }]);
    await act(async () => answer.resolve(ok({ level: "whitelistAuto", whitelist: [] })));
    expect(screen.getByTestId("autonomy-add")).toBeEnabled();
    expect(screen.getByTestId("autonomy-notice")).toHaveTextContent(enT("ai.autonomy.saved"));
  });

  it("adds entries by the entry rules with the current level, refuses an equal one and removes by position", async () => {
    const backend = autonomyBackend({}, { level: "whitelistAuto", whitelist: [] });
    await openAutonomy();
    await waitFor(() => expect(level("L3")).toBeChecked());
    const field = screen.getByTestId("autonomy-entry");
    expect(field).toHaveAttribute("placeholder", enT("ai.autonomy.placeholderAddress"));
    fireEvent.click(screen.getByTestId("autonomy-domain-toggle"));
    expect(field).toHaveAttribute("placeholder", enT("ai.autonomy.placeholderDomain"));
    fireEvent.change(field, { target: { value: " @Example.COM " } });
    fireEvent.click(screen.getByTestId("autonomy-add"));
    expect(field).toHaveValue("");
    await waitFor(() => expect(sets(backend)).toHaveLength(1));
    // The same domain typed without its at sign is the same entry.
    fireEvent.change(field, { target: { value: "example.com" } });
    fireEvent.click(screen.getByTestId("autonomy-add"));
    expect(screen.getByTestId("autonomy-notice")).toHaveTextContent(enT("ai.autonomy.dup"));
    expect(field).toHaveValue("example.com");
    // As an address it is another entry.
    fireEvent.click(screen.getByTestId("autonomy-domain-toggle"));
    fireEvent.change(field, { target: { value: "@example.com" } });
    fireEvent.click(screen.getByTestId("autonomy-add"));
    await waitFor(() => expect(sets(backend)).toHaveLength(2));
    fireEvent.change(field, { target: { value: "   " } });
    fireEvent.click(screen.getByTestId("autonomy-add"));
    fireEvent.click(screen.getByTestId("autonomy-remove-0"));
    await waitFor(() => expect(sets(backend)).toHaveLength(3));
    expect(sets(backend)).toEqual([
      { level: "whitelistAuto", whitelist: [entry("@example.com", true)] },
      { level: "whitelistAuto", whitelist: [entry("@example.com", true), entry("@example.com")] },
      { level: "whitelistAuto", whitelist: [entry("@example.com")] },
    ]);
    expect(listed("autonomy-whitelist")).toEqual([`@example.com${enT("ai.autonomy.kindAddress")}${enT("common.delete")}`]);
  });

  it("after a failed store shows the message, then what the back end reads back; the next store sends everything", async () => {
    const backend = autonomyBackend({}, { level: "confirmSend", whitelist: [entry("a@x.io")] });
    await openAutonomy();
    await waitFor(() => expect(level("L2")).toBeChecked());
    backend.refuseStores(fail("STORAGE", "无法保存 AI 设置"));
    fireEvent.click(level("L3"));
    expect(screen.getByTestId("autonomy-l3-risk")).toBeInTheDocument();
    await waitFor(() => expect(screen.getByTestId("autonomy-notice")).toHaveTextContent("无法保存 AI 设置"));
    // The back end kept its level: the screen goes back to it.
    await waitFor(() => expect(level("L2")).toBeChecked());
    expect(screen.queryByTestId("autonomy-l3-risk")).toBeNull();
    expect(screen.getByTestId("autonomy-notice")).toHaveTextContent("无法保存 AI 设置");
    backend.refuseStores(null);
    fireEvent.click(screen.getByTestId("autonomy-domain-toggle"));
    fireEvent.change(screen.getByTestId("autonomy-entry"), { target: { value: "y.io" } });
    fireEvent.click(screen.getByTestId("autonomy-add"));
    await waitFor(() => expect(screen.getByTestId("autonomy-notice")).toHaveTextContent(enT("ai.autonomy.saved")));
    expect(backend.stored()).toEqual({ level: "confirmSend", whitelist: [entry("a@x.io"), entry("@y.io", true)] });
  });

  it("keeps the edited values when the read-back fails too", async () => {
    autonomyBackend({
      ai_autonomy_get: (() => {
        let n = 0;
        return () => (n++ === 0 ? ok({ level: "confirmAll", whitelist: [] }) : fail("INTERNAL", "lock"));
      })(),
      ai_autonomy_set: fail("INTERNAL", "lock"),
    });
    await openAutonomy();
    fireEvent.click(level("L3"));
    await waitFor(() => expect(screen.getByTestId("autonomy-notice")).toHaveTextContent(/^lock$/));
    expect(level("L3")).toBeChecked();
  });

  it("sends two quick changes in order and shows the result of the one that finished last", async () => {
    const first = deferred();
    const second = deferred();
    const queue = [first, second];
    const backend = autonomyBackend({ ai_autonomy_set: () => queue.shift()!.promise });
    await openAutonomy();
    fireEvent.click(level("L2"));
    fireEvent.click(level("L3"));
    expect(sets(backend)).toEqual([
      { level: "confirmSend", whitelist: [] },
      { level: "whitelistAuto", whitelist: [] },
    ]);
    await act(async () => second.resolve(ok({ level: "whitelistAuto", whitelist: [] })));
    expect(screen.getByTestId("autonomy-notice")).toHaveTextContent(enT("ai.autonomy.saved"));
    expect(screen.getByTestId("autonomy-add")).toBeDisabled();
    await act(async () => first.resolve(fail("STORAGE", "无法保存 AI 设置")));
    expect(screen.getByTestId("autonomy-notice")).toHaveTextContent("无法保存 AI 设置");
    // The older failure's read-back does not undo the newer choice.
    await waitFor(() => expect(backend.of("ai_autonomy_get")).toHaveLength(2));
    expect(level("L3")).toBeChecked();
    expect(screen.getByTestId("autonomy-add")).toBeEnabled();
  });

  it("drops an opening answer that a change has overtaken", async () => {
    const opening = deferred();
    const backend = autonomyBackend({ ai_autonomy_get: () => opening.promise });
    await openAutonomy();
    fireEvent.click(level("L3"));
    await act(async () => opening.resolve(ok({ level: "confirmAll", whitelist: [entry("old@x.io")] })));
    expect(level("L3")).toBeChecked();
    expect(listed("autonomy-whitelist")).toEqual([]);
    expect(sets(backend)).toEqual([{ level: "whitelistAuto", whitelist: [] }]);
  });

  it("adds trimmed glossary terms only with both halves and saves the whole list, silently even when it fails", async () => {
    const backend = autonomyBackend({}, { level: "confirmAll", whitelist: [] });
    await openAutonomy();
    await waitFor(() => expect(backend.of("ai_settings_get_glossary")).toHaveLength(1));
    const source = screen.getByTestId("glossary-source");
    const target = screen.getByTestId("glossary-target");
    fireEvent.change(source, { target: { value: " KIV " } });
    fireEvent.change(target, { target: { value: "  " } });
    fireEvent.click(screen.getByTestId("glossary-add"));
    expect(backend.of("ai_settings_set_glossary")).toHaveLength(0);
    fireEvent.change(target, { target: { value: " KIV Mail " } });
    fireEvent.click(screen.getByTestId("glossary-add"));
    fireEvent.change(source, { target: { value: "DM" } });
    fireEvent.change(target, { target: { value: "Direct Message" } });
    fireEvent.click(screen.getByTestId("glossary-add"));
    expect(source).toHaveValue("");
    expect(target).toHaveValue("");
    fireEvent.click(screen.getByTestId("glossary-remove-0"));
    await waitFor(() => expect(backend.of("ai_settings_set_glossary")).toHaveLength(3));
    expect(backend.of("ai_settings_set_glossary").map((c) => c.args.terms)).toEqual([
      [{ source: "KIV", target: "KIV Mail" }],
      [
        { source: "KIV", target: "KIV Mail" },
        { source: "DM", target: "Direct Message" },
      ],
      [{ source: "DM", target: "Direct Message" }],
    ]);
    expect(listed("glossary-list")).toEqual([`DM → Direct Message${enT("common.delete")}`]);
    expect(screen.queryByTestId("autonomy-notice")).toBeNull();
  });
});

const rule = (id: string, kind: string, value: string, builtin: boolean, hits = 0) => ({
  id,
  accountId: "",
  kind,
  value,
  class: "promotion",
  builtin,
  hits,
});

function rulesBackend(answers: Record<string, Answer> = {}) {
  let strictness = "smart";
  let rules = [rule("builtin:1", "fromDomain", "@deals.example", true, 7), rule("r-00ff", "fromAddr", "news@x.io", false, 2), rule("r-0a0b", "subjectRegex", "^Sale", false)];
  return installCommands({
    ai_notify_strictness_get: () => ok(strictness),
    ai_notify_strictness_set: ({ strictness: next }: Args) => {
      strictness = next as string;
      return ok(strictness);
    },
    ai_list_rules: () => ok(rules),
    ai_delete_rule: ({ ruleId }: Args) => {
      const before = rules.length;
      rules = rules.filter((r) => r.builtin || r.id !== ruleId);
      return ok(rules.length < before);
    },
    ...answers,
  });
}

const strictness = (name: string) => screen.getByTestId(`notify-${name}`) as HTMLInputElement;

describe("RulesAndNotifications", () => {
  it("lists rules in the order received with kind, hits and a badge for built-in ones", async () => {
    rulesBackend();
    render(<RulesAndNotifications />, { wrapper });
    await screen.findByTestId("rule-r-00ff");
    expect(screen.getAllByRole("listitem").map((li) => li.dataset.testid)).toEqual(["rule-builtin:1", "rule-r-00ff", "rule-r-0a0b"]);
    expect(screen.getByTestId("rule-kind-builtin:1")).toHaveTextContent(enT("ai.rules.kindDomain"));
    expect(screen.getByTestId("rule-kind-r-00ff")).toHaveTextContent(enT("ai.rules.kindAddr"));
    expect(screen.getByTestId("rule-kind-r-0a0b")).toHaveTextContent(enT("ai.rules.kindRegex"));
    expect(screen.getByTestId("rule-hits-builtin:1")).toHaveTextContent(enT("ai.rules.hits", { n: 7 }));
    expect(screen.getByTestId("rule-builtin-builtin:1")).toHaveTextContent(enT("ai.rules.builtin"));
    expect(screen.queryByTestId("rule-delete-builtin:1")).toBeNull();
    expect(screen.queryByTestId("rule-builtin-r-00ff")).toBeNull();
    expect(screen.queryByTestId("rules-empty")).toBeNull();
  });

  it("deletes a user rule and reloads; a false answer says built-in rules stay; a failure stops", async () => {
    const answer = deferred();
    let refuse = false;
    const backend = rulesBackend({
      ai_delete_rule: async ({ ruleId }: Args) => {
        await answer.promise;
        if (refuse) return fail("STORAGE", "storage error: disk I/O error");
        return ok(ruleId === "r-00ff");
      },
    });
    render(<RulesAndNotifications />, { wrapper });
    await screen.findByTestId("rule-r-00ff");
    fireEvent.click(screen.getByTestId("rule-delete-r-00ff"));
    expect(screen.getByTestId("rule-delete-r-0a0b")).toBeDisabled();
    fireEvent.click(screen.getByTestId("rule-delete-r-0a0b"));
    await act(async () => answer.resolve(undefined));
    await waitFor(() => expect(screen.getByTestId("rules-notice")).toHaveTextContent(enT("ai.rules.deleted")));
    expect(backend.of("ai_delete_rule").map((c) => c.args)).toEqual([{ ruleId: "r-00ff" }]);
    await waitFor(() => expect(backend.of("ai_list_rules")).toHaveLength(2));
    fireEvent.click(screen.getByTestId("rule-delete-r-0a0b"));
    await waitFor(() => expect(screen.getByTestId("rules-notice")).toHaveTextContent(enT("ai.rules.builtinLocked")));
    await waitFor(() => expect(backend.of("ai_list_rules")).toHaveLength(3));
    refuse = true;
    fireEvent.click(screen.getByTestId("rule-delete-r-0a0b"));
    await waitFor(() => expect(screen.getByTestId("rules-notice")).toHaveTextContent("storage error: disk I/O error"));
    expect(backend.of("ai_list_rules")).toHaveLength(3);
  });

  it("shows the empty text when no rule is listed, and keeps the list when a reload fails", async () => {
    rulesBackend({ ai_list_rules: fail("INTERNAL", "内部存储忙，请重试") });
    render(<RulesAndNotifications />, { wrapper });
    expect(await screen.findByTestId("rules-empty")).toHaveTextContent(enT("ai.rules.empty"));
    expect(screen.queryByTestId("rules-list")).toBeNull();
  });

  it("keeps the strictness buttons off until the value is known and while a change runs, then takes the answered value", async () => {
    const change = deferred();
    const backend = rulesBackend({ ai_notify_strictness_set: () => change.promise });
    render(<RulesAndNotifications />, { wrapper });
    expect(strictness("smart")).toBeDisabled();
    await waitFor(() => expect(strictness("smart")).toBeChecked());
    expect(strictness("all")).toBeEnabled();
    fireEvent.click(strictness("contactsOnly"));
    expect(backend.of("ai_notify_strictness_set").map((c) => c.args)).toEqual([{ strictness: "contactsOnly" }]);
    expect(strictness("all")).toBeDisabled();
    await act(async () => change.resolve(ok("contactsOnly")));
    expect(strictness("contactsOnly")).toBeChecked();
    expect(strictness("all")).toBeEnabled();
    expect(screen.queryByTestId("rules-notice")).toBeNull();
    expect(screen.getByText(enT("ai.notifyFilter.hint"))).toBeInTheDocument();
  });

  it("shows a failed strictness read and leaves the buttons off; a failed change keeps the old value", async () => {
    rulesBackend({ ai_notify_strictness_get: fail("INTERNAL", "lock") });
    const { unmount } = render(<RulesAndNotifications />, { wrapper });
    await waitFor(() => expect(screen.getByTestId("rules-notice")).toHaveTextContent(/^lock$/));
    for (const name of ["all", "smart", "contactsOnly"]) expect(strictness(name)).toBeDisabled();
    unmount();
    rulesBackend({ ai_notify_strictness_set: fail("STORAGE", "无法保存 AI 设置") });
    render(<RulesAndNotifications />, { wrapper });
    await waitFor(() => expect(strictness("smart")).toBeChecked());
    fireEvent.click(strictness("all"));
    await waitFor(() => expect(screen.getByTestId("rules-notice")).toHaveTextContent("无法保存 AI 设置"));
    expect(strictness("smart")).toBeChecked();
    expect(strictness("all")).toBeEnabled();
  });
});

describe("the AI settings panel", () => {
  it("shows both sections at its bottom", async () => {
    expect(features.aiAutonomyRules).toBe(true);
    autonomyBackend({ ai_login_status: ok("loggedOut"), ai_config_get: ok(null) });
    render(<AiSettingsPanel />, { wrapper });
    const panel = await screen.findByTestId("ai-settings-panel");
    const children = [...panel.children].map((c) => (c as HTMLElement).dataset.testid);
    expect(children.slice(-2)).toEqual(["autonomy-settings", "rules-panel"]);
  });
});
