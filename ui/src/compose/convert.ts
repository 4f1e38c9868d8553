// The two body forms of the composer and the rule for a link the user may insert.

export function textToHtml(text: string): string {
  const escaped = text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  return escaped.replace(/\r?\n/g, "<br>");
}

export function htmlToText(html: string): string {
  const marked = html.replace(/<br\s*\/?>/gi, "\n").replace(/<\/(div|p|li)\s*>/gi, "\n");
  // A parsed document is inert: no script runs and no image loads.
  const doc = new DOMParser().parseFromString(marked, "text/html");
  return doc.body.textContent ?? "";
}

/** http, https or mailto (any case), with no blank or control character. */
export function isInsertableLinkUrl(url: string): boolean {
  if (!/^(https?:|mailto:)/i.test(url)) return false;
  for (let i = 0; i < url.length; i++) if (url.charCodeAt(i) <= 32) return false;
  return true;
}
