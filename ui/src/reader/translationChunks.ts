// What a translation sends and how it comes back: links swapped for
// numbered placeholders (and put back exactly once each), and the text cut
// into chunks at line or word boundaries.
import { replaceLinkCandidates } from "./linkify";

export const CHUNK_LIMIT = 3500;
export const MESSAGE_LIMIT = 28_000;

export interface ProtectedText {
  text: string;
  prefix: string;
  links: string[];
}

function randomHex(): string {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === "function") return c.randomUUID().replace(/-/g, "");
  const bytes = c.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export function placeholderPrefix(): string {
  return `KIV_LINK_${randomHex()}_`;
}

/** Every link candidate replaced by the prefix, its number and "_END". */
export function protectLinks(text: string, prefix: string = placeholderPrefix()): ProtectedText {
  const links: string[] = [];
  const out = replaceLinkCandidates(text, (candidate) => {
    links.push(candidate);
    return `${prefix}${links.length - 1}_END`;
  });
  return { text: out, prefix, links };
}

/** The links put back; null when a placeholder is missing, repeated, or a stray prefix remains. */
export function restoreLinks(translated: string, { prefix, links }: ProtectedText): string | null {
  let out = translated;
  for (let i = 0; i < links.length; i++) {
    const placeholder = `${prefix}${i}_END`;
    const at = out.indexOf(placeholder);
    if (at < 0 || out.indexOf(placeholder, at + placeholder.length) >= 0) return null;
    out = out.slice(0, at) + links[i] + out.slice(at + placeholder.length);
  }
  return out.includes(prefix) ? null : out;
}

export interface Chunk {
  text: string;
  separator: string;
}

const isSpace = (ch: string) => /^\s$/u.test(ch);

/** The text in chunks of at most 3,500 code points, each with the white space that followed it. */
export function chunkText(text: string, limit = CHUNK_LIMIT): Chunk[] {
  const cps = Array.from(text);
  const chunks: Chunk[] = [];
  const floor = Math.floor(limit / 2) + 1;
  let start = 0;
  while (start < cps.length) {
    const tentative = Math.min(start + limit, cps.length);
    let end = tentative;
    if (tentative < cps.length) {
      let cut = -1;
      for (let p = tentative; p >= start + floor && cut < 0; p--) if (cps[p] === "\n") cut = p;
      for (let p = tentative - 1; p >= start + floor && cut < 0; p--) if (isSpace(cps[p])) cut = p;
      if (cut >= 0) end = cut;
    }
    let after = end;
    while (after < cps.length && isSpace(cps[after])) after++;
    chunks.push({ text: cps.slice(start, end).join(""), separator: cps.slice(end, after).join("") });
    start = after;
  }
  return chunks;
}

/** Each chunk that is not blank through `translate`, one after another, joined with its own separator. */
export async function translateChunks(
  text: string,
  translate: (chunk: string) => Promise<string>,
  limit = CHUNK_LIMIT,
): Promise<string> {
  let out = "";
  for (const { text: chunk, separator } of chunkText(text, limit)) {
    out += (chunk.trim() === "" ? chunk : await translate(chunk)) + separator;
  }
  return out;
}

export function codePointLength(text: string): number {
  return Array.from(text).length;
}
