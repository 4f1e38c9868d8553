// What of the window draws again when a page of the list's window arrives.
// Only the list changes; the title bar, the sidebar and the status bar stay
// as they were. Drawn again for each of the ~100 pages of a long scroll,
// they made garbage that the page's memory kept until a full collection.
import { act, fireEvent, screen } from "@testing-library/react";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { envelopes } from "../test/mailFixtures";
import { account, scriptedMailbox } from "../test/scriptedMailbox";

const draws = vi.hoisted(() => ({ titleBar: 0, sidebarGroup: 0, statusBar: 0 }));

// The files share their modules (no isolation): the window is loaded again
// here, so that it sees the counting mocks below.
let renderApp: typeof import("../test/renderApp").renderApp;
beforeAll(async () => {
  vi.resetModules();
  ({ renderApp } = await import("../test/renderApp"));
});

vi.mock("./TitleBar", async (importOriginal) => {
  const module = await importOriginal<typeof import("./TitleBar")>();
  return {
    ...module,
    TitleBar: (props: Parameters<typeof module.TitleBar>[0]) => {
      draws.titleBar++;
      return module.TitleBar(props);
    },
  };
});
vi.mock("../sidebar/SidebarAccountGroup", async (importOriginal) => {
  const module = await importOriginal<typeof import("../sidebar/SidebarAccountGroup")>();
  return {
    ...module,
    SidebarAccountGroup: (props: Parameters<typeof module.SidebarAccountGroup>[0]) => {
      draws.sidebarGroup++;
      return module.SidebarAccountGroup(props);
    },
  };
});
vi.mock("./StatusBar", async (importOriginal) => {
  const module = await importOriginal<typeof import("./StatusBar")>();
  return {
    ...module,
    StatusBar: (props: Parameters<typeof module.StatusBar>[0]) => {
      draws.statusBar++;
      return module.StatusBar(props);
    },
  };
});

const settle = () => act(async () => {});

describe("a page of the list's window arrives", () => {
  it("draws the list again and nothing around it", async () => {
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

    box.calls.length = 0;
    Object.assign(draws, { titleBar: 0, sidebarGroup: 0, statusBar: 0 });
    const list = screen.getByRole("listbox");
    await act(async () => {
      list.scrollTop = 90 * 72;
      fireEvent.scroll(list);
    });
    await settle();
    expect(box.callsOf("mail_list")).toEqual([expect.objectContaining({ offset: 100, unread: true })]);
    // The page's rows are on screen.
    expect(list.querySelector('[aria-posinset="110"]')).toHaveTextContent(/Sender/);
    expect(draws).toEqual({ titleBar: 0, sidebarGroup: 0, statusBar: 0 });
  });
});
