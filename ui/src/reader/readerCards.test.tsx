import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BRIDGE_GLOBAL } from "../bridge";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { installFakeBridge } from "../test/fakeBridge";
import { PhishingBanner } from "./PhishingBanner";
import { fetchPhishScore, type PhishScore } from "./phishScore";
import { ReaderPane } from "./ReaderPane";
import { parseMailto, unsubscribeHost } from "./unsubscribe";
import { UnsubscribeAction } from "./UnsubscribeAction";

const wrapper = ({ children }: { children?: ReactNode }) => <LocaleProvider initial="en-US">{children}</LocaleProvider>;

afterEach(() => {
  delete (window as unknown as Record<string, unknown>)[BRIDGE_GLOBAL];
});

describe("parseMailto", () => {
  it.each([
    ["mailto:leave@list.test?subject=Remove%20me&body=bye", { to: "leave@list.test", subject: "Remove me", body: "bye" }],
    ["MAILTO:leave@list.test", { to: "leave@list.test", subject: "Unsubscribe", body: "" }],
    ["leave@list.test", { to: "leave@list.test", subject: "Unsubscribe", body: "" }],
    ["mailto:a@l.test?subject=one?subject=two", { to: "a@l.test", subject: "one", body: "" }],
    ["mailto:a@l.test?body=x", { to: "a@l.test", subject: "Unsubscribe", body: "x" }],
    ["mailto:a@l.test?", { to: "a@l.test", subject: "Unsubscribe", body: "" }],
  ])("%s", (url, draft) => {
    expect(parseMailto(url)).toEqual(draft);
  });
});

describe("unsubscribeHost", () => {
  it.each([
    ["https://news.example.test/u/1?x=2", "news.example.test"],
    ["http://127.0.0.1:8080/leave", "127.0.0.1:8080"],
    ["https://list.test", "list.test"],
    ["HTTPS://Upper.test/x", "Upper.test"],
  ])("%s", (url, host) => {
    expect(unsubscribeHost(url)).toBe(host);
  });
});

const score = (level: PhishScore["level"], extra: Partial<PhishScore> = {}): PhishScore => ({
  score: 72,
  level,
  hits: [
    { id: "display-spoof", weight: 35, reason: "name and domain differ" },
    { id: "replyto-mismatch", weight: 35, reason: "replies go elsewhere" },
    { id: "greeting-generic", weight: 20, reason: "generic greeting" },
  ],
  shouldReview: true,
  ...extra,
});

describe("PhishingBanner", () => {
  it("shows nothing without a score or at level none, even with hits", () => {
    const { container, rerender } = render(<PhishingBanner suspicion={null} />, { wrapper });
    expect(container).toBeEmptyDOMElement();
    rerender(<PhishingBanner suspicion={score("none")} />);
    expect(container).toBeEmptyDOMElement();
  });

  it("alerts with the reasons in order and the advice", () => {
    render(<PhishingBanner suspicion={score("alert")} />, { wrapper });
    expect(screen.getByRole("alert")).toHaveAttribute("data-testid", "phish-alert");
    expect(screen.getByTestId("phish-alert-title")).toHaveTextContent("This message looks highly suspicious (score 72/100)");
    const items = screen.getAllByTestId(/^phish-reason-/).map((li) => li.getAttribute("data-testid"));
    expect(items).toEqual(["phish-reason-display-spoof", "phish-reason-replyto-mismatch", "phish-reason-greeting-generic"]);
    expect(screen.getByTestId("phish-actions").children).toHaveLength(3);
  });

  it("a missing score reads 0", () => {
    render(<PhishingBanner suspicion={score("alert", { score: undefined })} />, { wrapper });
    expect(screen.getByTestId("phish-alert-title")).toHaveTextContent("(score 0/100)");
  });

  it("a warning shows only its title until it is opened", () => {
    render(<PhishingBanner suspicion={score("warn")} />, { wrapper });
    const toggle = screen.getByTestId("phish-warn-toggle");
    expect(toggle).toHaveAttribute("aria-expanded", "false");
    expect(screen.queryByTestId("phish-warn-list")).toBeNull();
    fireEvent.click(toggle);
    expect(toggle).toHaveAttribute("aria-expanded", "true");
    expect(screen.getByTestId("phish-warn-list").children).toHaveLength(3);
    fireEvent.click(toggle);
    expect(screen.queryByTestId("phish-warn-list")).toBeNull();
  });
});

