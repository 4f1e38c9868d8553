// The text of a message that translation sends: the plain body, or the text
// of the HTML body with its line structure, and the web addresses of its
// links listed after it so that they survive as text.

const LINE_ELEMENTS = "br, p, div, li, tr, h1, h2, h3";

function isWebUrl(href: string): boolean {
  try {
    const { protocol } = new URL(href);
    return protocol === "http:" || protocol === "https:";
  } catch {
    return false;
  }
}

export function translationText(text: string | null | undefined, html: string | null | undefined): string {
  if (!html) return text ?? "";
  // A template's content is inert: nothing in it loads or runs.
  const template = document.createElement("template");
  template.innerHTML = html;
  const root = template.content;
  for (const el of root.querySelectorAll("script, style, template")) el.remove();
  for (const el of root.querySelectorAll(LINE_ELEMENTS)) el.append("\n");
  let out = text && text.trim() !== "" ? text : (root.textContent ?? "").trim();
  const taken = new Set<string>();
  for (const a of root.querySelectorAll("a[href]")) {
    const href = a.getAttribute("href") ?? "";
    if (!isWebUrl(href) || taken.has(href) || out.includes(href)) continue;
    taken.add(href);
    out += `\n${(a.textContent ?? "").trim()}: ${href}`;
  }
  return out;
}
