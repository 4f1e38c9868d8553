#include "mail-core/store/search.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "mail-core/store/messages.h"
#include "mail-core/store/search_bound.h"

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
// And for phrases joined by AND some of which stand for one phrase together
// (?3: how many for each, in order; see ranked_form).
constexpr std::string_view kTopGroupPageStatement =
    "SELECT kiv_bm25_grouped_page(fts, ?3, ?2, 8.0, 2.0, 1.0, 1.0, 4.0, 3.0) FROM fts "
    "WHERE fts.fts MATCH ?1 LIMIT 1";
// And for phrases joined by AND of which none is a prefix.
constexpr std::string_view kTopExactAndPageStatement =
    "SELECT kiv_bm25_exact_and_page(fts, ?2, 8.0, 2.0, 1.0, 1.0, 4.0, 3.0) FROM fts "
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

// The index's terms, one row per hit: the first row of a term range is found
// without counting anything (kept per connection, outside the file).
constexpr std::string_view kTermsTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.kiv_fts_terms USING fts5vocab(main, 'fts', "
    "'instance')";
// The hits from the first term from ?1 on up to ?2, a window at a time, in
// the order of their terms and then rows. The table's own cursor starts at
// ?1 either way, so a strict bound would only skip the hits of the term
// before, one by one.
constexpr std::string_view kTermHitsStatement =
    "SELECT term, doc FROM temp.kiv_fts_terms WHERE term >= ?1 AND term <= ?2 LIMIT ?3";
constexpr int kTermHitsWindow = 256;
constexpr std::string_view kLastRowStatement = "SELECT max(id) FROM fts_docsize";

// Whether `term` is plain: ASCII lower-case letters and digits only, which
// the tokenizer keeps as they are, so such a term reads back as itself
// inside a phrase.
bool is_plain_term(std::string_view term) {
  return !term.empty() && std::ranges::all_of(term, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// The last token of a phrase's text as the tokenizer gives it, when that is
// plain: ASCII letters and digits after the last space, which it keeps as
// they are but for lower case. Anything else has no answer here.
std::optional<std::string> plain_last_token(std::string_view phrase) {
  const std::size_t space = phrase.rfind(' ');
  std::string token =
      text::ascii_lower(phrase.substr(space == std::string_view::npos ? 0 : space + 1));
  if (!is_plain_term(token)) return std::nullopt;
  return token;
}

// A prefix written as the few terms it stands for: each term costs a seek in
// every segment, three times over (here, in the statement and in its walk),
// where the prefix merges the rows of all its terms twice. That pays where
// the terms have many rows between them: measured, a term's seeks cost
// what merging about 2,000 rows does.
constexpr std::size_t kMaxPrefixTerms = 32;
constexpr double kRowsPerPrefixTerm = 2000;
// Rare terms' hits are read one by one, each about the cost of merging it:
// past this many, a prefix of mostly rare terms is left as it is.
constexpr std::size_t kMaxRareTermHits = 2048;
// Nor are the terms read on when the first (mostly the word as typed) is in
// fewer rows than this: the prefix then rarely merges enough to pay.
constexpr double kFirstTermRows = 2 * kRowsPerPrefixTerm;

struct PrefixTerms {
  std::vector<std::string> terms;  // in order
  double rows = 0;                 // their rows together, estimated
  // false when the reading stopped first: too many terms, or rare hits
  bool whole = true;
};

// One window's hits: its terms in order, with the rows each covers.
struct HitWindow {
  struct Term {
    std::string text;
    std::int64_t rows = 0;  // distinct rows in the window
    std::int64_t first = 0, last = 0;
    std::size_t hits = 0;
  };
  std::vector<Term> terms;
  std::size_t hits = 0;
};

// The index's terms that begin with `token`; none when they cannot be read
// (the page statement then says why, if it fails too). Every such term lies
// between `token` and `token` + 0xff (a term is UTF-8, which has no 0xff
// byte); the term after `t` is the first from `t` + NUL. Rare terms are
// read by the window of hits. A window of one term's hits alone skips the
// rest of them, and estimates its rows from how densely they lie.
std::optional<PrefixTerms> terms_with_prefix(const MailStore& store, const std::string& token) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto stmt = prepare(store, kTermHitsStatement)) {
      const std::string last = token + '\xff';
      auto hits_from = [&](const std::string& from, int limit) -> Statement& {
        return stmt->reset().bind_text(1, from).bind_text(2, last).bind_int(3, limit);
      };
      auto any_term_from = [&](const std::string& from) {
        return first_row(hits_from(from, 1), [](Statement&) { return true; });
      };
      PrefixTerms out;
      // Most words begin no longer one: then the prefix is the word alone
      // (or nothing, which the plain phrase matches too).
      auto longer = any_term_from(token + '\0');
      if (longer && !*longer) {
        out.terms.push_back(token);
        return out;
      }
      std::optional<std::int64_t> last_row;
      std::string from = token;
      std::size_t rare_hits = 0;
      while (true) {
        if (out.terms.size() > kMaxPrefixTerms || rare_hits > kMaxRareTermHits) {
          out.whole = false;
          return out;
        }
        HitWindow w;
        auto read = collect_rows(hits_from(from, kTermHitsWindow), [&w](Statement& row) {
          std::string term = row.text(0);
          const std::int64_t doc = row.integer(1);
          if (w.terms.empty() || w.terms.back().text != term)
            w.terms.push_back({std::move(term), 0, doc, doc});
          HitWindow::Term& t = w.terms.back();
          if (t.rows == 0 || t.last != doc) ++t.rows;
          t.last = doc;
          ++t.hits;
          ++w.hits;
          return true;
        });
        if (!read) break;
        const bool ended = w.hits < static_cast<std::size_t>(kTermHitsWindow);
        // The window's last term may go on past it: it is read again from its start.
        const std::size_t complete =
            ended || w.terms.size() == 1 ? w.terms.size() : w.terms.size() - 1;
        for (std::size_t i = 0; i < complete; ++i) {
          out.terms.push_back(w.terms[i].text);
          out.rows += static_cast<double>(w.terms[i].rows);
        }
        if (ended) return out;
        const HitWindow::Term& t = w.terms.back();
        if (complete == w.terms.size()) {  // a window of one term's hits
          if (!last_row) {
            auto stmt_last = prepare(store, kLastRowStatement);
            if (!stmt_last) break;
            auto row = first_row(*stmt_last, [](Statement& r) { return r.integer(0); });
            if (!row) break;
            last_row = row->value_or(t.last);
          }
          // Its rows from its first on as dense as in the window (which
          // counted them up to there).
          const double span = static_cast<double>(t.last - t.first + 1);
          const double rows =
              static_cast<double>(t.rows) / span *
              static_cast<double>(std::max<std::int64_t>(*last_row - t.first + 1, 0));
          out.rows += rows - static_cast<double>(t.rows);
          from = t.text + '\0';
          if (out.terms.size() == 1 && rows < kFirstTermRows) {
            // Read on only to know whether it is the one term.
            auto next = any_term_from(from);
            if (!next) break;
            out.whole = !next->has_value();
            return out;
          }
        } else {
          rare_hits += w.hits - t.hits;
          if (out.terms.size() == complete) {  // the first window: its first term is rare
            out.whole = false;
            return out;
          }
          from = t.text;
        }
      }
    }
    // The table is made on first use, and is gone again when the
    // transaction it was made in rolled back (a kept statement then fails).
    if (attempt == 0 && !execute_batch(store, kTermsTable)) return std::nullopt;
  }
  return std::nullopt;
}

