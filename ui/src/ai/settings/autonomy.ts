// What the autonomy and rules settings read and send: the send levels as
// the screen names them and as the back end stores them, whitelist entries
// as the user types them, and the label rules and notification strictness
// as the back end answers them.

export const AUTONOMY_LEVELS = ["L1", "L2", "L3"] as const;
export type AutonomyLevel = (typeof AUTONOMY_LEVELS)[number];
export type StoredAutonomyLevel = "confirmAll" | "confirmSend" | "whitelistAuto";

const STORED: Record<AutonomyLevel, StoredAutonomyLevel> = {
  L1: "confirmAll",
  L2: "confirmSend",
  L3: "whitelistAuto",
};

/** A stored level the screen does not know is shown, and treated, as the safest one. */
export function levelFromAutonomy(stored: unknown): AutonomyLevel {
  if (stored === "confirmSend") return "L2";
  if (stored === "whitelistAuto") return "L3";
  return "L1";
}

export function autonomyFromLevel(level: AutonomyLevel): StoredAutonomyLevel {
  return STORED[level];
}

export interface WhitelistEntry {
  value: string;
  domainRule: boolean;
}

export interface AutonomyConfig {
  level: StoredAutonomyLevel | null;
  whitelist: WhitelistEntry[];
}

/**
 * The entry the add button makes of the typed text, or null for blank text.
 * A domain rule is one "@" and the domain: one leading "@" typed is dropped
 * first, so "example.com" and "@example.com" give the same entry.
 */
export function whitelistEntryFrom(input: string, domainRule: boolean): WhitelistEntry | null {
  const text = input.trim();
  if (text === "") return null;
  if (domainRule) return { value: `@${text.startsWith("@") ? text.slice(1) : text}`.toLowerCase(), domainRule: true };
  return { value: text.toLowerCase(), domainRule: false };
}

export const sameEntry = (a: WhitelistEntry, b: WhitelistEntry) => a.value === b.value && a.domainRule === b.domainRule;

/** The answer's whitelist: entries with a text and a flag, in order; anything else goes. */
export function whitelistFrom(value: unknown): WhitelistEntry[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((entry) => {
    if (entry === null || typeof entry !== "object") return [];
    const { value: text, domainRule } = entry as { value?: unknown; domainRule?: unknown };
    return typeof text === "string" && typeof domainRule === "boolean" ? [{ value: text, domainRule }] : [];
  });
}

export type RuleKind = "fromAddr" | "fromDomain" | "subjectRegex";

export interface LabelRule {
  id: string;
  value: string;
  kind: RuleKind;
  hits: number;
  builtin: boolean;
}

const RULE_KINDS: readonly string[] = ["fromAddr", "fromDomain", "subjectRegex"];

/** The rules of an answer in the order received; a record without an id or a known kind is left out. */
export function rulesFrom(value: unknown): LabelRule[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((entry) => {
    if (entry === null || typeof entry !== "object") return [];
    const r = entry as Record<string, unknown>;
    if (typeof r.id !== "string" || r.id === "" || typeof r.kind !== "string" || !RULE_KINDS.includes(r.kind)) return [];
    return [
      {
        id: r.id,
        value: typeof r.value === "string" ? r.value : "",
        kind: r.kind as RuleKind,
        hits: typeof r.hits === "number" && Number.isFinite(r.hits) ? r.hits : 0,
        builtin: r.builtin === true,
      },
    ];
  });
}

export const NOTIFY_STRICTNESS = ["all", "smart", "contactsOnly"] as const;
export type NotifyStrictness = (typeof NOTIFY_STRICTNESS)[number];

export function strictnessFrom(value: unknown): NotifyStrictness | null {
  return (NOTIFY_STRICTNESS as readonly unknown[]).includes(value) ? (value as NotifyStrictness) : null;
}
