import { fireEvent, render, screen, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { AttachmentList } from "./AttachmentList";
import { bodyPolicy, buildBodyDocument, catcherSource } from "./bodyDocument";
import { formatSize } from "./formatSize";
import { isOpenableLink, linkifyHtml, linkifyText, plainTextToHtml } from "./linkify";
import { ReaderPane, type ReaderBody } from "./ReaderPane";

const wrapper = ({ children }: { children?: ReactNode }) => <LocaleProvider initial="en-US">{children}</LocaleProvider>;

const links = (text: string) =>
  linkifyText(text)
    .filter((s) => "href" in s)
    .map((s) => [s.text, (s as { href: string }).href]);

describe("linkifyText", () => {
  it.each([
    ["see https://example.com/a.", [["https://example.com/a", "https://example.com/a"]]],
    ["(see https://example.com/a)", [["https://example.com/a", "https://example.com/a"]]],
    ["https://en.wikipedia.org/wiki/Foo_(bar).", [["https://en.wikipedia.org/wiki/Foo_(bar)", "https://en.wikipedia.org/wiki/Foo_(bar)"]]],
    ["[http://a.test/x]", [["http://a.test/x", "http://a.test/x"]]],
    ["{http://a.test/{x}}", [["http://a.test/{x}", "http://a.test/%7Bx%7D"]]],
    ["访问 www.example.com，然后继续", [["www.example.com", "https://www.example.com/"]]],
    ["WWW.Example.COM/path!?", [["WWW.Example.COM/path", "https://www.example.com/path"]]],
    ["链接：https://例子.测试/路径。谢谢", [["https://例子.测试/路径", "https://xn--fsqu00a.xn--0zwm56d/%E8%B7%AF%E5%BE%84"]]],
    ["end https://a.test/x…", [["https://a.test/x", "https://a.test/x"]]],
    ["two http://a.test and https://b.test/, done", [
      ["http://a.test", "http://a.test/"],
      ["https://b.test/", "https://b.test/"],
    ]],
    ["quoted \"https://a.test/q\" here", [["https://a.test/q", "https://a.test/q"]]],
    ["http://", []],
    ["www.!!!", []],
    ["www.", []],
    ["ftp://a.test/file", []],
    ["https://", []],
    ["no links at all", []],
  ])("%j", (text, expected) => {
    expect(links(text)).toEqual(expected);
  });

  it("emits the text before each link and the rest, possibly empty", () => {
    expect(linkifyText("https://a.test/")).toEqual([{ text: "" }, { text: "https://a.test/", href: "https://a.test/" }, { text: "" }]);
    expect(linkifyText("plain")).toEqual([{ text: "plain" }]);
  });

  it("keeps every character of the input in order", () => {
    const text = "a https://x.test/(y)). b www.z.test，c";
    expect(linkifyText(text).map((s) => s.text).join("")).toBe(text);
  });
});

describe("plainTextToHtml and linkifyHtml", () => {
  it("escapes text and links inside a pre", () => {
    expect(plainTextToHtml('a<b> & "c" https://x.test/?a=1&b=2')).toBe(
      '<pre>a&lt;b&gt; &amp; &quot;c&quot; <a href="https://x.test/?a=1&amp;b=2" title="https://x.test/?a=1&amp;b=2" rel="noopener noreferrer">https://x.test/?a=1&amp;b=2</a></pre>',
    );
  });

  it("returns HTML without candidates unchanged", () => {
    const html = "<p>Hello <b>world</b><img src=x></p>";
    expect(linkifyHtml(html)).toBe(html);
  });

  it("wraps text links but not those inside a, script, style, textarea or template", () => {
    const html =
      '<p>go www.a.test now</p><a href="https://b.test">https://b.test</a><script>var u="https://c.test"</script>' +
      "<style>/* https://d.test */</style><textarea>https://e.test</textarea>";
    const out = linkifyHtml(html);
    expect(out).toContain('<p>go <a href="https://www.a.test/" title="https://www.a.test/" rel="noopener noreferrer">www.a.test</a> now</p>');
    expect(out.match(/<a /g)).toHaveLength(2);
    expect(out).toContain('var u="https://c.test"');
  });
});

describe("isOpenableLink", () => {
  it.each([
    ["https://a.test/", true],
    ["http://a.test/", true],
    ["mailto:a@b.test", true],
    ["MAILTO:a@b.test", true],
    ["/relative/path", true],
    ["#anchor", true],
    ["javascript:alert(1)", false],
    [" JavaScript:alert(1)", false],
    ["java\tscript:alert(1)", false],
    ["data:text/html,<b>x</b>", false],
    ["file:///etc/passwd", false],
    ["vbscript:x", false],
    ["http://[::1", false],
  ])("%j → %s", (href, expected) => {
    expect(isOpenableLink(href)).toBe(expected);
  });
});

describe("sizes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1_048_575, "1024.0 KB"],
    [1_572_864, "1.5 MB"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("body document", () => {
  it.each([
    ["html", true, "cid: data: https:"],
    ["html", false, "cid: data:"],
    ["text", true, "cid: data:"],
    ["text", false, "cid: data:"],
  ] as const)("%s with remote %s allows images from %s", (mode, remote, images) => {
    expect(bodyPolicy(mode, remote, "kiv://localhost/link-catcher.js")).toBe(
      `default-src 'none'; script-src 'self' kiv://localhost/link-catcher.js; style-src 'unsafe-inline'; img-src ${images}; base-uri 'none'; form-action 'none'`,
    );
  });

  it.each([
    ["kiv://localhost", "kiv://localhost/link-catcher.js"],
    ["http://127.0.0.1:5173", "http://127.0.0.1:5173/link-catcher.js"],
    ["null", null],
    ["", null],
  ])("the catcher on origin %j is %j", (origin, source) => {
    expect(catcherSource(origin)).toBe(source);
    expect(bodyPolicy("text", false, catcherSource(origin))).toContain(source ? `script-src 'self' ${source};` : "script-src 'self';");
  });

  it("has the catcher as its only script, after the policy", () => {
    const doc = buildBodyDocument("<p>hi</p>", "html", false);
    expect(doc.startsWith('<!doctype html><html><head><meta charset="utf-8"><meta name="viewport"')).toBe(true);
    expect(doc.indexOf("Content-Security-Policy")).toBeLessThan(doc.indexOf("<script"));
    expect(doc.match(/<script/g)).toHaveLength(1);
    expect(doc).toContain('<script src="/link-catcher.js"></script></head><body><p>hi</p></body></html>');
  });
});

describe("AttachmentList", () => {
  it("downloads safe files at once and asks before a dangerous one", () => {
    const onDownload = vi.fn();
    render(
      <AttachmentList
        attachments={[
          { filename: "report.pdf", size: 1536, dangerous: false, mime: "application/pdf" },
          { id: "p2", filename: "setup.exe", size: 1023, dangerous: true, mime: "application/octet-stream" },
        ]}
        onDownload={onDownload}
      />,
      { wrapper },
    );
    fireEvent.click(screen.getByRole("button", { name: /report\.pdf/ }));
    expect(onDownload).toHaveBeenLastCalledWith("report.pdf", undefined);
    fireEvent.click(screen.getByRole("button", { name: /setup\.exe/ }));
    const dialog = screen.getByRole("dialog", { name: "Dangerous attachment" });
    expect(dialog).toHaveTextContent("“setup.exe” may be an executable or script.");
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(onDownload).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: /setup\.exe/ }));
    fireEvent.click(screen.getByRole("button", { name: "Download anyway" }));
    expect(onDownload).toHaveBeenLastCalledWith("setup.exe", "p2");
  });
});