// An expression of phrases joined by AND in the form FTS5 reads fastest,
// with the number of phrases that stand for each of the given ones. A
// prefix phrase ("…"*) whose last token begins few terms is written as those
// terms' phrases joined by OR: together they hit the same tokens of the same
// rows as the prefix, and the page function ranks them as the one phrase
// (one term alone is the plain phrase). FTS5 then reads each term's rows
// directly instead of first merging the rows of every term of the prefix.
struct RankedForm {
  std::string match;
  std::vector<int> phrases;  // per phrase of the given expression
  bool grouped() const {
    return std::ranges::any_of(phrases, [](int n) { return n > 1; });
  }
};

RankedForm ranked_form(const MailStore& store, std::string_view match) {
  RankedForm out;
  std::size_t at = 0;
  while (at < match.size()) {
    const std::size_t close = match.find('"', at + 1);
    const std::string_view phrase = match.substr(at, close + 1 - at);
    at = close + 1;
    const bool prefix = at < match.size() && match[at] == '*';
    if (prefix) ++at;
    const std::string_view text = phrase.substr(1, phrase.size() - 2);
    const auto token = prefix ? plain_last_token(text) : std::nullopt;
    const auto found = token ? terms_with_prefix(store, *token) : std::nullopt;
    const std::vector<std::string>* terms = found && found->whole ? &found->terms : nullptr;
    // One term alone is the plain phrase, however rare.
    if (!terms || terms->empty() ||
        (terms->size() > 1 &&
         found->rows < kRowsPerPrefixTerm * static_cast<double>(terms->size())) ||
        !std::ranges::all_of(*terms, is_plain_term)) {
      out.match += phrase;
      if (prefix) out.match += '*';
      out.phrases.push_back(1);
    } else {
      const std::string_view lead = text.substr(0, text.size() - token->size());
      if (terms->size() > 1) out.match += '(';
      for (std::size_t i = 0; i < terms->size(); ++i) {
        if (i > 0) out.match += " OR ";
        out.match += fmt::format("\"{}{}\"", lead, (*terms)[i]);
      }
      if (terms->size() > 1) out.match += ')';
      out.phrases.push_back(static_cast<int>(terms->size()));
    }
    const std::size_t next = std::min(match.size(), at + 5);  // " AND "
    out.match += match.substr(at, next - at);
    at = next;
  }
  return out;
}

