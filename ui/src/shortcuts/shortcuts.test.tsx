import { fireEvent, render, renderHook, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { translate } from "../i18n/translate";
import { ShortcutHelp, shortcutTable, shownKeys } from "./ShortcutHelp";
import { useListShortcuts, type ListShortcutOptions } from "./useListShortcuts";

function setup(extra: Partial<ListShortcutOptions> = {}) {
  const options: ListShortcutOptions = {
    enabled: true,
    ids: ["a", "b", "c"],
    selectedId: "b",
    select: vi.fn(),
    star: vi.fn(),
    remove: vi.fn(),
    reply: vi.fn(),
    replyAll: vi.fn(),
    forward: vi.fn(),
    help: vi.fn(),
    compose: vi.fn(),
    ...extra,
  };
  const hook = renderHook((props: ListShortcutOptions) => useListShortcuts(props), { initialProps: options });
  const press = (key: string, init: KeyboardEventInit = {}, target: EventTarget = document.body) => {
    const event = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(event);
    return event.defaultPrevented;
  };
  return { options, press, hook };
}

describe("list shortcuts", () => {
  it.each([
    ["j", "b", "c"],
    ["ArrowDown", "b", "c"],
    ["k", "b", "a"],
    ["ArrowUp", "b", "a"],
    ["j", "c", "c"],
    ["k", "a", "a"],
    ["j", null, "a"],
    ["k", null, "a"],
    ["j", "gone", "a"],
  ])("%s from %s selects %s", (key, from, to) => {
    const { options, press } = setup({ selectedId: from });
    expect(press(key)).toBe(true);
    expect(options.select).toHaveBeenCalledWith(to);
  });

  it.each([
    ["s", "star"],
    ["e", "star"],
    ["x", "remove"],
    ["r", "reply"],
    ["a", "replyAll"],
    ["f", "forward"],
    ["?", "help"],
    ["n", "compose"],
  ] as const)("%s runs %s", (key, action) => {
    const { options, press } = setup();
    expect(press(key, key === "?" ? { shiftKey: true } : {})).toBe(true);
    expect(options[action]).toHaveBeenCalledTimes(1);
  });

  it("Enter only prevents the default", () => {
    const { options, press } = setup();
    expect(press("Enter")).toBe(true);
    expect(options.select).not.toHaveBeenCalled();
  });

  it("with nothing selected r does nothing and ? still opens the help", () => {
    const { options, press } = setup({ selectedId: null });
    expect(press("r")).toBe(false);
    expect(options.reply).not.toHaveBeenCalled();
    press("?", { shiftKey: true });
    expect(options.help).toHaveBeenCalled();
  });

  it.each([
    ["Ctrl+J", "j", { ctrlKey: true }],
    ["Meta+X", "x", { metaKey: true }],
    ["Alt+S", "s", { altKey: true }],
    ["Shift+J (upper case)", "J", { shiftKey: true }],
    ["Shift+X (upper case)", "X", { shiftKey: true }],
  ])("%s does nothing", (_name, key, init) => {
    const { options, press } = setup();
    expect(press(key, init)).toBe(false);
    expect(options.select).not.toHaveBeenCalled();
    expect(options.remove).not.toHaveBeenCalled();
  });

  it("typing x in the search box deletes nothing", () => {
    const { options, press } = setup();
    const input = document.createElement("input");
    document.body.appendChild(input);
    press("x", {}, input);
    expect(options.remove).not.toHaveBeenCalled();
    input.remove();
  });

  it("with a dialog open j, x and ? do nothing", () => {
    const { options, press } = setup();
    const dialog = document.createElement("div");
    dialog.setAttribute("role", "dialog");
    document.body.appendChild(dialog);
    press("j");
    press("x");
    press("?", { shiftKey: true });
    expect(options.select).not.toHaveBeenCalled();
    expect(options.remove).not.toHaveBeenCalled();
    expect(options.help).not.toHaveBeenCalled();
    dialog.remove();
  });

  it("disabled means no listener", () => {
    const { options, press, hook } = setup();
    hook.rerender({ ...options, enabled: false });
    press("j");
    expect(options.select).not.toHaveBeenCalled();
  });
});

describe("ShortcutHelp", () => {
  it("the table has every row in order with its texts", () => {
    expect(shortcutTable.map((r) => [r.keys, translate("zh-CN", r.descKey), r.mod])).toEqual([
      ["j / ↓", "上下移动", false],
      ["k / ↑", "上下移动", false],
      ["Enter", "打开邮件", false],
      ["s / e", "星标", false],
      ["r", "回复", false],
      ["a", "回复全部", false],
      ["f", "转发", false],
      ["x", "已移入垃圾箱", false],
      ["⌘K", "搜索", true],
      ["⌘F", "语义", true],
      ["⌘I", "打开联系人画像", true],
      ["?", "快捷键帮助", false],
      ["Esc", "关闭面板", false],
    ]);
  });

  it("shows the rows in the current locale, the contact profile's among them", () => {
    render(
      <LocaleProvider initial="en-US">
        <ShortcutHelp open onClose={() => {}} />
      </LocaleProvider>,
    );
    expect(screen.getByRole("dialog", { name: "Shortcuts" })).toBeInTheDocument();
    const rows = screen.getAllByRole("row").map((r) => r.textContent);
    expect(rows[0]).toBe("j / ↓Move up / down");
    expect(rows).toHaveLength(13);
    // Ctrl is the key that works here; the Command sign only on a Mac.
    expect(rows).toContain("Ctrl+IOpen contact profile");
    expect(rows).toContain("Ctrl+KSearch");
    expect(rows.join("")).not.toContain("⌘");
    fireEvent.keyDown(document.body, { key: "Escape" });
  });

  it("names the modifier as the machine does", () => {
    const search = shortcutTable.find((r) => r.keys === "⌘K")!;
    const reply = shortcutTable.find((r) => r.keys === "r")!;
    expect([shownKeys(search, false), shownKeys(search, true)]).toEqual(["Ctrl+K", "⌘K"]);
    expect([shownKeys(reply, false), shownKeys(reply, true)]).toEqual(["r", "r"]);
  });
});
