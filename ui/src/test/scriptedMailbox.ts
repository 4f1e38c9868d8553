// A scripted back end for the window's tests: accounts, folders and messages
// in memory, answered through the fake bridge. A test can replace any
// command's answer or hold it back.
import type { AccountView } from "../accounts/types";
import type { FolderInfo, MessageEnvelope } from "../mail/types";
import { installFakeBridge, type FakeBridge } from "./fakeBridge";

export type Answer = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface ScriptedMailbox {
  bridge: FakeBridge;
  accounts: AccountView[];
  folders: Record<string, FolderInfo[]>;
  messages: Record<string, MessageEnvelope[]>; // by folder id
  calls: [string, Record<string, unknown>][];
  on: Record<string, Answer>;
  callsOf: (name: string) => Record<string, unknown>[];
}

export const ok = (data: unknown) => ({ ok: true, data });
export const fail = (code: string, message = "") => ({ ok: false, error: { code, message } });

export function account(id: string, extra: Partial<AccountView> = {}): AccountView {
  return { id, displayName: `User ${id}`, email: `${id}@example.test`, disabled: false, authMethod: "password", ...extra };
}

export function scriptedMailbox(setup: Partial<Pick<ScriptedMailbox, "accounts" | "folders" | "messages">> = {}): ScriptedMailbox {
  const box: ScriptedMailbox = {
    bridge: undefined as unknown as FakeBridge,
    accounts: setup.accounts ?? [],
    folders: setup.folders ?? {},
    messages: setup.messages ?? {},
    calls: [],
    on: {},
    callsOf: (name) => box.calls.filter((c) => c[0] === name).map((c) => c[1]),
  };
  const defaults: Record<string, Answer> = {
    account_list: () => ok(box.accounts),
    folder_list: (a) => ok(box.folders[a.accountId as string] ?? []),
    mail_list: (a) => ok((box.messages[a.folderId as string] ?? []).slice(a.offset as number, (a.offset as number) + (a.limit as number))),
    mail_get_body: (a) => ok({ text: `body of ${a.messageId}`, html: null, truncated: false, remoteImagesBlocked: false, attachments: [] }),
    mail_mark: (a) => ok((a.messageIds as string[]).length),
    mail_move: (a) => ok((a.messageIds as string[]).length),
    sent_archive_status: () => ok({ pending: 0, uncertain: 0 }),
    gmail_ai_consent_status: () => ok({ accounts: [] }),
    ai_semantic_status: () => ok({ state: "empty", indexed: 0, total: 0 }),
    sync_account: () => ok({ messages: 0 }),
    draft_list: () => ok([]),
    draft_save: (a) => ok(a.draft),
    draft_delete: () => ok(true),
  };
  box.bridge = installFakeBridge(async (name, args) => {
    const a = (args ?? {}) as Record<string, unknown>;
    box.calls.push([name, a]);
    const answer = box.on[name] ?? defaults[name];
    if (!answer) throw new Error(`unknown command ${name}`);
    return answer(a);
  });
  return box;
}
