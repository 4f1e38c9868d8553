import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { wrapper } from "../../test/english";
import { installFakeBridge } from "../../test/fakeBridge";
import { barHeight, ContactProfilePanel, profileView, type ContactProfile } from "./ContactProfilePanel";

function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const profile = (extra: Partial<ContactProfile> = {}): ContactProfile => ({
  stat: { displayName: "Bob", receivedCount: 3, sentCount: 2, threadCount: 2, attachmentCount: 1 },
  daysSince: 3,
  dormant: false,
  weekly: [
    { weekStart: 1704067200, count: 10 },
    { weekStart: 1704672000, count: 0 },
  ],
  commitments: [
    { id: "c1", who: "me", what: "send slides", dueHint: "Friday", status: "pending" },
    { id: "c2", who: "them", what: "review", dueHint: "", status: "pending" },
    { id: "c3", who: "them", what: "gone", dueHint: "", status: "done" },
  ],
  threads: [
    { key: "plan", subject: "Plan", count: 4, lastMessageId: "m1" },
    { key: "budget", subject: "", count: 1, lastMessageId: "m2" },
  ],
  ...extra,
});

describe("profileView", () => {
  it.each([
    ["no profile: the name from the address, new, not dormant", null, { name: "bob", daysSince: -1, dormant: false }],
    ["no dormant flag, 45 days", { daysSince: 45 }, { dormant: true }],
    ["no dormant flag, 44 days", { daysSince: 44 }, { dormant: false }],
    ["dormant flag with no exchange", { dormant: true, daysSince: -1 }, { dormant: true, daysSince: -1 }],
  ])("%s", (_, given, want) => {
    expect(profileView("bob@x.test", given as ContactProfile | null)).toMatchObject(want);
  });

  it("lists only pending commitments", () => {
    expect(profileView("b@x", profile()).commitments.map((c) => c.id)).toEqual(["c1", "c2"]);
  });
});

describe("barHeight", () => {
  it.each([
    [0, 10, 8],
    [10, 10, 100],
    [5, 10, 50],
    [0, 0, 8],
    [1, 0, 100],
  ])("%i of %i is %i%%", (count, largest, height) => {
    expect(barHeight(count, largest)).toBe(height);
  });
});

