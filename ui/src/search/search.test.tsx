import { act, fireEvent, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { installFakeBridge } from "../test/fakeBridge";
import { envelope } from "../test/mailFixtures";
import { SearchBox } from "./SearchBox";
import { parseSearchQuery, searchUnified, type UnifiedResult } from "./searchQuery";
import { SearchResults } from "./SearchResults";
import { IDLE_REBUILD, type RebuildStatus } from "./semanticIndex";
import { SemanticIndexPanel } from "./SemanticIndexPanel";

const wrapper = ({ children }: { children?: ReactNode }) => <LocaleProvider initial="zh-CN">{children}</LocaleProvider>;

describe("parseSearchQuery", () => {
  it.each([
    ["  发票  ", false, { text: "发票", semantic: false }],
    ["发票", true, { text: "发票", semantic: true }],
    ["", true, { text: "", semantic: false }],
    ["语义：上周的会议", false, { text: "上周的会议", semantic: true }],
    ["语义: 报价", false, { text: "报价", semantic: true }],
    ["SEMANTIC:  quarterly plan ", false, { text: "quarterly plan", semantic: true }],
    ["Semantic:x", false, { text: "x", semantic: true }],
    ["语义:", false, { text: "", semantic: false }],
    ["语义:   ", true, { text: "", semantic: false }],
    ["semantic：words", false, { text: "semantic：words", semantic: false }],
    ["semantic：words", true, { text: "semantic：words", semantic: true }],
    ["  semantic: a", false, { text: "a", semantic: true }],
  ])("%j with toggle %s", (query, toggle, expected) => {
    expect(parseSearchQuery(query, toggle)).toEqual(expected);
  });
});

describe("searchUnified", () => {
  it("sends query, semantic and limit 60; a failure gives null", async () => {
    const bridge = installFakeBridge(async () => ({ ok: false, error: { code: "STORAGE", message: "x" } }));
    expect(await searchUnified("a", true)).toBeNull();
    expect(bridge.invoke).toHaveBeenCalledWith("ai_search_unified", { query: "a", semantic: true, limit: 60 });
  });
});

describe("SearchBox", () => {
  function setup(props: Partial<Parameters<typeof SearchBox>[0]> = {}) {
    const onSearch = vi.fn();
    const onSemanticSearch = vi.fn();
    render(<SearchBox onSearch={onSearch} onSemanticSearch={onSemanticSearch} {...props} />, { wrapper });
    const box = screen.getByRole("searchbox");
    const submit = (text: string) => {
      fireEvent.change(box, { target: { value: text } });
      fireEvent.keyDown(box, { key: "Enter" });
    };
    return { onSearch, onSemanticSearch, box, submit };
  }

  it("Enter in an empty box searches the empty text", () => {
    const { onSearch, submit } = setup();
    submit("   ");
    expect(onSearch).toHaveBeenCalledWith("");
  });

  it("a prefix asks for meaning even while the toggle is disabled", () => {
    const { onSemanticSearch, onSearch, submit } = setup({ semanticReady: false });
    expect(screen.getByTestId("search-semantic-toggle")).toBeDisabled();
    expect(screen.getByTestId("search-semantic-toggle")).toHaveAttribute("title", "语义检索未启用：未配置嵌入端点");
    submit("语义：合同");
    expect(onSemanticSearch).toHaveBeenCalledWith("合同");
    submit("合同");
    expect(onSearch).toHaveBeenCalledWith("合同");
  });

  it("with the toggle on any non-empty query is a meaning search", () => {
    const { onSemanticSearch, submit } = setup({ semanticReady: true });
    const toggle = screen.getByTestId("search-semantic-toggle");
    fireEvent.click(toggle);
    expect(toggle).toHaveAttribute("aria-pressed", "true");
    submit("预算");
    expect(onSemanticSearch).toHaveBeenCalledWith("预算");
  });

  it.each([
    ["k", { ctrlKey: true }, false],
    ["f", { metaKey: true }, true],
    ["K", { ctrlKey: true }, false],
  ])("Ctrl/Cmd+%s focuses the box (selects: %s)", (key, mods, selects) => {
    const { box } = setup();
    fireEvent.change(box, { target: { value: "abc" } });
    (document.activeElement as HTMLElement | null)?.blur();
    (box as HTMLInputElement).setSelectionRange(3, 3);
    const event = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...mods });
    window.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    expect(box).toHaveFocus();
    if (selects) expect((box as HTMLInputElement).selectionStart).toBe(0);
  });

  it("a plain k does nothing", () => {
    const { box } = setup();
    const event = new KeyboardEvent("keydown", { key: "k", bubbles: true, cancelable: true });
    window.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(false);
    expect(box).not.toHaveFocus();
  });
});

