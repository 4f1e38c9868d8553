// The smart inbox's groups: the four classes in their fixed order, and the
// buckets answer read into exactly one bucket per class.

export const MESSAGE_CLASSES = ["important", "notification", "newsletter", "promotion"] as const;
export type MessageClass = (typeof MESSAGE_CLASSES)[number];

export interface InboxBucket {
  class: MessageClass;
  messageIds: string[];
  hasUnclassified: boolean;
}

export interface RuleSuggestion {
  kind: string;
  value: string;
  class: MessageClass;
  count: number;
  sampleMessageIds: string[];
  [member: string]: unknown;
}

export const isMessageClass = (value: unknown): value is MessageClass =>
  (MESSAGE_CLASSES as readonly unknown[]).includes(value);

/**
 * Four buckets in class order: for each class the answer's first entry of
 * that class, else an empty one. Anything but a list gives four empty buckets.
 */
export function normalizeBuckets(answer: unknown): InboxBucket[] {
  const entries = Array.isArray(answer) ? answer : [];
  return MESSAGE_CLASSES.map((cls) => {
    const found = entries.find((entry) => entry !== null && typeof entry === "object" && (entry as { class?: unknown }).class === cls) as
      | { messageIds?: unknown; hasUnclassified?: unknown }
      | undefined;
    const ids = Array.isArray(found?.messageIds) ? found.messageIds.filter((id): id is string => typeof id === "string") : [];
    return { class: cls, messageIds: ids, hasUnclassified: found?.hasUnclassified === true };
  });
}

/** The buckets with `messageId` taken out of every group. */
export const withoutMessage = (buckets: InboxBucket[], messageId: string): InboxBucket[] =>
  buckets.map((b) => ({ ...b, messageIds: b.messageIds.filter((id) => id !== messageId) }));

/** A suggestion as the correction answers it, or null when there is none the box can show. */
export function suggestionFrom(value: unknown): RuleSuggestion | null {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  const s = value as RuleSuggestion;
  return typeof s.value === "string" && isMessageClass(s.class) && typeof s.count === "number" ? s : null;
}
