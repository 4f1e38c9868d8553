// The unsubscribe data of a message and the two readings the reader makes
// of it: the draft a mail target opens, and the host a web target names.
import { invokeCommand } from "../commands";

export interface UnsubscribeInfo {
  mailto: string;
  http: string;
  oneClick: boolean;
}

export interface UnsubscribeDraft {
  to: string;
  subject: string;
  body: string;
}

/** The data, or null when the message has none or the call fails. */
export async function fetchUnsubscribeInfo(messageId: string): Promise<UnsubscribeInfo | null> {
  try {
    const reply = await invokeCommand<UnsubscribeInfo | null>("ai_unsubscribe_info", { messageId });
    return reply.ok && reply.data ? reply.data : null;
  } catch {
    return null;
  }
}

/** The address before "?", then "subject" and "body" of the query up to a second "?". */
export function parseMailto(url: string): UnsubscribeDraft {
  const rest = url.replace(/^mailto:/i, "");
  const q = rest.indexOf("?");
  const to = q < 0 ? rest : rest.slice(0, q);
  let query = "";
  if (q >= 0) {
    const next = rest.indexOf("?", q + 1);
    query = next < 0 ? rest.slice(q + 1) : rest.slice(q + 1, next);
  }
  const params = new URLSearchParams(query);
  return { to, subject: params.get("subject") ?? "Unsubscribe", body: params.get("body") ?? "" };
}

/** The web address without its scheme, cut before the first "/". */
export function unsubscribeHost(url: string): string {
  const rest = url.replace(/^https?:\/\//i, "");
  const slash = rest.indexOf("/");
  return slash < 0 ? rest : rest.slice(0, slash);
}