// The page of a one-phrase query: nothing when the query has more phrases,
// or when a row of the page has no map row (only the full ranking then gives
// the page: it takes the next row in). `match` as bound, `ranked` the same
// expression in the form FTS5 reads fastest, when it is phrases joined by AND.
Result<std::optional<std::vector<FtsHit>>> one_phrase_page(const MailStore& store,
                                                           std::string_view match,
                                                           const RankedForm* ranked,
                                                           std::uint32_t limit) {
  // A prefix phrase ends in `"*` (a phrase's own quotes are doubled, which
  // is_and_of_phrases refuses).
  const std::string_view statement = !ranked             ? kTopPageStatement
                                     : ranked->grouped() ? kTopGroupPageStatement
                                     : ranked->match.find("\"*") == std::string::npos
                                         ? kTopExactAndPageStatement
                                         : kTopAndPageStatement;
  auto stmt = prepare(store, statement);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, ranked ? std::string_view(ranked->match) : match).bind_int(2, limit);
  if (ranked && ranked->grouped()) {
    std::string groups;
    for (int n : ranked->phrases) groups += fmt::format("{}{}", groups.empty() ? "" : " ", n);
    stmt->bind_text(3, groups);
  }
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

// The same page, the terms that decide its fastest form read in the same
// transaction as the page (one the caller holds, or one of its own).
Result<std::optional<std::vector<FtsHit>>> fast_one_phrase_page(const MailStore& store,
                                                                std::string_view match,
                                                                std::uint32_t limit) {
  if (!is_and_of_phrases(match)) return one_phrase_page(store, match, nullptr, limit);
  std::optional<Transaction> read;
  if (sqlite3_get_autocommit(store.db())) {
    auto begun = Transaction::begin(store, "BEGIN DEFERRED");
    if (!begun) return std::unexpected(std::move(begun.error()));
    read.emplace(std::move(*begun));
  }
  const RankedForm ranked = ranked_form(store, match);
  auto page = one_phrase_page(store, match, &ranked, limit);
  if (page && read) {
    if (auto done = read->commit(); !done) return std::unexpected(std::move(done.error()));
  }
  return page;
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
    auto page = fast_one_phrase_page(store, match, bounded);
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

namespace {

// Every condition of the filter, its parameters numbered from 1 in `out`.
std::vector<std::string> search_conditions(const MessageSearchFilter& filter,
                                           const std::optional<std::string>& account_id,
                                           SearchStatement& out) {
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

  return conditions;
}

std::string where_clause(const std::vector<std::string>& conditions) {
  if (conditions.empty()) return {};
  return fmt::format(" WHERE {}", fmt::join(conditions, " AND "));
}

// A term the trigram tables can look up: at least three characters (a
// shorter one has no trigram), well-formed and without NUL (so that the
// tokenizer reads the characters LIKE compares).
bool has_trigram(std::string_view term) {
  return term.find('\0') == std::string_view::npos && text::is_valid_utf8(term) &&
         text::char_count(term) >= 3;
}

// A term as one FTS5 phrase: quoted, its quotes doubled. Under the trigram
// tokenizer a phrase matches where its text occurs, case folded.
std::string quoted_phrase(std::string_view term) {
  std::string out = "\"";
  for (char c : term) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

// A search over more candidates than this walks the messages instead: k
// candidates cost k random row reads, the walk about N * limit / k rows read
// in order (a quarter of that cost each) before its page is full. The two
// meet near k = sqrt(N * limit / 4), 160 * sqrt(limit) for 100,000 messages.
std::int64_t candidate_cap(std::uint32_t limit) {
  return static_cast<std::int64_t>(160.0 * std::sqrt(static_cast<double>(limit)));
}

// The lookup's candidates, counted up to `cap` + 1.
Result<std::int64_t> count_candidates(const MailStore& store, const SearchBound::Lookup& lookup,
                                      std::int64_t cap) {
  auto stmt = prepare(store, fmt::format("SELECT COUNT(*) FROM (SELECT 1 FROM {0} WHERE {0} "
                                         "MATCH ?1 LIMIT ?2)",
                                         lookup.table));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, lookup.match).bind_int(2, cap + 1);
  auto count = first_row(*stmt, [](Statement& row) { return row.integer(0); });
  if (!count) return std::unexpected(std::move(count.error()));
  return count->value_or(0);
}

// The bound with the fewest candidates, if one has at most `cap` beside the
// pending messages every bound also reads. One term's bound is enough:
// joining a common term's to a rare one's costs the common term's whole
// list and removes only candidates the conditions remove too.
Result<std::optional<SearchBound>> narrowest_bound(const MailStore& store,
                                                   const std::vector<SearchBound>& bounds,
                                                   std::int64_t cap) {
  auto queued = count_search_bound_pending(store, cap);
  if (!queued) return std::unexpected(std::move(queued.error()));
  std::optional<SearchBound> best;
  std::int64_t fewest = cap + 1;
  for (const SearchBound& bound : bounds) {
    // A row in both tables counts twice: the sum only overestimates.
    std::int64_t total = *queued;
    for (const SearchBound::Lookup& lookup : bound.lookups) {
      if (total >= fewest) break;
      auto count = count_candidates(store, lookup, fewest - 1 - total);
      if (!count) return std::unexpected(std::move(count.error()));
      total += *count;
    }
    if (total < fewest) {
      fewest = total;
      best = bound;
    }
    if (fewest == *queued) break;
  }
  return best;
}

Result<std::vector<mail::MessageEnvelope>> run_search(const MailStore& store,
                                                      const SearchStatement& built) {
  auto stmt = prepare(store, built.sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (std::size_t i = 0; i < built.params.size(); ++i) {
    stmt->bind_text(static_cast<int>(i + 1), built.params[i]);
  }
  return collect_message_envelopes(*stmt);
}

}  // namespace

SearchStatement build_message_search(const MessageSearchFilter& filter,
                                     const std::optional<std::string>& account_id,
                                     std::uint32_t limit) {
  SearchStatement out;
  const std::vector<std::string> conditions = search_conditions(filter, account_id, out);
  out.sql = std::string(kEnvelopeSelect) + where_clause(conditions);
  out.sql += fmt::format(" ORDER BY uid DESC LIMIT {}", clamp_limit(limit, kMaxHits));
  return out;
}

std::vector<SearchBound> build_search_bounds(const MessageSearchFilter& filter) {
  std::vector<SearchBound> bounds;
  auto add = [&](const std::vector<std::string>& terms, auto lookups_of) {
    for (const std::string& term : terms) {
      if (has_trigram(term)) bounds.push_back({lookups_of(quoted_phrase(term))});
    }
  };
  using Lookups = std::vector<SearchBound::Lookup>;
  add(filter.terms, [&](const std::string& phrase) {
    return Lookups{{kSearchBoundText, phrase}, {kSearchBoundPeople, phrase}};
  });
  add(filter.from_terms, [&](const std::string& phrase) {
    return Lookups{{kSearchBoundPeople, phrase}};
  });
  add(filter.text_terms, [&](const std::string& phrase) {
    return Lookups{{kSearchBoundText, phrase}};
  });
  add(filter.subject_terms, [&](const std::string& phrase) {
    return Lookups{{kSearchBoundText, "{subject} : " + phrase}};
  });
  return bounds;
}

SearchStatement build_bounded_message_search(const MessageSearchFilter& filter,
                                             const std::optional<std::string>& account_id,
                                             std::uint32_t limit, const SearchBound& bound) {
  constexpr std::string_view kFromMessages = " FROM messages";
  static_assert(kEnvelopeSelect.ends_with(kFromMessages));
  SearchStatement out;
  const std::vector<std::string> conditions = search_conditions(filter, account_id, out);
  std::vector<std::string> lookups;
  for (const SearchBound::Lookup& lookup : bound.lookups) {
    out.params.push_back(lookup.match);
    lookups.push_back(fmt::format("SELECT rowid AS id FROM {0} WHERE {0} MATCH ?{1}", lookup.table,
                                  out.params.size()));
  }
  out.sql = std::string(kEnvelopeSelect.substr(0, kEnvelopeSelect.size() - kFromMessages.size()));
  // The candidates (the bound's rows and every pending message, queued or
  // stored since the mark, which the tables may not hold yet or hold with
  // old texts) drive the join (CROSS JOIN keeps that order), and the page
  // is sorted as the walk gives it:
  // within one account the account index walked backwards (equal UIDs by
  // folder ascending), else the UID index walked backwards (equal UIDs by
  // rowid descending).
  out.sql += fmt::format(
      " FROM (SELECT r.message_pk AS pk FROM ({}) s CROSS JOIN search_bound_rows r ON r.id = "
      "s.id UNION SELECT message_pk FROM search_bound_pending UNION SELECT id FROM messages "
      "WHERE rowid > {}) c CROSS JOIN messages ON messages.id = c.pk",
      fmt::join(lookups, " UNION "), kSearchBoundMark);
  out.sql += where_clause(conditions);
  out.sql += fmt::format(" ORDER BY uid DESC, {} LIMIT {}",
                         account_id ? "folder_id ASC" : "messages.rowid DESC",
                         clamp_limit(limit, kMaxHits));
  return out;
}

Result<std::vector<mail::MessageEnvelope>> store_search_messages(
    const MailStore& store, const MessageSearchFilter& filter,
    const std::optional<std::string>& account_id, std::uint32_t limit) {
  const std::vector<SearchBound> bounds = build_search_bounds(filter);
  if (!bounds.empty()) {
    auto bound = narrowest_bound(store, bounds, candidate_cap(clamp_limit(limit, kMaxHits)));
    if (bound && *bound) {
      return run_search(store, build_bounded_message_search(filter, account_id, limit, **bound));
    }
    // The walk below gives the same page, only slower; said once, as every
    // search of this store would say it again.
    static std::atomic<bool> told{false};
    if (!bound && !told.exchange(true)) {
      log::line("store", "search bound unused: " + mail::format_mail_error(bound.error()));
    }
  }
  return run_search(store, build_message_search(filter, account_id, limit));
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
