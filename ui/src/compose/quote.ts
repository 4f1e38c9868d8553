// Where the earlier message that a reply or forward quotes begins in a
// body: the head line the compose flows put before it, in either language.
import { translate } from "../i18n/translate";

const HEAD_KEYS = ["reader.repliedOriginal", "reader.forwardedOriginal"] as const;
const heads = new Set(HEAD_KEYS.flatMap((key) => [translate("zh-CN", key), translate("en-US", key)]));

/** The offset of the first quote head line, or null when the body quotes nothing. */
export function quoteStart(body: string): number | null {
  let lineStart = 0;
  for (const line of body.split("\n")) {
    if (heads.has(line.trim())) return lineStart;
    lineStart += line.length + 1;
  }
  return null;
}