describe("SearchResults", () => {
  const result = (extra: Partial<UnifiedResult>): UnifiedResult => ({
    query: "会议",
    hits: [
      { envelope: envelope(1), folderName: "收件箱", sources: ["keyword", "semantic"] },
      { envelope: envelope(2), sources: ["attachment"] },
    ],
    requestedSemantic: true,
    semanticUsed: false,
    notice: "index-not-ready",
    ...extra,
  });

  it("shows count, notice and tags in the fixed order", () => {
    render(<SearchResults results={result({})} density="comfortable" onSelect={() => {}} onExit={() => {}} returnFolderName="收件箱" />, {
      wrapper,
    });
    expect(screen.getByTestId("search-results-count")).toHaveTextContent("找到 2 封 · 会议");
    expect(screen.getByTestId("search-semantic-notice")).toHaveTextContent("语义索引尚未建立，已按关键词搜索。");
    expect(screen.getByTestId("search-exit")).toHaveTextContent("返回 收件箱");
    const tags = screen.getAllByTestId(/^hit-src-acc1:inbox:1-/).map((el) => el.textContent);
    expect(tags).toEqual(["语义", "关键词"]);
    expect(screen.getByTestId("hit-folder-acc1:inbox:1")).toHaveTextContent("收件箱");
    expect(screen.queryAllByRole("checkbox")).toHaveLength(0);
    expect(screen.queryByRole("button", { name: "删除" })).toBeNull();
  });

  it.each([
    [{ requestedSemantic: false }, null],
    [{ semanticUsed: true }, null],
    [{ notice: "storage-unavailable" }, "存储暂不可用，结果可能不完整。"],
    [{ notice: "something-new" }, "something-new"],
  ])("notice for %j: %j", (extra, text) => {
    render(<SearchResults results={result(extra)} density="comfortable" onSelect={() => {}} onExit={() => {}} />, { wrapper });
    const notice = screen.queryByTestId("search-semantic-notice");
    if (text === null) expect(notice).toBeNull();
    else expect(notice).toHaveTextContent(text);
    expect(screen.getByTestId("search-exit")).toHaveTextContent("返回列表");
  });

  it("loading and empty states", () => {
    const { rerender } = render(
      <SearchResults results={result({ hits: [] })} loading density="comfortable" onSelect={() => {}} onExit={() => {}} />,
      { wrapper },
    );
    expect(screen.getByTestId("search-loading")).toBeInTheDocument();
    rerender(<SearchResults results={result({ hits: [] })} density="comfortable" onSelect={() => {}} onExit={() => {}} />);
    expect(screen.getByTestId("search-empty")).toHaveTextContent("没有匹配的邮件");
  });
});

describe("SemanticIndexPanel", () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    [null, "未配置嵌入端点", true],
    [{ state: "noEndpoint", indexed: 0, total: 0 }, "未配置嵌入端点", true],
    [{ state: "empty", indexed: 0, total: 9 }, "尚未建立索引", false],
    [{ state: "partial", indexed: 3, total: 9 }, "索引未就绪 3/9", false],
    [{ state: "ready", indexed: 9, total: 9, model: "bge-m3" }, "索引已就绪（9 封）", false],
    [{ state: "staleModel", indexed: 9, total: 9 }, "嵌入模型已更换，需要重建索引", false],
  ])("status %j reads %j", async (status, line, unavailable) => {
    render(<SemanticIndexPanel fetchStatus={async () => status} />, { wrapper });
    await act(async () => {});
    expect(screen.getByTestId("semantic-index-line")).toHaveTextContent(line);
    expect(screen.queryByTestId("semantic-rebuild") === null).toBe(unavailable);
  });

  it("polls once a second only while a rebuild runs and shows the cancelled progress", async () => {
    vi.useFakeTimers();
    const running: RebuildStatus = { ...IDLE_REBUILD, jobId: 1, total: 10, running: true };
    const fetchProgress = vi
      .fn<() => Promise<RebuildStatus | null>>()
      .mockResolvedValueOnce({ ...running, done: 4 })
      .mockResolvedValueOnce({ ...running, done: 6, running: false, cancelled: true });
    render(
      <SemanticIndexPanel
        fetchStatus={async () => ({ state: "empty", indexed: 0, total: 10 })}
        startRebuild={async () => running}
        fetchProgress={fetchProgress}
      />,
      { wrapper },
    );
    await act(async () => {});
    await act(async () => vi.advanceTimersByTime(3000));
    expect(fetchProgress).not.toHaveBeenCalled();
    await act(async () => fireEvent.click(screen.getByTestId("semantic-rebuild")));
    expect(screen.getByTestId("semantic-progress")).toHaveTextContent("重建中 0/10");
    await act(async () => vi.advanceTimersByTime(999));
    expect(fetchProgress).toHaveBeenCalledTimes(0);
    await act(async () => vi.advanceTimersByTime(1));
    expect(screen.getByTestId("semantic-progress")).toHaveTextContent("重建中 4/10");
    await act(async () => vi.advanceTimersByTime(1000));
    expect(screen.getByTestId("semantic-cancelled")).toHaveTextContent("索引未就绪 6/10");
    await act(async () => vi.advanceTimersByTime(5000));
    expect(fetchProgress).toHaveBeenCalledTimes(2);
  });

  it("shows a rebuild error and nothing when disabled", async () => {
    const { rerender } = render(
      <SemanticIndexPanel fetchStatus={async () => ({ state: "ready", indexed: 1, total: 1 })} startRebuild={async () => ({ ...IDLE_REBUILD, lastError: "endpoint down" })} />,
      { wrapper },
    );
    await act(async () => {});
    await act(async () => fireEvent.click(screen.getByTestId("semantic-rebuild")));
    expect(screen.getByTestId("semantic-error")).toHaveTextContent("endpoint down");
    rerender(<SemanticIndexPanel enabled={false} />);
    expect(screen.queryByTestId("semantic-index")).toBeNull();
  });
});
