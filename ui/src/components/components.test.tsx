import { act, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { Avatar, avatarPaletteIndex } from "./Avatar";
import { Button } from "./Button";
import { EmptyState } from "./EmptyState";
import { MenuButton, type MenuItem } from "./MenuButton";
import { Modal } from "./Modal";
import { Skeleton } from "./Skeleton";
import { SelectField, TextField } from "./TextField";
import { ToastProvider, useToast, type ToastOptions } from "./Toast";
import { UnreadBadge } from "./UnreadBadge";

describe("toasts", () => {
  afterEach(() => vi.useRealTimers());

  function setup() {
    let show!: (toast: ToastOptions) => void;
    function Grab() {
      show = useToast().show;
      return null;
    }
    render(
      <ToastProvider>
        <Grab />
      </ToastProvider>,
    );
    return (toast: ToastOptions) => act(() => show(toast));
  }
  const shown = () => screen.queryAllByRole("status").map((el) => el.textContent);

  it("keeps the three newest; a pushed-out toast goes at once", () => {
    vi.useFakeTimers();
    const show = setup();
    ["one", "two", "three", "four"].forEach((message) => show({ message }));
    expect(shown()).toEqual(["two", "three", "four"]);
    act(() => vi.advanceTimersByTime(3999));
    expect(shown()).toHaveLength(3);
    act(() => vi.advanceTimersByTime(1));
    expect(shown()).toEqual([]);
  });

  it("each toast hides after its own duration", () => {
    vi.useFakeTimers();
    const show = setup();
    show({ message: "long", duration: 6000 });
    show({ message: "short" });
    act(() => vi.advanceTimersByTime(4000));
    expect(shown()).toEqual(["long"]);
    act(() => vi.advanceTimersByTime(2000));
    expect(shown()).toEqual([]);
  });

  it("a toast with an action stays for its duration after the action", () => {
    vi.useFakeTimers();
    const show = setup();
    const onAction = vi.fn();
    show({ message: "sent", actionLabel: "Undo", onAction });
    act(() => vi.advanceTimersByTime(1000));
    fireEvent.click(screen.getByRole("button", { name: "Undo" }));
    expect(onAction).toHaveBeenCalledTimes(1);
    act(() => vi.advanceTimersByTime(2999));
    expect(shown()).toEqual(["sentUndo"]);
    act(() => vi.advanceTimersByTime(1));
    expect(shown()).toEqual([]);
  });

  it("useToast outside a provider fails", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useToast())).toThrow("useToast must be used within ToastProvider");
    vi.restoreAllMocks();
  });
});

describe("fields", () => {
  it("ties label, input and error together", () => {
    render(<TextField label="Email" error="Bad address" defaultValue="x" />);
    const input = screen.getByLabelText("Email");
    expect(input).toHaveAttribute("id", "input-Email");
    expect(input).toHaveAttribute("aria-invalid", "true");
    expect(input).toHaveAccessibleDescription("Bad address");
    expect(screen.getByRole("alert")).toHaveAttribute("id", "input-Email-error");
  });

  it("uses the given id and has no error reference without an error", () => {
    render(<TextField label="Email" id="em" />);
    const input = screen.getByLabelText("Email");
    expect(input).toHaveAttribute("id", "em");
    expect(input).not.toHaveAttribute("aria-describedby");
    expect(input).not.toHaveAttribute("aria-invalid");
  });

  it("without label and id gets no id and no error reference", () => {
    render(<TextField error="Required" />);
    const input = screen.getByRole("textbox");
    expect(input).not.toHaveAttribute("id");
    expect(input).not.toHaveAttribute("aria-describedby");
    expect(screen.getByRole("alert")).not.toHaveAttribute("id");
  });

  it("SelectField reports the chosen value", () => {
    const onChange = vi.fn();
    render(
      <SelectField
        label="Route"
        options={[
          { value: "a", label: "A" },
          { value: "b", label: "B" },
        ]}
        onChange={onChange}
        error="Pick one"
      />,
    );
    const select = screen.getByLabelText("Route");
    expect(select).toHaveAttribute("id", "select-Route");
    expect(select).not.toHaveAttribute("aria-describedby");
    fireEvent.change(select, { target: { value: "b" } });
    expect(onChange).toHaveBeenCalledWith("b");
  });

  it("Button defaults to type button and passes attributes through", () => {
    render(
      <Button variant="primary" aria-label="Go" disabled>
        Go
      </Button>,
    );
    const button = screen.getByRole("button", { name: "Go" });
    expect(button).toHaveAttribute("type", "button");
    expect(button).toBeDisabled();
  });
});

