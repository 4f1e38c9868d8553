import { afterEach, describe, expect, it, vi } from "vitest";
import { dropEarlyAnswers, FIRST_LOADS_ELEMENT_ID, hasFirstAnswer, invokeCommand, takeFirstLoads } from "../commands";
import { ALL_PAGE_SIZE } from "../mail/loadFolderPages";
import { folderList, folderListArgs, mailList, mailListArgs } from "../mail/api";
import { installFakeBridge } from "../test/fakeBridge";
import { createStartup, EARLY_COMMANDS } from "./startup";

const ACCOUNTS = { ok: true, data: [{ id: "b", email: "b@example.com" }] };
const FOLDERS = { ok: true, data: [{ id: "b:INBOX", specialUse: "inbox" }] };
const PAGE = { ok: true, data: [{ id: "m1", subject: "hi" }] };

// The block as the back end writes it: every "<" of its JSON as \u003c.
function putBlock(entries: unknown, raw?: string) {
  const text = raw ?? JSON.stringify(entries).replaceAll("<", "\\u003c");
  document.body.insertAdjacentHTML(
    "beforeend",
    `<script type="application/json" id="${FIRST_LOADS_ELEMENT_ID}">${text}</script>`,
  );
}

const threeLoads = [
  { command: "account_list", reply: ACCOUNTS },
  { command: "folder_list", args: folderListArgs("b"), reply: FOLDERS },
  { command: "mail_list", args: mailListArgs("b", "b:INBOX", 0, ALL_PAGE_SIZE), reply: PAGE },
];

afterEach(() => {
  dropEarlyAnswers();
  document.body.innerHTML = "";
  vi.useRealTimers();
});

describe("the document's first answers", () => {
  it("are written by the page as the back end writes them", () => {
    expect(JSON.stringify(folderListArgs("acc-1"))).toBe('{"accountId":"acc-1"}');
    expect(JSON.stringify(mailListArgs("acc-1", "acc-1:INBOX", 0, ALL_PAGE_SIZE))).toBe(
      '{"accountId":"acc-1","folderId":"acc-1:INBOX","offset":0,"limit":100}',
    );
  });

  it("are each taken once, by the call with the same command and arguments, and the block goes", async () => {
    const bridge = installFakeBridge(async (name, args) => ({ ok: true, data: `bridge ${name} ${JSON.stringify(args)}` }));
    putBlock(threeLoads);
    takeFirstLoads();
    expect(document.getElementById(FIRST_LOADS_ELEMENT_ID)).toBeNull();

    // Other arguments, or the same members in another order, are another call.
    const misses: [string, Record<string, unknown> | undefined][] = [
      ["account_list", {}],
      ["folder_list", undefined],
      ["folder_list", { accountId: "c" }],
      ["mail_list", mailListArgs("b", "b:INBOX", 0, 50)],
      ["mail_list", mailListArgs("b", "b:INBOX", 0, ALL_PAGE_SIZE, true)],
      ["mail_list", { folderId: "b:INBOX", accountId: "b", offset: 0, limit: ALL_PAGE_SIZE }],
      ["center_accounts", undefined],
    ];
    for (const [name, args] of misses) {
      const reply = await invokeCommand(name, args);
      expect(reply).toEqual({ ok: true, data: `bridge ${name} ${JSON.stringify(args)}` });
    }
    expect(bridge.invoke).toHaveBeenCalledTimes(misses.length);

    expect(await invokeCommand("account_list")).toEqual(ACCOUNTS);
    expect(await folderList("b")).toEqual(FOLDERS);
    expect(await mailList("b", "b:INBOX", 0, ALL_PAGE_SIZE)).toEqual(PAGE);
    expect(bridge.invoke).toHaveBeenCalledTimes(misses.length);

    // Taken: the next calls cross the bridge.
    await invokeCommand("account_list");
    await folderList("b");
    await mailList("b", "b:INBOX", 0, ALL_PAGE_SIZE);
    expect(bridge.invoke).toHaveBeenCalledTimes(misses.length + 3);
  });

  it("keep only successful replies and survive a broken block", async () => {
    const bridge = installFakeBridge();
    putBlock([
      { command: "account_list", reply: { ok: false, error: { code: "STORAGE", message: "x" } } },
      { command: "folder_list", args: [1], reply: FOLDERS },
      { command: 7, reply: PAGE },
      { command: "mail_list", args: mailListArgs("b", "f", 0, ALL_PAGE_SIZE), reply: PAGE },
    ]);
    takeFirstLoads();
    expect(hasFirstAnswer("account_list")).toBe(false);
    expect(hasFirstAnswer("mail_list", mailListArgs("b", "f", 0, ALL_PAGE_SIZE))).toBe(true);

    for (const raw of ["[", '{"command":"account_list"}', ""]) {
      dropEarlyAnswers();
      putBlock(null, raw);
      takeFirstLoads();
      expect(document.getElementById(FIRST_LOADS_ELEMENT_ID)).toBeNull();
      expect(hasFirstAnswer("account_list")).toBe(false);
    }
    await invokeCommand("account_list");
    expect(bridge.invoke).toHaveBeenCalledTimes(1);
  });

  it("carry a subject that holds the end of a script or a comment's start", async () => {
    installFakeBridge();
    const subject = "</script><script>window.__ran = 1</script><!-- <b>";
    const page = { ok: true, data: [{ id: "m1", subject }] };
    putBlock([{ command: "mail_list", args: mailListArgs("b", "f", 0, ALL_PAGE_SIZE), reply: page }]);
    expect(document.querySelectorAll("script")).toHaveLength(1);
    takeFirstLoads();
    expect(await mailList("b", "f", 0, ALL_PAGE_SIZE)).toEqual(page);
  });

  it("stand in for the early loads they hold, and what is left is dropped when the start ends", async () => {
    vi.useFakeTimers();
    const bridge = installFakeBridge();
    putBlock(threeLoads);
    takeFirstLoads();
    const sent: string[] = [];
    const startup = createStartup((name) => sent.push(name));
    startup.startEarlyLoads();
    expect(sent).toEqual(EARLY_COMMANDS.filter((name) => name !== "account_list"));
    expect(await invokeCommand("account_list")).toEqual(ACCOUNTS);
    startup.endStartup();
    expect(hasFirstAnswer("folder_list", folderListArgs("b"))).toBe(false);
    await folderList("b");
    expect(bridge.invoke).toHaveBeenCalledTimes(1);
  });
});
