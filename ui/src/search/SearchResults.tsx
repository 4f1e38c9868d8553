import { Button } from "../components/Button";
import { cx } from "../components/cx";
import { useT } from "../i18n/LocaleProvider";
import { MessageRows } from "../mail/MessageRows";
import type { Density } from "../mail/types";
import type { HitSource, SearchHit, UnifiedResult } from "./searchQuery";
import styles from "./SearchResults.module.css";

const NOTICE_KEYS: Record<string, string> = {
  "semantic-off": "search.notice.semanticOff",
  "index-not-ready": "search.notice.indexNotReady",
  "index-rebuild-needed": "search.notice.indexRebuildNeeded",
  "semantic-query-failed": "search.notice.queryFailed",
  "empty-query": "search.noResult",
  "storage-unavailable": "search.notice.storageUnavailable",
};

const SOURCE_ORDER: HitSource[] = ["semantic", "attachment", "keyword"];

export interface SearchResultsProps {
  results: UnifiedResult;
  density: Density;
  selectedId?: string | null;
  onSelect: (id: string) => void;
  onExit: () => void;
  returnFolderName?: string;
  loading?: boolean;
}

export function SearchResults({ results, density, selectedId, onSelect, onExit, returnFolderName, loading }: SearchResultsProps) {
  const t = useT();
  const hits = Array.isArray(results.hits) ? results.hits : [];
  const byId = new Map<string, SearchHit>(hits.map((hit) => [hit.envelope.id, hit]));
  const showNotice = results.requestedSemantic && !results.semanticUsed && !!results.notice;
  const noticeText = results.notice ? (NOTICE_KEYS[results.notice] ? t(NOTICE_KEYS[results.notice]) : results.notice) : "";
  let count = t("search.resultCount", { n: hits.length });
  if (results.query) count += ` · ${results.query}`;

  return (
    <div className={styles.root} data-testid="search-results">
      <div className={styles.bar} data-testid="search-results-bar">
        <span className={styles.count} data-testid="search-results-count">
          {count}
        </span>
        <Button size="sm" data-testid="search-exit" onClick={onExit}>
          {returnFolderName ? t("search.backToFolder", { folder: returnFolderName }) : t("search.backToList")}
        </Button>
      </div>
      {showNotice && (
        <div className={styles.notice} data-testid="search-semantic-notice">
          {noticeText}
        </div>
      )}
      {loading ? (
        <div className={styles.loading} data-testid="search-loading" />
      ) : hits.length === 0 ? (
        <div className={styles.empty} data-testid="search-empty">
          {t("search.noResult")}
        </div>
      ) : (
        <MessageRows
          messages={hits.map((hit) => hit.envelope)}
          selectedId={selectedId}
          density={density}
          onSelect={onSelect}
          rowBadge={(message) => {
            const hit = byId.get(message.id);
            if (!hit) return null;
            return (
              <span className={styles.badges}>
                {hit.folderName && (
                  <span className={cx(styles.src, styles.folder)} data-testid={`hit-folder-${message.id}`}>
                    {hit.folderName}
                  </span>
                )}
                {SOURCE_ORDER.filter((s) => hit.sources?.includes(s)).map((s) => (
                  <span
                    key={s}
                    className={cx(styles.src, s === "semantic" && styles.semantic, s === "attachment" && styles.attachment)}
                    data-testid={`hit-src-${message.id}-${s}`}
                  >
                    {t(`search.source.${s}`)}
                  </span>
                ))}
              </span>
            );
          }}
        />
      )}
    </div>
  );
}