describe("Modal", () => {
  function renderModal(open: boolean, onClose = vi.fn()) {
    render(
      <LocaleProvider initial="en-US">
        <button type="button">outside</button>
        <Modal open={open} title="Settings" onClose={onClose}>
          <button type="button">inside</button>
        </Modal>
      </LocaleProvider>,
    );
    return onClose;
  }

  it("renders nothing while closed", () => {
    renderModal(false);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("is a named modal dialog that takes the focus", () => {
    renderModal(true);
    const dialog = screen.getByRole("dialog", { name: "Settings" });
    expect(dialog).toHaveAttribute("aria-modal", "true");
    expect(dialog).toHaveFocus();
  });

  it.each([
    ["the overlay", () => fireEvent.click(screen.getByTestId("modal-overlay")), 1],
    ["the close button", () => fireEvent.click(screen.getByRole("button", { name: "Close" })), 1],
    ["Escape", () => fireEvent.keyDown(document.body, { key: "Escape" }), 1],
    ["inside the panel", () => fireEvent.click(screen.getByRole("button", { name: "inside" })), 0],
    ["another key", () => fireEvent.keyDown(document.body, { key: "Enter" }), 0],
  ])("%s closes it %d time(s)", (_what, act, times) => {
    const onClose = renderModal(true);
    act();
    expect(onClose).toHaveBeenCalledTimes(times);
  });

  it("closes only the dialog on top on Escape", () => {
    const outer = vi.fn();
    const inner = vi.fn();
    render(
      <LocaleProvider initial="en-US">
        <Modal open title="Composer" onClose={outer}>
          <Modal open title="Preview" onClose={inner} />
        </Modal>
      </LocaleProvider>,
    );
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(inner).toHaveBeenCalledTimes(1);
    expect(outer).not.toHaveBeenCalled();
  });
});

describe("MenuButton", () => {
  const items: MenuItem[] = [
    { id: "head", label: "Theme", header: true },
    { id: "light", label: "Light", checked: true },
    { id: "dark", label: "Dark", checked: false },
    { id: "sep", label: "", separator: true },
    { id: "compose", label: "New Message", shortcut: "N" },
    { id: "delete", label: "Delete", danger: true },
  ];

  function setup() {
    const onSelect = vi.fn();
    render(
      <div>
        <button type="button">elsewhere</button>
        <MenuButton triggerLabel="More options" trigger={<span>…</span>} items={items} onSelect={onSelect} />
      </div>,
    );
    return { onSelect, trigger: screen.getByRole("button", { name: "More options" }) };
  }

  it("toggles, shows marks and shortcuts, and closes on choice", () => {
    const { onSelect, trigger } = setup();
    expect(trigger).toHaveAttribute("aria-expanded", "false");
    fireEvent.click(trigger);
    expect(trigger).toHaveAttribute("aria-expanded", "true");
    expect(screen.getByRole("menuitemcheckbox", { name: "Light" })).toHaveAttribute("aria-checked", "true");
    expect(screen.getByRole("menuitem", { name: /^New Message/ })).toBeInTheDocument();
    expect(screen.queryByRole("menuitem", { name: "Theme" })).toBeNull();
    fireEvent.click(screen.getByRole("menuitem", { name: /^New Message/ }));
    expect(onSelect).toHaveBeenCalledWith("compose");
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.click(trigger);
    fireEvent.click(trigger);
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("closes on an outside click and on Escape, which returns the focus", () => {
    const { trigger } = setup();
    fireEvent.click(trigger);
    fireEvent.mouseDown(screen.getByRole("button", { name: "elsewhere" }));
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.click(trigger);
    screen.getByRole("menuitem", { name: "Delete" }).focus();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(trigger).toHaveFocus();
  });

  it("shows the label as a text button without a trigger icon", () => {
    render(<MenuButton label="Options" triggerLabel="Open options" items={[]} onSelect={() => {}} />);
    expect(screen.getByRole("button", { name: "Open options" })).toHaveTextContent("Options");
  });
});

describe("Avatar", () => {
  // h = h * 31 + c over UTF-16 units, wrapped to int32, then |h| mod 8.
  function reference(name: string): number {
    let h = 0;
    for (const unit of name.split("").map((ch) => ch.charCodeAt(0))) {
      h = Number(BigInt.asIntN(32, BigInt(h) * 31n + BigInt(unit)));
    }
    return Math.abs(h) % 8;
  }

  it.each(["", "a", "alice", "Alice Zhang", "张三", "a".repeat(40), "😀 emoji", "zzzzzzzzzzzzzzzzzz"])(
    "palette index of %j matches the wrapped hash",
    (name) => {
      expect(avatarPaletteIndex(name)).toBe(reference(name));
    },
  );

  it.each([
    ["  alice", "A"],
    ["", "?"],
    ["   ", "?"],
    ["张三", "张"],
    ["😀x", "😀"],
  ])("%j shows %j", (name, initial) => {
    const { container } = render(<Avatar name={name} />);
    const el = container.firstElementChild!;
    expect(el).toHaveTextContent(initial);
    expect(el).toHaveAttribute("aria-hidden", "true");
  });
});

describe("UnreadBadge", () => {
  it.each([
    [0, null, null],
    [-1, null, null],
    [5, "5", "5 unread"],
    [99, "99", "99 unread"],
    [100, "99+", "100 unread"],
  ])("count %d shows %j named %j", (count, text, name) => {
    const { container } = render(
      <LocaleProvider initial="en-US">
        <UnreadBadge count={count} />
      </LocaleProvider>,
    );
    if (text === null) {
      expect(container).toBeEmptyDOMElement();
    } else {
      expect(screen.getByRole("img", { name: name! })).toHaveTextContent(text);
    }
  });
});

describe("Skeleton and EmptyState", () => {
  it("draws the given number of bars, hidden from assistive technology", () => {
    render(<Skeleton lines={6} height={72} />);
    const skeleton = screen.getByTestId("skeleton");
    expect(skeleton.children).toHaveLength(6);
    expect(skeleton).toHaveAttribute("aria-hidden", "true");
  });

  it("EmptyState is a status region with its parts", () => {
    render(<EmptyState title="Nothing here" description="Pick a folder" action={<button type="button">Go</button>} />);
    const region = screen.getByRole("status");
    expect(region).toHaveTextContent("Nothing here");
    expect(region).toHaveTextContent("Pick a folder");
    expect(region.querySelector("svg")).not.toBeNull();
  });
});
