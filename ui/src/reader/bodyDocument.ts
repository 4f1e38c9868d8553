// The complete document of a mail-body frame: its own policy admits no
// script but the link catcher, no connections, and images only from cid:,
// data: and, once the user allowed them for an HTML body, https:.
//
// WebKit binds 'self' of a sandboxed srcdoc document that carries its own
// policy to the frame's opaque origin, so the catcher is also named by the
// page's origin and path (the page's own policy names it the same way).

export type BodyMode = "html" | "text";

export const LINK_CATCHER_PATH = "/link-catcher.js";

function token(style: CSSStyleDeclaration | null, name: string, fallback: string): string {
  const value = style?.getPropertyValue(name).trim() ?? "";
  return value || fallback;
}

/** The catcher's address on the page's origin, or null when the page has no origin of its own. */
export function catcherSource(origin: string | null = typeof location !== "undefined" ? location.origin : null): string | null {
  if (!origin || origin === "null") return null;
  return `${origin}${LINK_CATCHER_PATH}`;
}

export function bodyPolicy(mode: BodyMode, allowRemote: boolean, catcher: string | null = catcherSource()): string {
  const images = allowRemote && mode === "html" ? "cid: data: https:" : "cid: data:";
  const scripts = catcher ? `'self' ${catcher}` : "'self'";
  return `default-src 'none'; script-src ${scripts}; style-src 'unsafe-inline'; img-src ${images}; base-uri 'none'; form-action 'none'`;
}

function bodyStyle(mode: BodyMode): string {
  const style = typeof document !== "undefined" ? getComputedStyle(document.documentElement) : null;
  const v = (name: string, fallback = "") => token(style, name, fallback);
  const modeRules =
    mode === "html"
      ? // Zero specificity, so the mail's own styles win.
        `:where(html){color-scheme:light}` +
        `:where(body){margin:0;padding:${v("--space-4", "16px")};background:Canvas;color:CanvasText;` +
        `font:${v("--font-md-lg", "15px")}/${v("--line-lg", "1.5")} Arial, sans-serif;overflow-wrap:break-word}` +
        `:where(a){cursor:pointer;overflow-wrap:anywhere}`
      : `html{background:${v("--color-bg-surface")}}` +
        `body{margin:0;padding:16px 20px;font-family:${v("--font-reading", "Georgia, serif")};` +
        `font-size:${v("--font-md-lg", "15px")};line-height:1.7;color:${v("--color-text-primary")};word-break:break-word}` +
        `blockquote{margin:8px 0;padding:2px 12px;border-left:3px solid ${v("--color-border-2")};opacity:0.85}` +
        `a{color:${v("--color-brand")};text-decoration:underline;text-underline-offset:.15em;overflow-wrap:anywhere;cursor:pointer}` +
        `a:hover{color:${v("--color-brand-hover")}}`;
  return (
    modeRules +
    `pre{white-space:pre-wrap;font:inherit;overflow-wrap:anywhere}` +
    `img{max-width:100%}` +
    `a:focus-visible{outline:2px solid ${v("--color-brand")};outline-offset:${v("--space-1")}}` +
    `::-webkit-scrollbar{width:12px}` +
    `::-webkit-scrollbar-track{background:transparent}` +
    `::-webkit-scrollbar-thumb{background:${v("--color-border-2")};border:4px solid transparent;border-radius:999px;background-clip:content-box}`
  );
}

export function buildBodyDocument(content: string, mode: BodyMode, allowRemote: boolean): string {
  return (
    "<!doctype html>" +
    "<html><head>" +
    '<meta charset="utf-8">' +
    '<meta name="viewport" content="width=device-width, initial-scale=1">' +
    `<meta http-equiv="Content-Security-Policy" content="${bodyPolicy(mode, allowRemote)}">` +
    `<style>${bodyStyle(mode)}</style>` +
    `<script src="${LINK_CATCHER_PATH}"></script>` +
    `</head><body>${content}</body></html>`
  );
}
