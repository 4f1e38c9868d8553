import { useEffect, useRef, useState } from "react";
import { cx } from "../components/cx";
import { Search } from "../components/icons";
import { useT } from "../i18n/LocaleProvider";
import styles from "./SearchBox.module.css";
import { parseSearchQuery } from "./searchQuery";

export interface SearchBoxProps {
  onSearch: (text: string) => void;
  onSemanticSearch?: (text: string) => void;
  placeholder?: string;
  semanticReady?: boolean;
  defaultSemantic?: boolean;
  focusRequest?: unknown;
  value?: string;
  onValueChange?: (text: string) => void;
}

export function SearchBox({
  onSearch,
  onSemanticSearch,
  placeholder,
  semanticReady = false,
  defaultSemantic = false,
  focusRequest,
  value,
  onValueChange,
}: SearchBoxProps) {
  const t = useT();
  const input = useRef<HTMLInputElement>(null);
  const [own, setOwn] = useState("");
  const [semantic, setSemantic] = useState(defaultSemantic);
  const text = value ?? own;

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey)) return;
      const key = event.key.toLowerCase();
      if (key !== "k" && key !== "f") return;
      event.preventDefault();
      input.current?.focus();
      if (key === "f") input.current?.select();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  useEffect(() => {
    if (focusRequest === undefined) return;
    input.current?.focus();
    input.current?.select();
  }, [focusRequest]);

  const change = (next: string) => {
    if (value === undefined) setOwn(next);
    onValueChange?.(next);
  };

  const submit = () => {
    const parsed = parseSearchQuery(text, semantic);
    if (parsed.text === "") onSearch("");
    else if (parsed.semantic && onSemanticSearch) onSemanticSearch(parsed.text);
    else onSearch(parsed.text);
  };

  return (
    <div className={styles.wrap}>
      <Search size={16} className={styles.icon} aria-hidden="true" />
      <input
        ref={input}
        type="search"
        role="searchbox"
        className={styles.input}
        placeholder={placeholder ?? t("search.placeholder")}
        aria-label={placeholder ?? t("search.placeholder")}
        value={text}
        onChange={(event) => change(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter") {
            event.preventDefault();
            submit();
          }
        }}
      />
      <button
        type="button"
        className={cx(styles.semanticToggle)}
        data-testid="search-semantic-toggle"
        aria-pressed={semantic}
        disabled={!semanticReady}
        title={semanticReady ? t("search.semanticHint") : t("search.semanticUnavailable")}
        onClick={() => setSemantic((on) => !on)}
      >
        {t("search.semantic")}
      </button>
    </div>
  );
}
