// Puts newly fetched envelopes into the loaded list, newest first.
import { parseInstant } from "./dates";
import type { MessageEnvelope } from "./types";

/**
 * Sorts by the parsed instant, not the date text: texts with different UTC
 * offsets do not sort in time order. Messages without a usable date go last;
 * ties are broken by uid, highest first.
 */
export function compareNewestFirst(a: MessageEnvelope, b: MessageEnvelope): number {
  const ta = parseInstant(a.date);
  const tb = parseInstant(b.date);
  const aKnown = !Number.isNaN(ta);
  const bKnown = !Number.isNaN(tb);
  if (aKnown !== bKnown) return aKnown ? -1 : 1;
  if (aKnown && ta !== tb) return tb - ta;
  return b.uid - a.uid;
}

export function mergeArrivals(loaded: MessageEnvelope[], fetched: MessageEnvelope[]): MessageEnvelope[] {
  const byId = new Map<string, MessageEnvelope>();
  for (const message of loaded) byId.set(message.id, message);
  for (const message of fetched) byId.set(message.id, message);
  return [...byId.values()].sort(compareNewestFirst);
}
