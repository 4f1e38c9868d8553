// The window's first render draws the inbox the document carried; what it
// cannot draw from the answers stays for the loads that ask for it.
import { act, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { LOCALES } from "../i18n/types";
import { dropEarlyAnswers, FIRST_LOADS_ELEMENT_ID, hasFirstAnswer, takeFirstLoads } from "../commands";
import { folderListArgs, mailListArgs } from "../mail/api";
import { ALL_PAGE_SIZE } from "../mail/loadFolderPages";
import { envelopes, folder } from "../test/mailFixtures";
import { renderApp } from "../test/renderApp";
import { account, ok, scriptedMailbox } from "../test/scriptedMailbox";
import { dropFirstInbox, firstCenterAccounts, firstMailbox, takeFirstInbox } from "./firstInbox";
import { queuePageTask } from "./pageTasks";

const INBOX = folder({ id: "b:INBOX", accountId: "b" });
const SENT = folder({ id: "b:Sent", accountId: "b", name: "Sent", specialUse: "sent" });
const PAGE = envelopes(2, (n) => ({ subject: `Carried ${n}`, accountId: "b", folderId: "b:INBOX" }));

function putBlock(entries: unknown[]) {
  const text = JSON.stringify(entries).replaceAll("<", "\\u003c");
  document.body.insertAdjacentHTML("beforeend", `<script type="application/json" id="${FIRST_LOADS_ELEMENT_ID}">${text}</script>`);
  takeFirstLoads();
  takeFirstInbox();
}

const loads = (accounts: unknown[], folders: unknown[], center: unknown = { accounts: [] }) => [
  { command: "account_list", reply: ok(accounts) },
  { command: "folder_list", args: folderListArgs("b"), reply: ok(folders) },
  { command: "mail_list", args: mailListArgs("b", "b:INBOX", 0, ALL_PAGE_SIZE), reply: ok(PAGE) },
  { command: "center_accounts", reply: ok(center) },
];

afterEach(() => {
  dropEarlyAnswers();
  dropFirstInbox();
  document.body.innerHTML = "";
});

describe("the first inbox", () => {
  it("is drawn by the first render, none of its loads asked for", async () => {
    const box = scriptedMailbox({ accounts: [account("b")] });
    putBlock(loads([account("a", { disabled: true }), account("b")], [SENT, INBOX]));
    renderApp();
    // No answer has been awaited yet: the rows came with the first commit.
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual([
      expect.stringContaining("Carried 2"),
      expect.stringContaining("Carried 1"),
    ]);
    await act(async () => {});
    for (const carried of ["account_list", "folder_list", "mail_list", "center_accounts"]) expect(box.callsOf(carried)).toEqual([]);
  });

  // The engine's first Intl formatter costs the start 15-40 ms of locale data
  // set-up, so nothing the first render draws may make one (a collator, for
  // folders of one place, costs 1-4 ms).
  it.each(LOCALES)("is drawn in %s without an Intl formatter made", (locale) => {
    const made: string[] = [];
    for (const name of ["DateTimeFormat", "PluralRules", "NumberFormat", "RelativeTimeFormat", "ListFormat"] as const) {
      const constructors = Intl as unknown as Record<string, new (...args: unknown[]) => object>;
      const real = constructors[name];
      vi.spyOn(constructors, name).mockImplementation(function (...args: unknown[]) {
        made.push(name);
        return new real(...args);
      } as never);
    }
    for (const [proto, name] of [
      [Date.prototype, "toLocaleString"],
      [Date.prototype, "toLocaleDateString"],
      [Date.prototype, "toLocaleTimeString"],
      [Number.prototype, "toLocaleString"],
    ] as const) {
      const methods = proto as unknown as Record<string, (...args: unknown[]) => unknown>;
      const real = methods[name];
      vi.spyOn(methods, name).mockImplementation(function (this: unknown, ...args: unknown[]) {
        made.push(name);
        return real.apply(this, args);
      } as never);
    }
    scriptedMailbox({ accounts: [account("b")] });
    const work = folder({ id: "b:Work", accountId: "b", name: "Work", specialUse: null });
    putBlock(loads([account("b")], [SENT, INBOX, work]));
    try {
      renderApp(locale);
      expect(screen.getAllByRole("option")).toHaveLength(2);
      expect(made).toEqual([]);
    } finally {
      vi.restoreAllMocks();
    }
  });

  it("waits, as every load does, for the other accounts' folders, which alone are asked for", async () => {
    const box = scriptedMailbox({ accounts: [account("b"), account("c")], folders: { c: [folder({ id: "c:INBOX", accountId: "c" })] } });
    putBlock(loads([account("b"), account("c")], [INBOX]));
    renderApp();
    expect(screen.queryAllByRole("option")).toEqual([]);
    await waitFor(() => expect(screen.getAllByRole("option")).toHaveLength(2));
    expect(box.callsOf("folder_list")).toEqual([{ accountId: "c" }]);
    for (const carried of ["account_list", "mail_list", "center_accounts"]) expect(box.callsOf(carried)).toEqual([]);
  });

  it("takes the answers only when all of the inbox's are there, each of another shape staying for its load", () => {
    const cases: { name: string; entries: unknown[]; mailbox: boolean; center: boolean }[] = [
      { name: "all four", entries: loads([account("b")], [SENT, INBOX]), mailbox: true, center: true },
      { name: "no page", entries: loads([account("b")], [INBOX]).filter((e) => e.command !== "mail_list"), mailbox: false, center: true },
      { name: "no folders", entries: loads([account("b")], []), mailbox: false, center: true },
      { name: "no enabled account", entries: loads([account("b", { disabled: true })], [INBOX]), mailbox: false, center: true },
      { name: "center of another shape", entries: loads([account("b")], [INBOX], { accounts: 5 }), mailbox: true, center: false },
    ];
    for (const c of cases) {
      putBlock(c.entries);
      const mailbox = firstMailbox();
      expect(mailbox !== null, c.name).toBe(c.mailbox);
      if (mailbox) expect([mailbox.accountId, mailbox.inboxId, mailbox.messages.length], c.name).toEqual(["b", "b:INBOX", 2]);
      expect(hasFirstAnswer("account_list"), c.name).toBe(!c.mailbox);
      expect(firstCenterAccounts() !== null, c.name).toBe(c.center);
      expect(hasFirstAnswer("center_accounts"), c.name).toBe(!c.center);
      dropEarlyAnswers();
      dropFirstInbox();
    }
  });
});

describe("page tasks", () => {
  it("run each in a task of its own, in the order queued, and a message from another window runs none", async () => {
    const ran: number[] = [];
    queuePageTask(() => ran.push(1));
    queuePageTask(() => ran.push(2));
    expect(ran).toEqual([]);
    const frame = document.createElement("iframe");
    document.body.appendChild(frame);
    window.dispatchEvent(new MessageEvent("message", { data: "kiv:page-task", source: frame.contentWindow }));
    expect(ran).toEqual([]);
    await waitFor(() => expect(ran).toEqual([1, 2]));
  });
});