describe("ReaderPane", () => {
  const message = { subject: "", fromName: "Ann", fromAddr: "ann@example.test", to: "me@example.test", date: "", size: 1_572_864 };
  const body: ReaderBody = { text: "hi https://a.test", html: null, truncated: true, remoteImagesBlocked: false, attachments: [] };

  it("shows the header, notices and a frame sandboxed to scripts only", () => {
    render(<ReaderPane message={message} body={body} onDelete={() => {}} />, { wrapper });
    expect(screen.getByRole("heading", { name: "(no subject)" })).toBeInTheDocument();
    expect(screen.getByText("To me@example.test · 1.5 MB")).toBeInTheDocument();
    expect(screen.getByRole("status")).toHaveTextContent("Message truncated");
    const frame = screen.getByTitle("Message body");
    expect(frame).toHaveAttribute("sandbox", "allow-scripts");
    expect(frame.getAttribute("srcdoc")).toContain("img-src cid: data:;");
    expect(screen.queryByRole("button", { name: "Reply" })).toBeNull();
  });

  it("accepts link messages only from its own frame and only openable ones", () => {
    const onOpenLink = vi.fn();
    render(<ReaderPane message={message} body={body} onOpenLink={onOpenLink} />, { wrapper });
    const frame = screen.getByTitle("Message body") as HTMLIFrameElement;
    const own = frame.contentWindow!;
    const post = (data: unknown, source: MessageEventSource | null) =>
      window.dispatchEvent(new MessageEvent("message", { data, source }));
    post({ kivMailLink: "https://a.test/" }, window);
    post({ kivMailLink: "javascript:alert(1)" }, own);
    post({ kivMailLink: 42 }, own);
    post("https://a.test/", own);
    post({ kivMailLink: "mailto:x@y.test" }, own);
    expect(onOpenLink.mock.calls).toEqual([["mailto:x@y.test"]]);
  });

  it("offers Show for blocked remote images", () => {
    const onAllowRemote = vi.fn();
    render(
      <ReaderPane message={message} body={{ ...body, html: "<img src=https://x.test/a.png>", remoteImagesBlocked: true, truncated: false, onAllowRemote }} />,
      { wrapper },
    );
    fireEvent.click(screen.getByRole("button", { name: "Show" }));
    expect(onAllowRemote).toHaveBeenCalled();
  });
});
