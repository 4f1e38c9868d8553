import { act, render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { BRIDGE_GLOBAL } from "./bridge";
import { Subscriptions, useBridgeEvent } from "./events";
import { installFakeBridge } from "./test/fakeBridge";

function Listener({ onEvent }: { onEvent: (payload: unknown) => void }) {
  useBridgeEvent<unknown>("mail://new", (event) => onEvent(event.payload));
  return null;
}

describe("event subscriptions", () => {
  it("delivers payloads while mounted and unlistens on unmount", async () => {
    const bridge = installFakeBridge();
    const seen = vi.fn();
    const view = render(<Listener onEvent={seen} />);
    await act(async () => {});
    bridge.emit("mail://new", "a1:INBOX:7");
    expect(seen).toHaveBeenCalledWith("a1:INBOX:7");
    view.unmount();
    expect(bridge.listeners.get("mail://new")?.size).toBe(0);
  });

  it("unlistens a subscription that resolves after unmount, and ignores its events", async () => {
    const bridge = installFakeBridge();
    let resolve!: (unlisten: () => void) => void;
    const unlisten = vi.fn();
    let handler!: (event: { event: string; payload: unknown }) => void;
    bridge.listen = vi.fn((_name, h) => {
      handler = h as typeof handler;
      return new Promise<() => void>((r) => (resolve = r));
    });
    const seen = vi.fn();
    const view = render(<Listener onEvent={seen} />);
    view.unmount();
    handler({ event: "mail://new", payload: "late" });
    await act(async () => resolve(unlisten));
    expect(unlisten).toHaveBeenCalledTimes(1);
    expect(seen).not.toHaveBeenCalled();
  });

  it("does not subscribe outside the shell and survives a failing subscription", async () => {
    delete window[BRIDGE_GLOBAL];
    render(<Listener onEvent={() => {}} />);
    const bridge = installFakeBridge();
    bridge.listen = vi.fn(() => Promise.reject(new Error("no such event")));
    const view = render(<Listener onEvent={() => {}} />);
    await act(async () => {});
    expect(() => view.unmount()).not.toThrow();
  });

  it("Subscriptions ends everything once", async () => {
    const subs = new Subscriptions();
    const a = vi.fn();
    const b = vi.fn();
    subs.add(Promise.resolve(a));
    subs.add(Promise.resolve(null));
    await Promise.resolve();
    subs.dispose();
    subs.add(Promise.resolve(b));
    await Promise.resolve();
    await Promise.resolve();
    subs.dispose();
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenCalledTimes(1);
  });
});
