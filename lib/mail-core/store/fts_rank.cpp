#include "mail-core/store/fts_rank.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace kiv::store {
namespace {

// bm25's constants in FTS5.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// What one query keeps between its rows.
struct TopRankQuery {
  std::vector<double> idf;
  std::vector<double> freq;
  std::vector<int> column_tokens;  // per column: a lower bound of its length
  double avgdl = 0;
  // The best rows so far as (value, rowid), the worst on top.
  std::vector<std::pair<double, sqlite3_int64>> best;
  // The row last answered: a second call for it must not count it twice.
  sqlite3_int64 last_rowid = 0;
  double last_value = 0;
  bool answered = false;
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* user) {
  ++*static_cast<sqlite3_int64*>(user);
  return SQLITE_OK;
}

void delete_query(void* p) { delete static_cast<TopRankQuery*>(p); }

// The table's average length and each phrase's IDF, as bm25 computes them.
int start_query(const Fts5ExtensionApi* api, Fts5Context* fts, TopRankQuery& q) {
  const int phrases = api->xPhraseCount(fts);
  q.idf.assign(static_cast<std::size_t>(phrases), 0.0);
  q.freq.assign(static_cast<std::size_t>(phrases), 0.0);
  q.column_tokens.assign(static_cast<std::size_t>(std::max(api->xColumnCount(fts), 0)), 0);
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  q.avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  for (int i = 0; i < phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_row);
    if (rc != SQLITE_OK) return rc;
    double idf =
        std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
    // A phrase in more than half of the rows would otherwise count against
    // its matches.
    if (idf <= 0.0) idf = 1e-6;
    q.idf[static_cast<std::size_t>(i)] = idf;
  }
  return SQLITE_OK;
}

// bm25 for the collected frequencies at length `length`, in bm25's own
// order of operations. Every step is monotonic, so a smaller length never
// gives a worse (larger) value.
double bm25_value(const TopRankQuery& q, double length) {
  double score = 0.0;
  for (std::size_t i = 0; i < q.idf.size(); ++i) {
    score += q.idf[i] *
             ((q.freq[i] * (kK1 + 1.0)) / (q.freq[i] + kK1 * (1 - kB + kB * length / q.avgdl)));
  }
  return -1.0 * score;
}

void top_rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* out, int nval,
              sqlite3_value** args) {
  if (nval < 1) {
    sqlite3_result_error(out, "kiv_bm25_top needs a limit", -1);
    return;
  }
  auto* q = static_cast<TopRankQuery*>(api->xGetAuxdata(fts, 0));
  if (!q) {
    q = new TopRankQuery;
    int rc = start_query(api, fts, *q);
    if (rc == SQLITE_OK)
      rc = api->xSetAuxdata(fts, q, delete_query);  // frees q on failure
    else
      delete_query(q);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(out, rc);
      return;
    }
  }
  const sqlite3_int64 rowid = api->xRowid(fts);
  if (q->answered && q->last_rowid == rowid) {
    sqlite3_result_double(out, q->last_value);
    return;
  }
  const sqlite3_int64 limit = std::max<sqlite3_int64>(sqlite3_value_int64(args[0]), 1);
  const int weights = nval - 1;

  std::fill(q->freq.begin(), q->freq.end(), 0.0);
  std::fill(q->column_tokens.begin(), q->column_tokens.end(), 0);
  int hits = 0;
  int rc = api->xInstCount(fts, &hits);
  for (int i = 0; rc == SQLITE_OK && i < hits; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc != SQLITE_OK) break;
    const double w = weights > column ? sqlite3_value_double(args[column + 1]) : 1.0;
    q->freq[static_cast<std::size_t>(phrase)] += w;
    auto& seen = q->column_tokens[static_cast<std::size_t>(column)];
    seen = std::max(seen, offset + 1);
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(out, rc);
    return;
  }

  double value = 0;
  const bool full = static_cast<sqlite3_int64>(q->best.size()) >= limit;
  bool exact = true;
  if (full) {
    // The row holds at least the tokens up to its last hit in each column.
    double shortest = 0;
    for (int n : q->column_tokens) shortest += n;
    value = bm25_value(*q, shortest);
    // Not better than the worst kept row: this row (seen later) ranks after
    // `limit` rows whatever its length.
    exact = value < q->best.front().first;
  }
  if (exact) {
    int tokens = 0;
    rc = api->xColumnSize(fts, -1, &tokens);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(out, rc);
      return;
    }
    value = bm25_value(*q, static_cast<double>(tokens));
    const std::pair<double, sqlite3_int64> entry{value, rowid};
    if (!full) {
      q->best.push_back(entry);
      std::push_heap(q->best.begin(), q->best.end());
    } else if (entry < q->best.front()) {
      std::pop_heap(q->best.begin(), q->best.end());
      q->best.back() = entry;
      std::push_heap(q->best.begin(), q->best.end());
    }
  }
  q->answered = true;
  q->last_rowid = rowid;
  q->last_value = value;
  sqlite3_result_double(out, value);
}

}  // namespace

bool register_top_rank_function(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return false;
  }
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (!api || api->iVersion < 2) return false;
  return api->xCreateFunction(api, kTopRankFunction, nullptr, top_rank, nullptr) == SQLITE_OK;
}

}  // namespace kiv::store
