// Web addresses in mail bodies become links; everything else stays text.

export type LinkSegment = { text: string } | { text: string; href: string };

// A scheme or "www." and what may follow it: no white space, angle brackets,
// quotes, control characters or full-width punctuation.
const CANDIDATE = /(?:https?:\/\/|www\.)[^\s<>"'\u0000-\u001f\u007f-\u009f，。！？；：“”‘’]+/giu;
const TRAILING_PUNCTUATION = /[.,!?;:、…]+$/u;
const PARTNERS: Record<string, string> = { ")": "(", "]": "[", "}": "{" };

function stripTrailing(candidate: string): string {
  return candidate.replace(TRAILING_PUNCTUATION, "");
}

/** Drops closing brackets at the end that have no opening partner inside. */
function balanceBrackets(candidate: string): string {
  const counts: Record<string, number> = { ")": 0, "]": 0, "}": 0 };
  for (const ch of candidate) {
    for (const [close, open] of Object.entries(PARTNERS)) {
      if (ch === open) counts[close]++;
      else if (ch === close) counts[close]--;
    }
  }
  let out = candidate;
  while (out.length > 0) {
    const last = out[out.length - 1];
    if (!(last in counts) || counts[last] >= 0) break;
    out = out.slice(0, -1);
    counts[last]++;
    out = stripTrailing(out);
  }
  return out;
}

function linkTarget(candidate: string): string | null {
  const target = /^www\./i.test(candidate) ? `https://${candidate}` : candidate;
  let url: URL;
  try {
    url = new URL(target);
  } catch {
    return null;
  }
  if ((url.protocol !== "http:" && url.protocol !== "https:") || !url.hostname) return null;
  return url.href;
}

export function linkifyText(text: string): LinkSegment[] {
  const segments: LinkSegment[] = [];
  let plainStart = 0;
  CANDIDATE.lastIndex = 0;
  for (let match = CANDIDATE.exec(text); match; match = CANDIDATE.exec(text)) {
    const candidate = balanceBrackets(stripTrailing(match[0]));
    const href = candidate ? linkTarget(candidate) : null;
    if (!href) continue;
    segments.push({ text: text.slice(plainStart, match.index) });
    segments.push({ text: candidate, href });
    plainStart = match.index + candidate.length;
    CANDIDATE.lastIndex = plainStart;
  }
  segments.push({ text: text.slice(plainStart) });
  return segments;
}

/** Each link candidate of the scan, untrimmed, replaced by what `replace` makes of it. */
export function replaceLinkCandidates(text: string, replace: (candidate: string) => string): string {
  return text.replace(new RegExp(CANDIDATE.source, CANDIDATE.flags), (candidate) => replace(candidate));
}

export function escapeHtml(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

export function plainTextToHtml(text: string): string {
  const body = linkifyText(text)
    .map((segment) =>
      "href" in segment
        ? `<a href="${escapeHtml(segment.href)}" title="${escapeHtml(segment.href)}" rel="noopener noreferrer">${escapeHtml(segment.text)}</a>`
        : escapeHtml(segment.text),
    )
    .join("");
  return `<pre>${body}</pre>`;
}

const SKIPPED_PARENTS = new Set(["A", "SCRIPT", "STYLE", "TEXTAREA", "TEMPLATE"]);
const HAS_CANDIDATE = /https?:\/\/|www\./i;

function insideSkipped(node: Node, root: Node): boolean {
  for (let p = node.parentNode; p && p !== root; p = p.parentNode) {
    if (p.nodeType === Node.ELEMENT_NODE && SKIPPED_PARENTS.has((p as Element).tagName.toUpperCase())) return true;
  }
  return false;
}

/** Wraps web addresses in the text of an HTML body; existing links, scripts and styles are left alone. */
export function linkifyHtml(html: string): string {
  if (!HAS_CANDIDATE.test(html)) return html;
  // A template's content is inert: nothing in it loads or runs.
  const template = document.createElement("template");
  template.innerHTML = html;
  const root = template.content;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const texts: Text[] = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!insideSkipped(node, root)) texts.push(node as Text);
  }
  for (const node of texts) {
    const segments = linkifyText(node.data);
    if (!segments.some((s) => "href" in s)) continue;
    const parts = segments.map((segment) => {
      if (!("href" in segment)) return document.createTextNode(segment.text);
      const a = document.createElement("a");
      a.setAttribute("href", segment.href);
      a.setAttribute("title", segment.href);
      a.setAttribute("rel", "noopener noreferrer");
      a.textContent = segment.text;
      return a;
    });
    node.replaceWith(...parts);
  }
  return template.innerHTML;
}

const LINK_BASE = "https://link-base.invalid/";

/** The schemes a body link may open with; relative links resolve against an https base. */
export function isOpenableLink(href: string): boolean {
  try {
    const { protocol } = new URL(href, LINK_BASE);
    return protocol === "http:" || protocol === "https:" || protocol === "mailto:";
  } catch {
    return false;
  }
}
