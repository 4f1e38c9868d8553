import { act, fireEvent, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { installFakeBridge } from "../test/fakeBridge";
import { fail, ok } from "../test/scriptedMailbox";
import { AccountProxySwitch } from "./AccountProxySwitch";
import { NetworkSettingsPanel } from "./NetworkSettingsPanel";

const wrapper = ({ children }: { children?: ReactNode }) => <LocaleProvider initial="en-US">{children}</LocaleProvider>;

function proxyBackend(saved: string, save: (url: string) => unknown = (url) => ok({ proxyUrl: url })) {
  return installFakeBridge(async (name, args) => {
    if (name === "network_settings_get") return ok({ proxyUrl: saved });
    if (name === "network_settings_save") return save((args as { settings: { proxyUrl: string } }).settings.proxyUrl);
    throw new Error(name);
  });
}

const field = () => screen.getByLabelText("HTTP proxy address");
const saveButton = () => screen.getByRole("button", { name: "Save proxy address" });

describe("NetworkSettingsPanel", () => {
  it("the saved text with blanks around it keeps Save disabled", async () => {
    proxyBackend("http://127.0.0.1:8888");
    render(<NetworkSettingsPanel />, { wrapper });
    await act(async () => {});
    expect(field()).toHaveValue("http://127.0.0.1:8888");
    fireEvent.change(field(), { target: { value: "  http://127.0.0.1:8888 " } });
    expect(saveButton()).toBeDisabled();
    fireEvent.change(field(), { target: { value: "http://127.0.0.1:9999" } });
    expect(saveButton()).toBeEnabled();
  });

  it.each<[string, unknown, string, string]>([
    ["stored", ok({ proxyUrl: "http://127.0.0.1:9999" }), "status", "Network settings saved."],
    ["refused", fail("INVALID_ARGUMENT", "credentials"), "alert", "Enter a valid HTTP proxy address in the form http://host:port."],
    ["failed", fail("STORAGE"), "alert", "Could not save network settings. Try again."],
  ])("a %s address shows its status", async (_name, answer, role, text) => {
    const bridge = proxyBackend("", () => answer);
    const onSaved = vi.fn();
    render(<NetworkSettingsPanel onSaved={onSaved} />, { wrapper });
    await act(async () => {});
    fireEvent.change(field(), { target: { value: " http://127.0.0.1:9999 " } });
    await act(async () => fireEvent.keyDown(field(), { key: "Enter" }));
    expect(screen.getByRole(role)).toHaveTextContent(text);
    expect(bridge.invoke).toHaveBeenCalledWith("network_settings_save", { settings: { proxyUrl: "http://127.0.0.1:9999" } });
    expect(onSaved).toHaveBeenCalledTimes(role === "status" ? 1 : 0);
    if (role === "alert") expect(screen.getByText(text).textContent).not.toContain("credentials");
  });

  it("a failed read leaves the field disabled with the load text", async () => {
    installFakeBridge(async () => fail("STORAGE"));
    render(<NetworkSettingsPanel />, { wrapper });
    await act(async () => {});
    expect(field()).toBeDisabled();
    expect(screen.getByRole("alert")).toHaveTextContent("Could not load network settings.");
  });
});

describe("AccountProxySwitch", () => {
  it("turning on opens the fold-out at once, off hides it; the flag changes only through onChange", async () => {
    proxyBackend("");
    const onChange = vi.fn();
    const { rerender } = render(<AccountProxySwitch enabled={false} onChange={onChange} />, { wrapper });
    fireEvent.click(screen.getByRole("switch"));
    expect(onChange).toHaveBeenLastCalledWith(true);
    rerender(<AccountProxySwitch enabled onChange={onChange} />);
    await act(async () => {});
    expect(screen.getByRole("button", { name: "Network Settings" })).toHaveAttribute("aria-expanded", "true");
    expect(screen.getByTestId("network-settings-panel")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("switch"));
    expect(onChange).toHaveBeenLastCalledWith(false);
    rerender(<AccountProxySwitch enabled={false} onChange={onChange} />);
    expect(screen.queryByRole("button", { name: "Network Settings" })).toBeNull();
    expect(screen.queryByTestId("network-settings-panel")).toBeNull();
  });
});
