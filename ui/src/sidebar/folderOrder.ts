// Special-use folders first in a fixed order, then plain folders, then any
// other special use; ties by name in the locale's collation.
import type { FolderInfo } from "../mail/types";

const SPECIAL_ORDER = ["inbox", "sent", "drafts", "trash", "junk", "archive"];

function place(specialUse: string | null | undefined): number {
  if (!specialUse) return SPECIAL_ORDER.length;
  const index = SPECIAL_ORDER.indexOf(specialUse);
  return index >= 0 ? index : SPECIAL_ORDER.length + 1;
}

export type FolderEntry = Pick<FolderInfo, "id" | "name" | "specialUse" | "unreadCount" | "totalCount">;

// Made only when two folders share a place, and kept: each one made costs
// the engine 1-4 ms of locale data.
const collators = new Map<string, Intl.Collator>();

function collatorOf(locale: string): Intl.Collator {
  let collator = collators.get(locale);
  if (!collator) collators.set(locale, (collator = new Intl.Collator(locale)));
  return collator;
}

export function sortFolders<T extends FolderEntry>(folders: readonly T[], locale: string): T[] {
  return [...folders].sort(
    (a, b) => place(a.specialUse) - place(b.specialUse) || collatorOf(locale).compare(a.name, b.name),
  );
}
