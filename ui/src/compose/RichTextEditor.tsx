// The rich body: an editable area under a formatting toolbar whose buttons
// never take the focus from it. A body given from outside is cleaned before
// it is assigned; a paste always inserts plain text.
import { useEffect, useRef, useState, type ClipboardEvent, type MouseEvent } from "react";
import { Button } from "../components/Button";
import { useT } from "../i18n/LocaleProvider";
import { cleanEditorHtml } from "./cleanHtml";
import styles from "./Composer.module.css";
import { isInsertableLinkUrl } from "./convert";

export interface RichTextEditorProps {
  value: string;
  disabled?: boolean;
  onChange: (html: string) => void;
  onBlur?: () => void;
}

type Command = "bold" | "italic" | "underline" | "insertUnorderedList" | "createLink" | "insertText";

const keepFocus = (event: MouseEvent) => event.preventDefault();

export function RichTextEditor({ value, disabled = false, onChange, onBlur }: RichTextEditorProps) {
  const t = useT();
  const area = useRef<HTMLDivElement>(null);
  const savedRange = useRef<Range | null>(null);
  const [linkOpen, setLinkOpen] = useState(false);
  const [url, setUrl] = useState("");

  useEffect(() => {
    const el = area.current;
    if (el && el.innerHTML !== value) el.innerHTML = cleanEditorHtml(value);
  }, [value]);

  const report = () => {
    if (area.current) onChange(area.current.innerHTML);
  };

  const apply = (command: Command, argument?: string) => {
    const el = area.current;
    if (!el) return;
    el.focus();
    const range = savedRange.current;
    if (range) {
      const selection = window.getSelection();
      selection?.removeAllRanges();
      selection?.addRange(range);
    }
    document.execCommand(command, false, argument);
    savedRange.current = null;
    report();
  };

  const openLink = () => {
    const selection = window.getSelection();
    const range = selection && selection.rangeCount > 0 ? selection.getRangeAt(0) : null;
    savedRange.current = range && area.current?.contains(range.commonAncestorContainer) ? range.cloneRange() : null;
    setUrl("");
    setLinkOpen(true);
  };

  const onPaste = (event: ClipboardEvent<HTMLDivElement>) => {
    event.preventDefault();
    apply("insertText", event.clipboardData.getData("text/plain"));
  };

  const buttons: [string, () => void][] = [
    ["composer.bold", () => apply("bold")],
    ["composer.italic", () => apply("italic")],
    ["composer.underline", () => apply("underline")],
    ["composer.list", () => apply("insertUnorderedList")],
    ["composer.link", openLink],
  ];

  return (
    <div className={styles.rich}>
      <div role="toolbar" aria-label={t("composer.formatting")} className={styles.formatBar}>
        {buttons.map(([key, run]) => (
          <Button key={key} size="sm" disabled={disabled} onMouseDown={keepFocus} onClick={run}>
            {t(key)}
          </Button>
        ))}
      </div>
      {linkOpen && (
        <div className={styles.linkRow}>
          <input
            className={styles.input}
            aria-label={t("composer.linkUrl")}
            placeholder="https://"
            value={url}
            onChange={(e) => setUrl(e.target.value)}
          />
          <Button
            size="sm"
            disabled={!isInsertableLinkUrl(url)}
            onClick={() => {
              apply("createLink", url);
              setLinkOpen(false);
            }}
          >
            {t("composer.insertLink")}
          </Button>
          <Button size="sm" onClick={() => setLinkOpen(false)}>
            {t("common.cancel")}
          </Button>
        </div>
      )}
      <div
        ref={area}
        className={styles.body}
        role="textbox"
        aria-multiline="true"
        aria-label={t("composer.body")}
        contentEditable={!disabled}
        suppressContentEditableWarning
        onInput={report}
        onPaste={onPaste}
        onBlur={onBlur}
      />
    </div>
  );
}
