import { act, fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { features } from "./features";
import { installFakeBridge } from "./test/fakeBridge";
import { renderApp } from "./test/renderApp";
import { installDragRegions } from "./windowOps";

describe("window controls", () => {
  it("are absent outside the shell while the rest renders", () => {
    renderApp();
    expect(screen.getByTestId("app-shell")).toBeInTheDocument();
    expect(screen.queryByTestId("window-controls")).toBeNull();
  });

  it("follow the maximised state after every resize", async () => {
    const bridge = installFakeBridge();
    let maximized = false;
    let resized!: () => void;
    bridge.window.isMaximized = vi.fn(async () => maximized);
    bridge.window.onResized = vi.fn(async (handler: () => void) => {
      resized = handler;
      return () => {};
    });
    renderApp();
    await act(async () => {});
    expect(screen.getByRole("button", { name: "Maximize" })).toBeInTheDocument();
    maximized = true;
    await act(async () => resized());
    fireEvent.click(screen.getByRole("button", { name: "Restore" }));
    fireEvent.click(screen.getByRole("button", { name: "Minimize" }));
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(bridge.window.toggleMaximize).toHaveBeenCalledTimes(1);
    expect(bridge.window.minimize).toHaveBeenCalledTimes(1);
    expect(bridge.window.close).toHaveBeenCalledTimes(1);
  });
});

describe("title bar", () => {
  it("carries compose, help, the assistant, more and the account menu in that order, the account menu signed out", async () => {
    installFakeBridge(async (name: string) =>
      name === "ai_login_status" ? { ok: true, data: "loggedOut" } : { ok: true, data: [] },
    );
    renderApp();
    await act(async () => {});
    const tools = [...screen.getByTestId("app-shell").querySelector("header")!.querySelectorAll("button")]
      .map((b) => b.getAttribute("aria-label"))
      .filter((name) => name && !["Minimize", "Maximize", "Close"].includes(name));
    expect(tools).toEqual(["New Message", "Keyboard Shortcuts", "AI Assistant", "More options", "KIV account"]);
  });
});

describe("drag regions", () => {
  it("a press on the region itself drags, a double press toggles, a press on a child does neither", () => {
    const bridge = installFakeBridge();
    const stop = installDragRegions();
    renderApp();
    const titlebar = screen.getByTestId("app-shell").querySelector("header")!;
    fireEvent.mouseDown(titlebar, { button: 0, detail: 1 });
    expect(bridge.window.startDragging).toHaveBeenCalledTimes(1);
    fireEvent.mouseDown(titlebar, { button: 0, detail: 2 });
    expect(bridge.window.toggleMaximize).toHaveBeenCalledTimes(1);
    fireEvent.mouseDown(titlebar, { button: 2, detail: 1 });
    fireEvent.mouseDown(screen.getByRole("button", { name: "More options" }), { button: 0, detail: 1 });
    expect(bridge.window.startDragging).toHaveBeenCalledTimes(1);
    stop();
  });
});

describe("more menu", () => {
  it("diagnostics outside the shell shows the failure toast", async () => {
    renderApp();
    fireEvent.click(screen.getByRole("button", { name: "More options" }));
    await act(async () => fireEvent.click(screen.getByRole("menuitem", { name: "Diagnostics" })));
    expect(screen.getByText("Connection failed: Operation failed: please retry later.")).toBeInTheDocument();
  });

  it("diagnostics inside the shell shows the reply", async () => {
    installFakeBridge(async () => ({ ok: true, data: "pong" }));
    renderApp();
    fireEvent.click(screen.getByRole("button", { name: "More options" }));
    await act(async () => fireEvent.click(screen.getByRole("menuitem", { name: "Diagnostics" })));
    expect(screen.getByText("Connection OK: pong")).toBeInTheDocument();
  });

  it("opens the AI settings dialog, its panel followed by the semantic index, when the feature is on", async () => {
    const flags = features as { aiSettings: boolean };
    const saved = flags.aiSettings;
    flags.aiSettings = true;
    try {
      installFakeBridge(async (name) => (name === "ai_login_status" ? { ok: true, data: "loggedOut" } : { ok: true, data: null }));
      renderApp();
      fireEvent.click(screen.getByRole("button", { name: "More options" }));
      fireEvent.click(screen.getByRole("menuitem", { name: "AI Settings" }));
      const dialog = screen.getByRole("dialog", { name: "AI Settings" });
      const panel = await within(dialog).findByTestId("ai-settings-panel");
      const index = within(dialog).getByTestId("semantic-index");
      expect(panel.compareDocumentPosition(index) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
      fireEvent.click(within(dialog).getAllByRole("button", { name: "Close" })[0]);
      expect(screen.queryByRole("dialog", { name: "AI Settings" })).toBeNull();
    } finally {
      flags.aiSettings = saved;
    }
  });

  it("switches theme and language", async () => {
    renderApp();
    fireEvent.click(screen.getByRole("button", { name: "More options" }));
    fireEvent.click(screen.getByRole("menuitemcheckbox", { name: "Dark" }));
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect(localStorage.getItem("kiv-mail-theme")).toBe("dark");
    fireEvent.click(screen.getByRole("button", { name: "More options" }));
    fireEvent.click(screen.getByRole("menuitemcheckbox", { name: "简体中文" }));
    expect(screen.getByRole("button", { name: "更多选项" })).toBeInTheDocument();
    expect(document.documentElement.dataset.locale).toBe("zh-CN");
  });
});
