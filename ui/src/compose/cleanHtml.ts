// HTML that enters the editor from outside (a reused draft) is cleaned first:
// the page may load https images, so a raw draft could call out or run code.
import DOMPurify from "dompurify";

const FORBID_TAGS = ["form", "iframe", "frame", "frameset", "object", "embed", "input", "button", "textarea", "select", "style", "link", "meta", "base", "svg", "math"];
const FORBID_ATTR = ["style", "srcset", "action", "formaction", "background", "poster"];
const LOCAL_SOURCE = /^(data:|cid:)/i;

let hooked = false;

export function cleanEditorHtml(html: string): string {
  if (!hooked) {
    DOMPurify.addHook("afterSanitizeAttributes", (node) => {
      const src = node.getAttribute?.("src");
      if (src !== null && src !== undefined && !LOCAL_SOURCE.test(src.trim())) node.removeAttribute("src");
    });
    hooked = true;
  }
  return DOMPurify.sanitize(html, { FORBID_TAGS, FORBID_ATTR });
}
