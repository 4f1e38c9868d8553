// The user's glossary: terms the AI text work keeps verbatim. The back end
// holds it; an earlier version kept it in the web view's local storage, and
// that copy moves to the back end once and is then deleted.
import { invokeCommand } from "../../commands";

export interface GlossaryTerm {
  source: string;
  target: string;
}

export const LEGACY_GLOSSARY_KEY = "kiv-mail-ai-glossary-v1";

/** Objects with two texts, trimmed, in order; entries blank after trimming go. */
export function normalizeGlossary(value: unknown): GlossaryTerm[] {
  if (!Array.isArray(value)) return [];
  const terms: GlossaryTerm[] = [];
  for (const entry of value) {
    if (entry === null || typeof entry !== "object" || Array.isArray(entry)) continue;
    const { source, target } = entry as { source?: unknown; target?: unknown };
    if (typeof source !== "string" || typeof target !== "string") continue;
    const s = source.trim();
    const t = target.trim();
    if (s && t) terms.push({ source: s, target: t });
  }
  return terms;
}

function storage(): Storage | null {
  try {
    return typeof window === "undefined" ? null : window.localStorage;
  } catch {
    return null;
  }
}

export function readLegacyGlossary(): GlossaryTerm[] {
  const store = storage();
  if (!store) return [];
  try {
    return normalizeGlossary(JSON.parse(store.getItem(LEGACY_GLOSSARY_KEY) ?? "[]"));
  } catch {
    return [];
  }
}

/** The stored glossary; the legacy list stands in while the back end cannot be read. */
export async function readGlossary(): Promise<GlossaryTerm[]> {
  const answer = await invokeCommand<unknown>("ai_settings_get_glossary");
  if (answer.ok && Array.isArray(answer.data)) return normalizeGlossary(answer.data);
  return readLegacyGlossary();
}

/** True only when the back end stored the list. */
export async function saveGlossary(terms: readonly GlossaryTerm[]): Promise<boolean> {
  const answer = await invokeCommand<unknown>("ai_settings_set_glossary", { terms: normalizeGlossary(terms) });
  return answer.ok && answer.data === true;
}

/** Moves the legacy list to the back end; its key goes only once the back end stored it. */
export async function migrateLegacyGlossary(): Promise<boolean> {
  const legacy = readLegacyGlossary();
  if (legacy.length === 0) return false;
  const answer = await invokeCommand<unknown>("ai_settings_set_glossary", { terms: legacy });
  if (!answer.ok || answer.data !== true) return false;
  try {
    storage()?.removeItem(LEGACY_GLOSSARY_KEY);
  } catch {
    // The list is stored; a key that cannot be removed only repeats a harmless migration.
  }
  return true;
}