describe("fetchPhishScore", () => {
  it("answers the data, and null for a failed reply", async () => {
    const bridge = installFakeBridge(async () => ({ ok: true, data: score("warn") }));
    expect(await fetchPhishScore("m1")).toEqual(score("warn"));
    expect(bridge.invoke).toHaveBeenCalledWith("ai_phish_score", { messageId: "m1" });
    installFakeBridge(async () => ({ ok: false, error: { code: "NOT_FOUND", message: "邮件不存在" } }));
    expect(await fetchPhishScore("m1")).toBeNull();
    installFakeBridge(async () => {
      throw new Error("gone");
    });
    expect(await fetchPhishScore("m1")).toBeNull();
  });
});

function unsubscribeBridge(data: Record<string, unknown>) {
  return installFakeBridge(async (name: string, args?: Record<string, unknown>) => {
    if (name !== "ai_unsubscribe_info") return { ok: true, data: null };
    return { ok: true, data: data[String(args?.messageId)] ?? null };
  });
}

describe("UnsubscribeAction", () => {
  it("mail and web buttons; the web one asks first and opens the exact address", async () => {
    const url = "https://news.example.test/u/abc?list=7";
    unsubscribeBridge({ m1: { mailto: "leave@news.test?subject=Bye%20now", http: url, oneClick: true } });
    const onCompose = vi.fn();
    const open = vi.fn();
    render(<UnsubscribeAction messageId="m1" onCompose={onCompose} open={open} />, { wrapper });
    fireEvent.click(await screen.findByTestId("unsubscribe-mailto"));
    expect(onCompose).toHaveBeenCalledWith({ to: "leave@news.test", subject: "Bye now", body: "" });
    const web = screen.getByTestId("unsubscribe-http");
    expect(web).toHaveAttribute("title", "One-Click unsubscribe (RFC 8058)");
    expect(web).toHaveTextContent("Unsubscribe");

    fireEvent.click(web);
    expect(screen.getByTestId("unsubscribe-confirm")).toHaveTextContent("Opens news.example.test in your browser to finish unsubscribing.");
    fireEvent.click(screen.getByTestId("unsubscribe-confirm-cancel"));
    expect(open).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId("unsubscribe-http"));
    fireEvent.click(screen.getByTestId("unsubscribe-confirm-ok"));
    expect(open).toHaveBeenCalledWith(url);
    expect(screen.queryByTestId("unsubscribe-confirm")).toBeNull();
  });

  it("no tooltip without one-click; nothing without data; an answer for an earlier message is dropped", async () => {
    let release: (v: unknown) => void = () => {};
    installFakeBridge(async (_name: string, args?: Record<string, unknown>) => {
      if (args?.messageId === "slow") return new Promise((r) => (release = r));
      if (args?.messageId === "none") return { ok: true, data: null };
      return { ok: true, data: { mailto: "", http: "http://l.test/x", oneClick: false } };
    });
    const { rerender, container } = render(<UnsubscribeAction messageId="slow" />, { wrapper });
    rerender(<UnsubscribeAction messageId="none" />);
    await act(async () => release({ ok: true, data: { mailto: "a@l.test", http: "", oneClick: false } }));
    expect(container).toBeEmptyDOMElement();
    rerender(<UnsubscribeAction messageId="web" />);
    const web = await screen.findByTestId("unsubscribe-http");
    expect(web).not.toHaveAttribute("title");
    expect(screen.queryByTestId("unsubscribe-mailto")).toBeNull();
  });
});

describe("ReaderPane cards", () => {
  it("fetch the score and the unsubscribe data of the shown message", async () => {
    const bridge = installFakeBridge(async (name: string) => {
      if (name === "ai_phish_score") return { ok: true, data: score("alert") };
      if (name === "ai_unsubscribe_info") return { ok: true, data: { mailto: "", http: "https://l.test/u", oneClick: false } };
      return { ok: true, data: null };
    });
    render(
      <ReaderPane
        messageId="a:a:INBOX:7"
        message={{ subject: "s", fromName: "n", fromAddr: "a@x.test", to: "", date: "" }}
        body={{ text: "hi", html: null, truncated: false, remoteImagesBlocked: false, attachments: [] }}
      />,
      { wrapper },
    );
    expect(await screen.findByTestId("phish-alert")).toBeInTheDocument();
    expect(await screen.findByTestId("unsubscribe-http")).toBeInTheDocument();
    await waitFor(() => expect(bridge.invoke).toHaveBeenCalledWith("ai_phish_score", { messageId: "a:a:INBOX:7" }));
    expect(bridge.invoke).toHaveBeenCalledWith("ai_unsubscribe_info", { messageId: "a:a:INBOX:7" });
  });
});
