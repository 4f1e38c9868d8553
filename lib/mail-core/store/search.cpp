#include "mail-core/store/search.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>

#include "mail-core/store/messages.h"

namespace kiv::store {
namespace {

constexpr std::uint32_t kMaxHits = 200;
constexpr std::uint32_t kMaxVectors = 200000;
constexpr std::uint32_t kMaxDim = 8192;

std::uint32_t clamp_limit(std::uint32_t limit, std::uint32_t max) {
  return std::clamp<std::uint32_t>(limit, 1, max);
}

struct KindPatterns {
  std::vector<std::string_view> mime;
  std::vector<std::string_view> extensions;
};

const KindPatterns& patterns(AttachmentKind kind) {
  static const std::array<KindPatterns, 5> table = {{
      {{"%pdf%"}, {".pdf"}},
      {{"image/%"}, {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp", ".svg", ".heic"}},
      {{"%msword%", "%wordprocessingml%", "application/vnd.ms-word"}, {".doc", ".docx"}},
      {{"%excel%", "%spreadsheet%", "application/vnd.ms-excel"}, {".xls", ".xlsx", ".csv", ".ods"}},
      {{"%zip%", "%compressed%"}, {".zip", ".rar", ".7z", ".tar", ".gz"}},
  }};
  return table[static_cast<std::size_t>(kind)];
}

// bm25's page of mapped rows, every match ranked before the limit applies.
constexpr std::string_view kFullRankStatement =
    "SELECT i.message_pk, bm25(fts, 8.0, 2.0, 1.0, 1.0, 4.0, 3.0) "
    "FROM fts JOIN fts_index i ON i.fts_rowid = fts.rowid "
    "WHERE fts.fts MATCH ?1 "
    "ORDER BY 2 LIMIT ?2";

// The same page from the top-N form: only rows that can still reach the
// page have their length read, and only the page is mapped. Equal values
// keep the scan's ascending rowid order, as the sort above does.
constexpr std::string_view kTopRankStatement =
    "SELECT i.message_pk, r.score FROM "
    "(SELECT fts.rowid AS id, kiv_bm25_top(fts, ?2, 8.0, 2.0, 1.0, 1.0, 4.0, 3.0) AS score "
    "FROM fts WHERE fts.fts MATCH ?1 ORDER BY score, fts.rowid LIMIT ?2) r "
    "LEFT JOIN fts_index i ON i.fts_rowid = r.id ORDER BY r.score, r.id";

// A one-phrase query's page in one call (fts_rank.h); no row when nothing
// matches.
constexpr std::string_view kTopPageStatement =
    "SELECT kiv_bm25_page(fts, ?2, 8.0, 2.0, 1.0, 1.0, 4.0, 3.0) FROM fts "
    "WHERE fts.fts MATCH ?1 LIMIT 1";
// The same for phrases joined by AND.
constexpr std::string_view kTopAndPageStatement =
    "SELECT kiv_bm25_and_page(fts, ?2, 8.0, 2.0, 1.0, 1.0, 4.0, 3.0) FROM fts "
    "WHERE fts.fts MATCH ?1 LIMIT 1";

// Whether the expression is only quoted phrases (each perhaps a prefix)
// joined by " AND ", as the search box's query builder writes them.
bool is_and_of_phrases(std::string_view match) {
  std::size_t at = 0;
  while (true) {
    if (at >= match.size() || match[at] != '"') return false;
    const std::size_t close = match.find('"', at + 1);
    if (close == std::string_view::npos || close == at + 1) return false;
    at = close + 1;
    if (at < match.size() && match[at] == '"') return false;  // an escaped quote
    if (at < match.size() && match[at] == '*') ++at;
    if (at == match.size()) return true;
    if (match.substr(at, 5) != " AND ") return false;
    at += 5;
  }
}

// The page of a one-phrase query: nothing when the query has more phrases,
// or when a row of the page has no map row (only the full ranking then gives
// the page: it takes the next row in).
Result<std::optional<std::vector<FtsHit>>> one_phrase_page(const MailStore& store,
                                                           std::string_view match,
                                                           std::uint32_t limit) {
  auto stmt = prepare(store, is_and_of_phrases(match) ? kTopAndPageStatement : kTopPageStatement);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, match).bind_int(2, limit);
  auto page = first_row(*stmt, [](Statement& row) {
    return row.is_null(0) ? std::optional<std::vector<std::uint8_t>>()
                          : std::optional<std::vector<std::uint8_t>>(row.blob(0));
  });
  if (!page) return std::unexpected(std::move(page.error()));
  if (!*page) return std::vector<FtsHit>{};  // no match
  if (!**page) return std::nullopt;
  const std::vector<std::uint8_t>& bytes = ***page;
  auto map = prepare(store, "SELECT message_pk FROM fts_index WHERE fts_rowid = ?1");
  if (!map) return std::unexpected(std::move(map.error()));
  std::vector<FtsHit> hits;
  for (std::size_t at = 0; at + 16 <= bytes.size(); at += 16) {
    std::int64_t rowid = 0;
    double score = 0;
    std::memcpy(&rowid, bytes.data() + at, 8);
    std::memcpy(&score, bytes.data() + at + 8, 8);
    map->reset().bind_int(1, rowid);
    auto id = first_row(*map, [](Statement& row) { return row.text(0); });
    if (!id) return std::unexpected(std::move(id.error()));
    if (!*id) return std::nullopt;
    hits.push_back({std::move(**id), score});
  }
  return hits;
}

}  // namespace

Result<std::vector<FtsHit>> store_fts_search(const MailStore& store, std::string_view match,
                                             std::uint32_t limit) {
  const std::uint32_t bounded = clamp_limit(limit, kMaxHits);
  auto run = [&](std::string_view sql) -> Result<std::vector<std::optional<FtsHit>>> {
    auto stmt = prepare(store, sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind_text(1, match).bind_int(2, bounded);
    return collect_rows(*stmt, [](Statement& row) {
      if (row.is_null(0)) return std::optional<FtsHit>();
      std::string id = row.text(0);
      return std::optional<FtsHit>(FtsHit{std::move(id), row.real(1)});
    });
  };
  if (store.has_top_rank()) {
    auto page = one_phrase_page(store, match, bounded);
    if (!page) return std::unexpected(std::move(page.error()));
    if (*page) return std::move(**page);
  }
  // A page row whose full-text row lost its map row is left out by the full
  // ranking, which then takes the next row in; only it gives that page.
  auto rows = run(store.has_top_rank() ? kTopRankStatement : kFullRankStatement);
  if (rows && std::ranges::any_of(*rows, [](const auto& r) { return !r.has_value(); })) {
    rows = run(kFullRankStatement);
  }
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<FtsHit> hits;
  hits.reserve(rows->size());
  for (auto& r : *rows) hits.push_back(std::move(*r));
  return hits;
}

SearchStatement build_message_search(const MessageSearchFilter& filter,
                                     const std::optional<std::string>& account_id,
                                     std::uint32_t limit) {
  SearchStatement out;
  std::vector<std::string> conditions;
  auto param = [&out](std::string value) {
    out.params.push_back(std::move(value));
    return out.params.size();
  };
  // A term matches only itself: its "%", "_" and "\" are escaped.
  auto contains = [](const std::string& term) { return "%" + escape_like(term) + "%"; };

  if (account_id) conditions.push_back(fmt::format("account_id = ?{}", param(*account_id)));
  for (const auto& t : filter.terms) {
    auto n = param(contains(t));
    conditions.push_back(fmt::format(
        "(subject LIKE ?{0} ESCAPE '\\' OR preview LIKE ?{0} ESCAPE '\\' OR from_name LIKE ?{0} "
        "ESCAPE '\\' OR from_addr LIKE ?{0} ESCAPE '\\')",
        n));
  }
  for (const auto& t : filter.from_terms) {
    conditions.push_back(
        fmt::format("(from_name LIKE ?{0} ESCAPE '\\' OR from_addr LIKE ?{0} ESCAPE '\\')",
                    param(contains(t))));
  }
  for (const auto& t : filter.text_terms) {
    conditions.push_back(fmt::format(
        "(subject LIKE ?{0} ESCAPE '\\' OR preview LIKE ?{0} ESCAPE '\\')", param(contains(t))));
  }
  for (const auto& t : filter.recipients) {
    conditions.push_back(fmt::format("to_addr LIKE ?{} ESCAPE '\\'", param(contains(t))));
  }
  for (const auto& t : filter.subject_terms) {
    conditions.push_back(fmt::format("subject LIKE ?{} ESCAPE '\\'", param(contains(t))));
  }
  if (filter.has_attachments) conditions.emplace_back("has_attachments = 1");
  for (AttachmentKind kind : filter.attachment_kinds) {
    std::vector<std::string> alternatives;
    for (auto mime : patterns(kind).mime) {
      alternatives.push_back(fmt::format(
          "EXISTS (SELECT 1 FROM attachments a WHERE a.message_pk = messages.id AND a.mime LIKE "
          "?{})",
          param(std::string(mime))));
    }
    for (auto ext : patterns(kind).extensions) {
      alternatives.push_back(
          fmt::format("EXISTS (SELECT 1 FROM attachments a WHERE a.message_pk = messages.id AND "
                      "LOWER(a.filename) LIKE ?{})",
                      param("%" + std::string(ext))));
    }
    conditions.push_back("(" + fmt::format("{}", fmt::join(alternatives, " OR ")) + ")");
  }
  for (const auto& t : filter.filename_terms) {
    conditions.push_back(
        fmt::format("EXISTS (SELECT 1 FROM attachments a WHERE a.message_pk = messages.id AND "
                    "LOWER(a.filename) LIKE LOWER(?{}) ESCAPE '\\')",
                    param(contains(t))));
  }

  out.sql = std::string(kEnvelopeSelect);
  if (!conditions.empty()) out.sql += fmt::format(" WHERE {}", fmt::join(conditions, " AND "));
  out.sql += fmt::format(" ORDER BY uid DESC LIMIT {}", clamp_limit(limit, kMaxHits));
  return out;
}

Result<std::vector<mail::MessageEnvelope>> store_search_messages(
    const MailStore& store, const MessageSearchFilter& filter,
    const std::optional<std::string>& account_id, std::uint32_t limit) {
  SearchStatement built = build_message_search(filter, account_id, limit);
  auto stmt = prepare(store, built.sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (std::size_t i = 0; i < built.params.size(); ++i) {
    stmt->bind_text(static_cast<int>(i + 1), built.params[i]);
  }
  return collect_message_envelopes(*stmt);
}

Result<std::vector<StoredVector>> store_load_vectors(const MailStore& store, std::string_view model,
                                                     std::uint32_t limit) {
  auto stmt =
      prepare(store, "SELECT message_pk, model, dim, vec FROM ai_vectors WHERE model=?1 LIMIT ?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, model).bind_int(2, clamp_limit(limit, kMaxVectors));
  auto rows = collect_rows(*stmt, [](Statement& row) {
    StoredVector v;
    v.message_pk = row.text(0);
    v.model = row.text(1);
    std::int64_t dim = row.integer(2);
    std::vector<std::uint8_t> blob = row.blob(3);
    if (dim < 1 || dim > kMaxDim || blob.size() != static_cast<std::size_t>(dim) * 4) {
      return std::optional<StoredVector>();
    }
    v.dim = static_cast<std::uint32_t>(dim);
    v.values.resize(v.dim);
    for (std::uint32_t i = 0; i < v.dim; ++i) {
      std::uint32_t bits = static_cast<std::uint32_t>(blob[4 * i]) |
                           static_cast<std::uint32_t>(blob[4 * i + 1]) << 8 |
                           static_cast<std::uint32_t>(blob[4 * i + 2]) << 16 |
                           static_cast<std::uint32_t>(blob[4 * i + 3]) << 24;
      v.values[i] = std::bit_cast<float>(bits);
    }
    return std::optional<StoredVector>(std::move(v));
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<StoredVector> out;
  for (auto& r : *rows) {
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace kiv::store
