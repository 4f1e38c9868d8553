// A query asks for a meaning search through the toggle or a prefix.
import { invokeCommand } from "../commands";
import type { MessageEnvelope } from "../mail/types";

export const SEMANTIC_PREFIXES = ["语义:", "语义：", "semantic:"];
export const SEARCH_LIMIT = 60;

export function parseSearchQuery(query: string, toggle: boolean): { text: string; semantic: boolean } {
  const trimmed = query.trim();
  const lower = trimmed.toLowerCase();
  const prefix = SEMANTIC_PREFIXES.find((p) => lower.startsWith(p.toLowerCase()));
  if (prefix !== undefined) {
    const text = trimmed.slice(prefix.length).trim();
    return { text, semantic: text !== "" };
  }
  return { text: trimmed, semantic: toggle && trimmed !== "" };
}

export type HitSource = "semantic" | "attachment" | "keyword";

export interface SearchHit {
  envelope: MessageEnvelope;
  folderName?: string;
  sources: HitSource[];
  score?: number;
  rank?: number;
}

export interface UnifiedResult {
  query: string;
  hits: SearchHit[];
  requestedSemantic: boolean;
  semanticUsed: boolean;
  notice?: string;
}

export async function searchUnified(query: string, semantic: boolean, limit = SEARCH_LIMIT): Promise<UnifiedResult | null> {
  const reply = await invokeCommand<UnifiedResult>("ai_search_unified", { query, semantic, limit });
  return reply.ok && reply.data ? reply.data : null;
}
