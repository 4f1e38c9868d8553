// The one way the UI calls the back end: every call resolves to a reply
// envelope and nothing here throws to its callers.
import { getBridge } from "./bridge";
import { hasKey, translate } from "./i18n/translate";
import type { Locale, TFunction } from "./i18n/types";

export interface CommandError {
  code: string;
  message: string;
}

export type Envelope<T = unknown> = { ok: true; data: T } | { ok: false; error: CommandError };

export type CommandArgs = Record<string, unknown>;

function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

// Answers of loads sent before the first render (app/startup.ts), each
// handed to the first call of the same command without arguments.
const earlyAnswers = new Map<string, Promise<Envelope>>();

export function sendEarly(name: string): void {
  earlyAnswers.set(name, invokeCommand(name));
}

/** Drops every early answer not taken yet, the document's first answers too. */
export function dropEarlyAnswers(): void {
  earlyAnswers.clear();
  firstAnswers.clear();
}

// Answers the back end ran while the page was on its way and wrote into the
// document (the data block `FIRST_LOADS_ELEMENT_ID`): each is handed once, to
// the first call of its command with the same arguments as JSON text.
export const FIRST_LOADS_ELEMENT_ID = "kiv-first-loads";
const firstAnswers = new Map<string, Envelope>();

const callKey = (name: string, args?: CommandArgs) => (args === undefined ? name : `${name} ${JSON.stringify(args)}`);

function isOkEnvelope(value: unknown): value is Envelope {
  return typeof value === "object" && value !== null && (value as { ok?: unknown }).ok === true;
}

/** Reads the document's first answers into the store, once: the block goes with it. */
export function takeFirstLoads(doc: Document = document): void {
  const block = doc.getElementById(FIRST_LOADS_ELEMENT_ID);
  if (!block) return;
  block.remove();
  let entries: unknown;
  try {
    entries = JSON.parse(block.textContent ?? "");
  } catch {
    return;
  }
  if (!Array.isArray(entries)) return;
  for (const entry of entries) {
    if (typeof entry !== "object" || entry === null) continue;
    const { command, args, reply } = entry as { command?: unknown; args?: unknown; reply?: unknown };
    if (typeof command !== "string" || !isOkEnvelope(reply)) continue;
    if (args !== undefined && (typeof args !== "object" || args === null || Array.isArray(args))) continue;
    firstAnswers.set(callKey(command, args as CommandArgs | undefined), reply);
  }
}

/** The document's answer to this call, left in place; undefined when it holds none. */
export function peekFirstAnswer(name: string, args?: CommandArgs): Envelope | undefined {
  return firstAnswers.get(callKey(name, args));
}

export const hasFirstAnswer = (name: string, args?: CommandArgs): boolean => peekFirstAnswer(name, args) !== undefined;

/** Takes the document's answer to this call, so that the call itself crosses the bridge. */
export function takeFirstAnswer(name: string, args?: CommandArgs): Envelope | undefined {
  const key = callKey(name, args);
  const reply = firstAnswers.get(key);
  firstAnswers.delete(key);
  return reply;
}

/** The inbox has been painted: what it did not ask for is stale by now. */
export function dropFirstAnswers(): void {
  firstAnswers.clear();
}

export async function invokeCommand<T = unknown>(name: string, args?: CommandArgs): Promise<Envelope<T>> {
  const first = takeFirstAnswer(name, args);
  if (first) return first as Envelope<T>;
  const early = args === undefined ? earlyAnswers.get(name) : undefined;
  if (early) {
    earlyAnswers.delete(name);
    return early as Promise<Envelope<T>>;
  }
  try {
    const bridge = getBridge();
    if (!bridge) throw new Error(`command ${name} is not available outside the desktop shell`);
    const reply = args === undefined ? await bridge.invoke(name) : await bridge.invoke(name, args);
    return reply as Envelope<T>;
  } catch (err) {
    return { ok: false, error: { code: "INTERNAL", message: messageOf(err) } };
  }
}

// An `AccountConfig` as the back end defines it; this layer only passes it on.
export type AccountConfig = Record<string, unknown>;

export const ping = () => invokeCommand<string>("ping");
export const appAbout = () => invokeCommand("app_about");
export const accountAdd = (cfg: AccountConfig, password: string) => invokeCommand("account_add", { cfg, password });
export const accountCheck = (cfg: AccountConfig, password: string) =>
  invokeCommand("account_check", { cfg, password });
/** `id` (the attachment's id from `mail_get_body`) picks the part; without one the name does. */
export const mailAttachmentSave = (messageId: string, filename: string, id?: string) =>
  invokeCommand("mail_attachment_save", id ? { messageId, filename, id } : { messageId, filename });
export const draftSave = (draft: unknown) => invokeCommand("draft_save", { draft });
export const draftList = (accountId: string) => invokeCommand("draft_list", { accountId });
export const draftDelete = (id: string) => invokeCommand("draft_delete", { id });
export const syncAccount = (accountId: string) => invokeCommand<{ messages: number }>("sync_account", { accountId });
export const accountDelete = (id: string) => invokeCommand("account_delete", { id });
export const accountUpdate = (cfg: AccountConfig) => invokeCommand("account_update", { cfg });

/** `useProxy` is sent only when the proxy is to be used, never as false. */
export function oauthGmailLogin(clientId: string | null | undefined, useProxy: boolean) {
  const args: CommandArgs = { clientId: clientId ? clientId : null };
  if (useProxy) args.useProxy = true;
  return invokeCommand("oauth_gmail_login", args);
}

/** Opens a URL in the system browser; null on success, else the failure text. */
export async function openExternal(url: string): Promise<string | null> {
  const bridge = getBridge();
  if (!bridge) {
    window.open(url, "_blank", "noopener,noreferrer");
    return null;
  }
  try {
    await bridge.invoke("open_external", { url });
    return null;
  } catch (err) {
    return messageOf(err);
  }
}

// The back end's own message is shown only for these codes.
const CODES_WITH_MESSAGE = new Set(["INVALID_ARGUMENT", "NOT_FOUND"]);

export function errorTextFor(error: CommandError, locale: Locale): string {
  const code = typeof error?.code === "string" ? error.code : "";
  const key = `errors.${code}`;
  if (CODES_WITH_MESSAGE.has(code)) return translate(locale, key, { msg: String(error.message ?? "") });
  return hasKey(locale, key) ? translate(locale, key) : translate(locale, "errors.fallback");
}

export function documentLocale(): Locale {
  return document.documentElement.dataset.locale === "en-US" ? "en-US" : "zh-CN";
}

export function errorText(error: CommandError): string {
  return errorTextFor(error, documentLocale());
}

const SPECIAL_USE_KEYS: Record<string, string> = {
  inbox: "mail.inbox",
  sent: "mail.sent",
  drafts: "mail.drafts",
  trash: "mail.trash",
  junk: "mail.junk",
  archive: "mail.archive",
};

export function folderLabel(specialUse: string | null | undefined, name: string, t: TFunction): string {
  const key = specialUse && Object.hasOwn(SPECIAL_USE_KEYS, specialUse) ? SPECIAL_USE_KEYS[specialUse] : undefined;
  return key ? t(key) : name;
}