describe("ContactProfilePanel", () => {
  it("shows the profile as text, its bars, and acts on a commitment then reloads", async () => {
    const calls: [string, unknown][] = [];
    let current = profile({ stat: { displayName: "<img src=http://127.0.0.1:9/x>", receivedCount: 3, sentCount: 2 } });
    installFakeBridge(async (name, args) => {
      calls.push([name, args]);
      if (name === "ai_contact_profile") return { ok: true, data: current };
      if (name === "ai_commitment_action") {
        current = { ...current, commitments: current.commitments!.filter((c) => c.id !== "c2") };
        return { ok: true, data: {} };
      }
      return { ok: true, data: null };
    });
    render(<ContactProfilePanel addr="bob@x.test" accountId="a" onClose={() => {}} />, { wrapper });
    // The header shows the address's name until the profile has loaded.
    await waitFor(() =>
      expect(screen.getByTestId("profile-name")).toHaveTextContent("<img src=http://127.0.0.1:9/x>"),
    );
    expect(document.querySelector("img")).toBeNull();
    expect(screen.getByTestId("profile-stats")).toHaveTextContent("3 received · 2 sent · 0 threads · 0 with attachments");
    expect(screen.getByTestId("profile-week-1704672000").style.height).toBe("8%");
    expect(screen.getByTestId("profile-week-1704067200").style.height).toBe("100%");
    expect(screen.getByTestId("commit-who-c1")).toHaveTextContent("I committed");
    expect(screen.getByTestId("commit-who-c2")).toHaveTextContent("They committed");
    expect(screen.queryByTestId("commit-c3")).toBeNull();
    expect(screen.getByTestId("commit-due-c1")).toHaveTextContent("Friday");
    expect(screen.queryByTestId("commit-due-c2")).toBeNull();
    expect(screen.getByTestId("thread-budget")).toHaveTextContent("No correspondence yet");

    fireEvent.click(screen.getByTestId("commit-dismiss-c2"));
    await act(async () => {});
    expect(calls).toContainEqual(["ai_commitment_action", { id: "c2", action: "dismiss" }]);
    expect(screen.queryByTestId("commit-c2")).toBeNull();
    expect(calls.filter(([n]) => n === "ai_contact_profile")).toHaveLength(2);
  });

  it("a failed action is silent; a failed extraction shows its message and keeps the profile", async () => {
    installFakeBridge(async (name) => {
      if (name === "ai_contact_profile") return { ok: true, data: profile() };
      return { ok: false, error: { code: "AI_SCOPE_DENIED", message: "Commitment source mismatch" } };
    });
    render(<ContactProfilePanel addr="bob@x.test" accountId="a" onClose={() => {}} />, { wrapper });
    fireEvent.click(await screen.findByTestId("commit-done-c1"));
    await act(async () => {});
    expect(screen.queryByTestId("profile-error")).toBeNull();
    expect(screen.getByTestId("commit-c1")).toBeInTheDocument();
    fireEvent.click(screen.getByTestId("thread-extract-plan"));
    expect(await screen.findByTestId("profile-error")).toHaveTextContent("Commitment source mismatch");
    expect(screen.getByTestId("profile-name")).toHaveTextContent("Bob");
  });

  it("extracts once per thread while it runs; another thread stays usable", async () => {
    const extractions: unknown[] = [];
    const slow = deferred<{ ok: true; data: unknown[] }>();
    installFakeBridge(async (name, args) => {
      if (name === "ai_contact_profile") return { ok: true, data: profile() };
      if (name === "ai_extract_commitments") {
        extractions.push(args);
        return (args as { threadKey: string }).threadKey === "plan" ? slow.promise : { ok: true, data: [] };
      }
      return { ok: true, data: null };
    });
    render(<ContactProfilePanel addr="bob@x.test" accountId="acc" onClose={() => {}} />, { wrapper });
    const plan = await screen.findByTestId("thread-extract-plan");
    fireEvent.click(plan);
    fireEvent.click(plan);
    expect(plan).toBeDisabled();
    expect(plan).toHaveTextContent("Extracting…");
    expect(screen.getByTestId("thread-extract-budget")).not.toBeDisabled();
    fireEvent.click(screen.getByTestId("thread-extract-budget"));
    expect(extractions).toEqual([
      { addr: "bob@x.test", threadKey: "plan", accountId: "acc" },
      { addr: "bob@x.test", threadKey: "budget", accountId: "acc" },
    ]);
    await act(async () => slow.resolve({ ok: true, data: [] }));
    expect(screen.getByTestId("thread-extract-plan")).not.toBeDisabled();
  });

  it("draws nothing disabled or without an address; dormant badges; closing calls onClose", async () => {
    let answer = profile({ dormant: true, daysSince: -1 });
    installFakeBridge(async (name) => (name === "ai_contact_profile" ? { ok: true, data: answer } : { ok: true, data: null }));
    const { rerender } = render(<ContactProfilePanel enabled={false} addr="bob@x.test" accountId="a" onClose={() => {}} />, { wrapper });
    expect(screen.queryByTestId("contact-profile")).toBeNull();
    rerender(<ContactProfilePanel addr="" accountId="a" onClose={() => {}} />);
    expect(screen.queryByTestId("contact-profile")).toBeNull();
    let closed = 0;
    rerender(<ContactProfilePanel addr="bob@x.test" accountId="a" onClose={() => closed++} />);
    expect(await screen.findByTestId("profile-dormant")).toHaveTextContent("New contact");
    expect(screen.getByTestId("contact-profile").dataset.dormant).toBe("true");
    answer = profile({ dormant: true, daysSince: 60 });
    rerender(<ContactProfilePanel addr="carl@x.test" accountId="a" onClose={() => closed++} />);
    expect(await screen.findByText("No contact for 60 days")).toBeInTheDocument();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(closed).toBe(1);
    expect(screen.queryByTestId("contact-profile")).toBeNull();
  });

  it("a failed load shows the back end's message", async () => {
    installFakeBridge(async () => ({ ok: false, error: { code: "STORAGE", message: "操作失败：请稍后重试。" } }));
    render(<ContactProfilePanel addr="bob@x.test" accountId="a" onClose={() => {}} />, { wrapper });
    expect(await screen.findByTestId("profile-error")).toHaveTextContent("操作失败：请稍后重试。");
  });
});
