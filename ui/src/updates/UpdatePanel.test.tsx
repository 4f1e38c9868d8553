import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { enT, wrapper } from "../test/english";
import { UpdateNotice } from "./UpdateNotice";
import { UpdatePanel } from "./UpdatePanel";
import { createUpdateController, type UpdateInvoke } from "./updateController";
import { defaultUpdateState, type UpdateState } from "./types";

function controllerWith(state: Partial<UpdateState>, invoke: UpdateInvoke = vi.fn<UpdateInvoke>(() => new Promise(() => {}))) {
  const c = createUpdateController(invoke);
  c.store.merge({ ...defaultUpdateState, currentVersion: "0.3.0", installMode: "installer", ...state });
  return c;
}

describe("UpdatePanel", () => {
  it("shows the download's progress with percent, bar and byte counts", () => {
    const c = controllerWith({ stage: "downloading", latestVersion: "0.4.0", receivedBytes: 1_500_000, totalBytes: 3_000_000 });
    render(<UpdatePanel controller={c} />, { wrapper });
    const bar = screen.getByRole("progressbar", { name: enT("updates.progress") });
    expect(bar).toHaveAttribute("aria-valuenow", "50");
    expect(bar).toHaveAttribute("aria-valuetext", "50%, 1.5 MB / 3 MB");
    expect(screen.getByText("50%")).toBeInTheDocument();
    expect(screen.getByText("1.5 MB / 3 MB")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: enT("updates.cancel") })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: enT("updates.check") })).toBeNull();
  });

  it("an unknown size sweeps without a percent", () => {
    const c = controllerWith({ stage: "downloading", latestVersion: "0.4.0", totalBytes: 0 });
    render(<UpdatePanel controller={c} />, { wrapper });
    const bar = screen.getByRole("progressbar");
    expect(bar).not.toHaveAttribute("aria-valuenow");
    expect(bar).toHaveAttribute("aria-valuetext", enT("updates.unknownSize"));
    expect(screen.queryByText(/%$/)).toBeNull();
  });

  it("offers resume after a cancelled download and plain download after integrity_failed", () => {
    const c = controllerWith({ stage: "cancelled", errorCode: "cancelled", latestVersion: "0.4.0", receivedBytes: 10, totalBytes: 100 });
    const { unmount } = render(<UpdatePanel controller={c} />, { wrapper });
    expect(screen.getByRole("button", { name: enT("updates.resume") })).toBeInTheDocument();
    expect(screen.getByText(enT("updates.savedProgress"))).toBeInTheDocument();
    unmount();
    const d = controllerWith({ stage: "failed", errorCode: "integrity_failed", latestVersion: "0.4.0", receivedBytes: 10, totalBytes: 100 });
    render(<UpdatePanel controller={d} />, { wrapper });
    expect(screen.getByRole("alert")).toHaveTextContent(enT("updates.integrity_failed"));
    expect(screen.getByRole("button", { name: enT("updates.download") })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: enT("updates.resume") })).toBeNull();
  });

  it("release notes are plain text in About, and ready offers the installer", async () => {
    const invoke = vi.fn<UpdateInvoke>(() => new Promise(() => {}));
    const c = controllerWith({ stage: "ready", latestVersion: "0.4.0", releaseNotes: ["<img src=x onerror=alert(1)>"] }, invoke);
    render(<UpdatePanel controller={c} />, { wrapper });
    expect(screen.getByText("<img src=x onerror=alert(1)>")).toBeInTheDocument();
    expect(document.querySelector("img")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: enT("updates.startInstaller") }));
    expect(invoke).toHaveBeenCalledWith("update_install");
  });
});

describe("UpdateNotice", () => {
  it("says in the notice that no installer was found, and offers the download again", async () => {
    const invoke = vi.fn<UpdateInvoke>(() => new Promise(() => {}));
    const c = controllerWith({ stage: "failed", errorCode: "installer_unavailable", latestVersion: "0.4.0" }, invoke);
    render(<UpdateNotice suppressed={false} controller={c} />, { wrapper });
    expect(screen.getByRole("alert")).toHaveTextContent(enT("updates.installer_unavailable"));
    await userEvent.click(screen.getByRole("button", { name: enT("updates.download") }));
    expect(invoke).toHaveBeenCalledWith("update_download");
  });

  it("floats when a newer version is known, minimises to a chip, and hides when dismissed or suppressed", async () => {
    const c = controllerWith({ stage: "available", latestVersion: "0.4.0" });
    const { rerender } = render(<UpdateNotice suppressed={false} controller={c} />, { wrapper });
    expect(screen.getByText(enT("updates.available", { version: "0.4.0" }))).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: enT("updates.minimize") }));
    const chip = screen.getByRole("button", { name: enT("updates.expand") });
    expect(chip).toHaveFocus();
    await userEvent.click(chip);
    expect(screen.getByRole("button", { name: enT("updates.minimize") })).toHaveFocus();
    rerender(<UpdateNotice suppressed controller={c} />);
    expect(screen.queryByRole("region")).toBeNull();
    rerender(<UpdateNotice suppressed={false} controller={c} />);
    await userEvent.click(screen.getByRole("button", { name: enT("updates.later") }));
    expect(screen.queryByText(enT("updates.available", { version: "0.4.0" }))).toBeNull();
    act(() => c.store.merge({ latestVersion: "0.5.0" }));
    expect(screen.getByText(enT("updates.available", { version: "0.5.0" }))).toBeInTheDocument();
  });
});
