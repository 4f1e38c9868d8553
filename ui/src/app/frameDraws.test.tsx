// What of the window draws again when a page of the list's window arrives.
// Only the list's rows change; the title bar, the sidebar, the status bar,
// the list's toolbar and bulk-action bar, the reader and the closed dialogs
// stay as they were.
// Drawn again for each of the ~100 pages of a long scroll, they made
// garbage that the page's memory kept until a full collection.
import { act, fireEvent, screen } from "@testing-library/react";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { envelopes } from "../test/mailFixtures";
import { account, scriptedMailbox } from "../test/scriptedMailbox";

const { draws, noDraws, counting } = vi.hoisted(() => {
  const noDraws = { titleBar: 0, sidebarGroup: 0, statusBar: 0, button: 0, batchBar: 0, reader: 0, dialogs: 0 };
  const draws = { ...noDraws };
  // A module whose component `name` counts its draws under `key`.
  const counting =
    (name: string, key: keyof typeof draws) =>
    async (importOriginal: <M>() => Promise<M>) => {
      const module = await importOriginal<Record<string, (props: object) => unknown>>();
      return {
        ...module,
        [name]: (props: object) => {
          draws[key]++;
          return module[name](props);
        },
      };
    };
  return { draws, noDraws, counting };
});

// The files share their modules (no isolation): the window is loaded again
// here, so that it sees the counting mocks below.
let renderApp: typeof import("../test/renderApp").renderApp;
let updateController: typeof import("../updates/updateController").updateController;
beforeAll(async () => {
  vi.resetModules();
  ({ renderApp } = await import("../test/renderApp"));
  ({ updateController } = await import("../updates/updateController"));
});

vi.mock("./TitleBar", counting("TitleBar", "titleBar"));
vi.mock("../sidebar/SidebarAccountGroup", counting("SidebarAccountGroup", "sidebarGroup"));
vi.mock("./StatusBar", counting("StatusBar", "statusBar"));
// Every button of the window: the list's toolbar and the reader's actions are made of them.
vi.mock("../components/Button", counting("Button", "button"));
vi.mock("../mail/BatchBar", counting("BatchBar", "batchBar"));
vi.mock("../reader/ReaderPane", counting("ReaderPane", "reader"));
// The dialogs kept closed.
vi.mock("./AboutDialog", counting("AboutDialog", "dialogs"));
vi.mock("./AccountEditDialog", counting("AccountEditDialog", "dialogs"));
vi.mock("../shortcuts/ShortcutHelp", counting("ShortcutHelp", "dialogs"));
vi.mock("../updates/UpdateNotice", counting("UpdateNotice", "dialogs"));

const settle = () => act(async () => {});

// Before the page: nothing more, or a message open in the reader and two
// rows checked (the bulk-action bar and the toolbar's clear button shown).
const before: [string, () => Promise<void>][] = [
  ["nothing open or checked", async () => {}],
  [
    "a message open and two rows checked",
    async () => {
      await act(async () => fireEvent.click(screen.getByRole("option", { name: /Subject 1000\b/ })));
      await screen.findByRole("button", { name: "Reply" });
      for (const n of [999, 998]) {
        await act(async () => fireEvent.click(screen.getByRole("checkbox", { name: `Select message: Subject ${n}` })));
      }
      expect(screen.getByRole("toolbar", { name: "Bulk actions" })).toBeInTheDocument();
    },
  ],
];

describe("a page of the list's window arrives", () => {
  it.each(before)("draws the list's rows again and nothing around them (%s)", async (_name, prepare) => {
    const unread = { seen: false, flagged: false, deleted: false };
    const messages = envelopes(1000, () => ({ flags: unread })).map((m) => ({ ...m, folderId: "acc1-inbox" }));
    const box = scriptedMailbox({
      accounts: [account("acc1")],
      folders: {
        acc1: [{ id: "acc1-inbox", accountId: "acc1", name: "INBOX", specialUse: "inbox", unreadCount: 1000, totalCount: 1000 }],
      },
      messages: { "acc1-inbox": messages },
    });
    renderApp();
    await settle();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Unread only" })));
    await settle();
    expect(box.callsOf("mail_list").at(-1)).toMatchObject({ offset: 0, limit: 100, unread: true });
    await prepare();
    await settle();

    // The update notice draws itself for its own first check, 5 s after it
    // mounted; on a loaded machine this test can still be running then.
    updateController.stop();
    box.calls.length = 0;
    Object.assign(draws, noDraws);
    const list = screen.getByRole("listbox");
    await act(async () => {
      list.scrollTop = 90 * 72;
      fireEvent.scroll(list);
    });
    await settle();
    expect(box.callsOf("mail_list")).toEqual([expect.objectContaining({ offset: 100, unread: true })]);
    // The page's rows are on screen.
    expect(list.querySelector('[aria-posinset="110"]')).toHaveTextContent(/Sender/);
    expect(draws).toEqual(noDraws);
  });
});
