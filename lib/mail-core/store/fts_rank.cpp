#include "mail-core/store/fts_rank.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

namespace kiv::store {
namespace {

// The AND forms' user data. A look at a phrase's first rows costs nothing
// for an exact phrase, but a prefix phrase merges the rows of every term of
// its prefix before its first row, so only the form for exact phrases looks
// to walk the rarest first.
struct AndForm {
  bool rarest_first;
};
AndForm kInTheirOrder{false};
AndForm kRarestFirst{true};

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
  sqlite3_int64 limit = 1;  // how many `best` keeps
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

// bm25's IDF of a phrase in `hits` of `rows` rows.
double phrase_idf(sqlite3_int64 rows, sqlite3_int64 hits) {
  const double idf =
      std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
  // A phrase in more than half of the rows would otherwise count against
  // its matches.
  return idf <= 0.0 ? 1e-6 : idf;
}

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
    q.idf[static_cast<std::size_t>(i)] = phrase_idf(rows, hits);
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

// Keeps `entry` among the best `limit` of `heap` (a heap by `before`, the
// worst on top) when there is room or it ranks before the worst kept; an
// equal entry seen later ranks after it.
template <class T, class Before>
void keep_best(std::vector<T>& heap, std::size_t limit, T entry, Before before) {
  if (heap.size() < limit) {
    heap.push_back(entry);
    std::push_heap(heap.begin(), heap.end(), before);
  } else if (before(entry, heap.front())) {
    std::pop_heap(heap.begin(), heap.end(), before);
    heap.back() = entry;
    std::push_heap(heap.begin(), heap.end(), before);
  }
}

// Keeps the row among the best when there is room or it ranks before the
// worst kept; a later row with an equal value ranks after it.
void keep_if_best(TopRankQuery& q, std::pair<double, sqlite3_int64> entry) {
  keep_best(q.best, static_cast<std::size_t>(q.limit), entry, std::less<>());
}

// The function's arguments after the table: the limit, then the weights.
struct RankArgs {
  sqlite3_int64 limit;
  int weights;
  sqlite3_value** values;  // values[0] is the limit, values[1 + column] a weight
};

// One matching row: its value (see fts_rank.h) into `value`, and the row
// among the best kept when it belongs there.
int rank_row(const Fts5ExtensionApi* api, Fts5Context* fts, TopRankQuery& q, const RankArgs& a,
             double& value) {
  const sqlite3_int64 rowid = api->xRowid(fts);
  q.limit = a.limit;
  std::fill(q.freq.begin(), q.freq.end(), 0.0);
  std::fill(q.column_tokens.begin(), q.column_tokens.end(), 0);
  int hits = 0;
  int rc = api->xInstCount(fts, &hits);
  for (int i = 0; rc == SQLITE_OK && i < hits; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc != SQLITE_OK) return rc;
    const double w = a.weights > column ? sqlite3_value_double(a.values[column + 1]) : 1.0;
    q.freq[static_cast<std::size_t>(phrase)] += w;
    auto& seen = q.column_tokens[static_cast<std::size_t>(column)];
    seen = std::max(seen, offset + 1);
  }
  if (rc != SQLITE_OK) return rc;

  const bool full = static_cast<sqlite3_int64>(q.best.size()) >= a.limit;
  if (full) {
    // The row holds at least the tokens up to its last hit in each column.
    double shortest = 0;
    for (int n : q.column_tokens) shortest += n;
    value = bm25_value(q, shortest);
    // Not better than the worst kept row: this row (seen later) ranks after
    // `limit` rows whatever its length.
    if (!(value < q.best.front().first)) return SQLITE_OK;
  }
  int tokens = 0;
  rc = api->xColumnSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  value = bm25_value(q, static_cast<double>(tokens));
  keep_if_best(q, {value, rowid});
  return SQLITE_OK;
}

RankArgs rank_args(int nval, sqlite3_value** args) {
  return {std::max<sqlite3_int64>(sqlite3_value_int64(args[0]), 1), nval - 1, args};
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
    if (rc != SQLITE_OK) {
      delete_query(q);
      sqlite3_result_error_code(out, rc);
      return;
    }
    // On failure SQLite frees q itself.
    if (rc = api->xSetAuxdata(fts, q, delete_query); rc != SQLITE_OK) {
      sqlite3_result_error_code(out, rc);
      return;
    }
  }
  const sqlite3_int64 rowid = api->xRowid(fts);
  if (!q->answered || q->last_rowid != rowid) {
    double value = 0;
    if (int rc = rank_row(api, fts, *q, rank_args(nval, args), value); rc != SQLITE_OK) {
      sqlite3_result_error_code(out, rc);
      return;
    }
    q->answered = true;
    q->last_rowid = rowid;
    q->last_value = value;
  }
  sqlite3_result_double(out, q->last_value);
}

// A SQLite varint, as FTS5 writes positions and column lengths.
bool read_varint(const unsigned char* p, int size, int& at, std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= size) return false;
    const unsigned char b = p[at++];
    if (i == 8) {
      value = (value << 8) | b;
      return true;
    }
    value = (value << 7) | (b & 0x7f);
    if (!(b & 0x80)) return true;
  }
  return false;
}

// The current row's hits of the walk's phrase (the only phrase of a walk),
// in the order bm25 sums its instances: their weights into `freq` and, per
// column (`weights` has one each), the tokens up to the last into `ends`.
//
// xPhraseFirst leaves the hits after the first as the bytes from it.a to
// it.b, in FTS5's position-list form: a varint of (offset - previous + 2)
// per hit, a 1 and the column's varint where a column starts. They are read
// here as xPhraseNext reads them, without its call per hit: a word in most
// rows has several hits in each, and that call was most of its walk.
int read_phrase_hits(const Fts5ExtensionApi* api, Fts5Context* fts,
                     const std::vector<double>& weights, int* ends, double& freq) {
  Fts5PhraseIter it;
  int column = 0, offset = 0;
  if (int rc = api->xPhraseFirst(fts, 0, &it, &column, &offset); rc != SQLITE_OK) return rc;
  if (column < 0) return SQLITE_OK;
  const unsigned char* at = it.a;
  const unsigned char* const end = it.b;
  const auto next = [&](int& value) {
    std::uint64_t v = 0;
    if (at < end && *at < 0x80) {
      v = *at++;
    } else {
      int used = 0;
      if (!read_varint(at, static_cast<int>(end - at), used, v) || v > 0x7fffffff) return false;
      at += used;
    }
    value = static_cast<int>(v);
    return true;
  };
  // Summed in locals: through `freq` and `ends` each hit would wait on the
  // last one's store.
  double sum = freq;
  while (true) {
    const auto c = static_cast<std::size_t>(column);
    if (c >= weights.size() || offset < 0) return SQLITE_CORRUPT_VTAB;
    const double weight = weights[c];
    // A column's hits ascend, so its last one ends it.
    int value = 0;
    for (sum += weight; at < end; sum += weight) {
      if (!next(value)) return SQLITE_CORRUPT_VTAB;
      if (value == 1) break;
      if (value == 0) return SQLITE_CORRUPT_VTAB;
      offset += value - 2;
    }
    ends[c] = std::max(ends[c], offset + 1);
    if (at >= end && value != 1) break;
    if (!next(column) || !next(value)) return SQLITE_CORRUPT_VTAB;
    offset = value - 2;
  }
  freq = sum;
  return SQLITE_OK;
}

// What one walk of a phrase keeps of each of its rows, in rowid order: the
// weighted hits and, per column, the tokens up to the last hit. A walk with
// a `filter` keeps only the rows that walk kept (both ascend), as only rows
// of every phrase are ranked; it still counts all of its rows.
struct PhraseWalk {
  const std::vector<double>* weights;  // per column
  std::size_t columns;
  const PhraseWalk* filter = nullptr;
  std::size_t filter_at = 0;
  sqlite3_int64 count = 0;
  std::vector<sqlite3_int64> rowids{};
  std::vector<double> freqs{};
  std::vector<int> ends{};  // rows x columns
};

// Whether the walk keeps `rowid`: every row without a filter, else only the
// filter's rows. Rowids must come in ascending order.
bool passes_filter(PhraseWalk& walk, sqlite3_int64 rowid) {
  if (!walk.filter) return true;
  const std::vector<sqlite3_int64>& kept = walk.filter->rowids;
  while (walk.filter_at < kept.size() && kept[walk.filter_at] < rowid) ++walk.filter_at;
  return walk.filter_at < kept.size() && kept[walk.filter_at] == rowid;
}

int collect_phrase_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* user) {
  auto* walk = static_cast<PhraseWalk*>(user);
  ++walk->count;
  const sqlite3_int64 rowid = api->xRowid(fts);
  if (!passes_filter(*walk, rowid)) return SQLITE_OK;
  const std::size_t base = walk->ends.size();
  walk->ends.resize(base + walk->columns, 0);
  double freq = 0.0;
  if (int rc = read_phrase_hits(api, fts, *walk->weights, &walk->ends[base], freq); rc != SQLITE_OK)
    return rc;
  walk->rowids.push_back(rowid);
  walk->freqs.push_back(freq);
  return SQLITE_OK;
}

// Rows a short look at a phrase sees before it stops: enough to tell a
// phrase in most rows from one in few.
constexpr sqlite3_int64 kProbeRows = 256;

// The first rows of a phrase's walk.
struct PhraseProbe {
  sqlite3_int64 rows = 0;
  sqlite3_int64 first = 0;
  sqlite3_int64 last = 0;
  bool ended() const { return rows < kProbeRows; }
  // Its rows per rowid so far; a phrase whose walk ended has only `rows`.
  double density() const {
    return static_cast<double>(rows) /
           static_cast<double>(std::max<sqlite3_int64>(last - first, 1));
  }
};

int probe_phrase_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* user) {
  auto* probe = static_cast<PhraseProbe*>(user);
  const sqlite3_int64 rowid = api->xRowid(fts);
  if (probe->rows++ == 0) probe->first = rowid;
  probe->last = rowid;
  return probe->rows >= kProbeRows ? SQLITE_DONE : SQLITE_OK;
}

// `order` (the phrases' indexes) sorted the rarest first: every walk after
// the first keeps only the rows the one before it kept, so the first is the
// only one whose every row is collected. Any order ranks the same rows
// with the same values; this one only makes it cheaper. Also an estimate
// of each phrase's rows in a table of `rows`, to size its walk.
int rarest_first(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_int64 rows,
                 std::vector<std::size_t>& order, std::vector<sqlite3_int64>& estimate) {
  const std::size_t n = order.size();
  std::vector<PhraseProbe> probes(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (int rc = api->xQueryPhrase(fts, static_cast<int>(i), &probes[i], probe_phrase_row);
        rc != SQLITE_OK)
      return rc;
    const PhraseProbe& p = probes[i];
    estimate[i] =
        p.ended()
            ? p.rows
            : std::min(rows, static_cast<sqlite3_int64>(p.density() * static_cast<double>(rows)) +
                                 kProbeRows);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const PhraseProbe &pa = probes[a], &pb = probes[b];
    if (pa.ended() != pb.ended()) return pa.ended();
    return pa.ended() ? pa.rows < pb.rows : pa.density() < pb.density();
  });
  return SQLITE_OK;
}

// Reads rows' stored column lengths through one blob handle moved from row
// to row, which costs less than a statement run for each.
struct DocsizeReader {
  sqlite3* db = nullptr;
  sqlite3_blob* blob = nullptr;
  std::vector<unsigned char> bytes{};
  ~DocsizeReader() { sqlite3_blob_close(blob); }
};

// The row's length in tokens as FTS5's xColumnSize(-1) gives it: the sum of
// its stored column lengths.
std::optional<int> stored_length(DocsizeReader& docsize, sqlite3_int64 rowid, int columns) {
  const int rc = docsize.blob ? sqlite3_blob_reopen(docsize.blob, rowid)
                              : sqlite3_blob_open(docsize.db, "main", "fts_docsize", "sz", rowid, 0,
                                                  &docsize.blob);
  if (rc != SQLITE_OK) return std::nullopt;
  const int size = sqlite3_blob_bytes(docsize.blob);
  docsize.bytes.resize(static_cast<std::size_t>(size));
  if (size > 0 && sqlite3_blob_read(docsize.blob, docsize.bytes.data(), size, 0) != SQLITE_OK)
    return std::nullopt;
  int at = 0, total = 0;
  for (int c = 0; c < columns; ++c) {
    std::uint64_t n = 0;
    if (!read_varint(docsize.bytes.data(), size, at, n)) return std::nullopt;
    total += static_cast<int>(n);
  }
  return total;
}

// The part of bm25's sum one phrase adds before its IDF multiplies it, in
// bm25_value's own arithmetic.
double phrase_part(double freq, double length, double avgdl) {
  return (freq * (kK1 + 1.0)) / (freq + kK1 * (1 - kB + kB * length / avgdl));
}

// Below this, a row's part cannot tie with `worst` once both are multiplied
// by the same IDF: that product rounds by a few parts in 10^16.
double tie_floor(double worst) { return worst - std::abs(worst) * 1e-9; }

// The walk of a query's only phrase, ranking each row as it comes. Its IDF
// is known only once every row is counted, but it multiplies every row's
// part alike, so only rows up to tie_floor of the best `limit` parts seen
// so far can reach the page; those are kept to be valued at the end.
struct OnePhraseWalk {
  const std::vector<double>* weights;  // per column
  double avgdl;
  DocsizeReader* docsize;
  std::size_t limit;
  sqlite3_int64 count = 0;
  std::vector<int> ends{};     // per column: the row's tokens up to its last hit
  std::vector<double> best{};  // the best `limit` parts, the worst on top
  // phrase_part's length term per token, so that the walk's test needs no
  // division (see rank_one_phrase_row).
  double k_per_token = kK1 * kB / avgdl;
  struct Candidate {
    sqlite3_int64 rowid;
    double freq;
    int length;
  };
  std::vector<Candidate> candidates{};
  bool readable = true;
};

int rank_one_phrase_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* user) {
  auto* walk = static_cast<OnePhraseWalk*>(user);
  ++walk->count;
  std::fill(walk->ends.begin(), walk->ends.end(), 0);
  double freq = 0.0;
  if (int rc = read_phrase_hits(api, fts, *walk->weights, walk->ends.data(), freq); rc != SQLITE_OK)
    return rc;
  const bool full = walk->best.size() >= walk->limit;
  if (full) {
    // The row holds at least the tokens up to its last hit in each column.
    // Passed over when its part there is below the worst kept, tested as
    // freq * (k1 + 1) < below * (freq + k1 * (1 - b) + k_per_token * length),
    // phrase_part's comparison without its divisions (most of a common
    // word's walk); `below` is a little under tie_floor, so that the rounding
    // of either form cannot pass over a row the exact test keeps.
    int shortest = 0;
    for (int n : walk->ends) shortest += n;
    const double below = tie_floor(walk->best.front()) * (1 - 1e-12);
    if (freq * (kK1 + 1.0) <
        below * (freq + kK1 * (1 - kB) + walk->k_per_token * static_cast<double>(shortest)))
      return SQLITE_OK;
  }
  const sqlite3_int64 rowid = api->xRowid(fts);
  const std::optional<int> length =
      stored_length(*walk->docsize, rowid, static_cast<int>(walk->weights->size()));
  if (!length) {
    walk->readable = false;
    return SQLITE_DONE;
  }
  const double part = phrase_part(freq, static_cast<double>(*length), walk->avgdl);
  if (full && part < tie_floor(walk->best.front())) return SQLITE_OK;
  walk->candidates.push_back({rowid, freq, *length});
  keep_best(walk->best, walk->limit, part, std::greater<>());
  return SQLITE_OK;
}

// The page of a query of one phrase into q.best; `readable` false when a
// length cannot be read.
int rank_one_phrase(const Fts5ExtensionApi* api, Fts5Context* fts, TopRankQuery& q,
                    const std::vector<double>& weights, DocsizeReader& docsize, sqlite3_int64 rows,
                    bool& readable) {
  OnePhraseWalk walk{&weights, q.avgdl, &docsize, static_cast<std::size_t>(q.limit)};
  walk.ends.assign(weights.size(), 0);
  if (int rc = api->xQueryPhrase(fts, 0, &walk, rank_one_phrase_row); rc != SQLITE_OK) return rc;
  readable = walk.readable;
  if (!readable) return SQLITE_OK;
  q.idf[0] = phrase_idf(rows, walk.count);
  for (const auto& c : walk.candidates) {
    q.freq[0] = c.freq;
    keep_if_best(q, {bm25_value(q, static_cast<double>(c.length)), c.rowid});
  }
  return SQLITE_OK;
}

// A row of the query with its hits in q.freq and at least `shortest`
// tokens: kept among the best when it belongs there, its length read only
// when that bound does not rule it out. false when the length cannot be read.
bool rank_candidate(TopRankQuery& q, sqlite3_int64 rowid, double shortest, DocsizeReader& docsize,
                    std::size_t columns) {
  const bool full = static_cast<sqlite3_int64>(q.best.size()) >= q.limit;
  if (full && !(bm25_value(q, shortest) < q.best.front().first)) return true;
  const std::optional<int> length = stored_length(docsize, rowid, static_cast<int>(columns));
  if (!length) return false;
  keep_if_best(q, {bm25_value(q, static_cast<double>(*length)), rowid});
  return true;
}

// The rows in every one of `walks` (one per phrase of the sum, in its
// order) ranked into q.best; `readable` false when a length cannot be read.
int rank_rows_of_every_walk(TopRankQuery& q, std::vector<PhraseWalk>& walks, DocsizeReader& docsize,
                            sqlite3_int64 rows, bool& readable) {
  const std::size_t n = walks.size();
  const std::size_t columns = walks.empty() ? 0 : walks[0].columns;
  for (std::size_t i = 0; i < n; ++i) q.idf[i] = phrase_idf(rows, walks[i].count);

  std::vector<std::size_t> at(n, 0);
  while (true) {
    // The next rowid in every walk: walks ascend, so each catches up with
    // the largest current one.
    sqlite3_int64 rowid = 0;
    bool ended = false;
    for (std::size_t i = 0; i < n && !ended; ++i) {
      if (at[i] >= walks[i].rowids.size())
        ended = true;
      else
        rowid = std::max(rowid, walks[i].rowids[at[i]]);
    }
    if (ended) break;
    bool everywhere = true;
    for (std::size_t i = 0; i < n; ++i) {
      while (at[i] < walks[i].rowids.size() && walks[i].rowids[at[i]] < rowid) ++at[i];
      if (at[i] >= walks[i].rowids.size() || walks[i].rowids[at[i]] != rowid) everywhere = false;
    }
    if (!everywhere) continue;
    double shortest = 0;
    for (std::size_t c = 0; c < columns; ++c) {
      int end = 0;
      for (std::size_t i = 0; i < n; ++i) end = std::max(end, walks[i].ends[at[i] * columns + c]);
      shortest += end;
    }
    for (std::size_t i = 0; i < n; ++i) q.freq[i] = walks[i].freqs[at[i]++];
    if (!rank_candidate(q, rowid, shortest, docsize, columns)) {
      readable = false;
      return SQLITE_OK;
    }
  }
  return SQLITE_OK;
}

// The same for a query of phrases that must all match.
int rank_all_phrases(const Fts5ExtensionApi* api, Fts5Context* fts, const AndForm& form,
                     TopRankQuery& q, const std::vector<double>& weights, DocsizeReader& docsize,
                     sqlite3_int64 rows, bool& readable) {
  const std::size_t n = q.idf.size();
  const std::size_t columns = weights.size();
  std::vector<PhraseWalk> walks(n, PhraseWalk{&weights, columns});
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<sqlite3_int64> estimate(n, rows);
  int rc = form.rarest_first ? rarest_first(api, fts, rows, order, estimate) : SQLITE_OK;
  for (std::size_t k = 0; rc == SQLITE_OK && k < n; ++k) {
    PhraseWalk& walk = walks[order[k]];
    auto kept = static_cast<std::size_t>(estimate[order[k]]);
    if (k > 0) {
      walk.filter = &walks[order[k - 1]];
      kept = std::min(kept, walk.filter->rowids.size());
    }
    walk.rowids.reserve(kept);
    walk.freqs.reserve(kept);
    walk.ends.reserve(kept * columns);
    rc = api->xQueryPhrase(fts, static_cast<int>(order[k]), &walk, collect_phrase_row);
  }
  if (rc != SQLITE_OK) return rc;
  return rank_rows_of_every_walk(q, walks, docsize, rows, readable);
}

// Rows of several phrases that stand for one in the sum (a prefix written
// as its terms: see kTopGroupedPageFunction): each phrase's walk adds its
// hits to its rows, kept by rowid in blocks, as the walks each ascend but
// not together. A row is counted once, however many of them hit it.
struct GroupWalk {
  static constexpr int kBlockBits = 12;
  static constexpr std::size_t kBlockRows = std::size_t{1} << kBlockBits;
  // Rowids up to here keep the block table small; a larger one is left to
  // the other forms.
  static constexpr sqlite3_int64 kRowids = sqlite3_int64{1} << 31;
  struct Block {
    std::vector<double> freqs;
    std::vector<int> ends;  // rows x columns
    std::vector<bool> seen;
  };
  const std::vector<double>* weights;
  std::size_t columns;
  std::vector<std::unique_ptr<Block>> blocks{};
  sqlite3_int64 count = 0;
  bool kept = true;  // every rowid fitted
};

int gather_group_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* user) {
  auto* walk = static_cast<GroupWalk*>(user);
  const sqlite3_int64 rowid = api->xRowid(fts);
  if (rowid < 0 || rowid >= GroupWalk::kRowids) {
    walk->kept = false;
    return SQLITE_DONE;
  }
  const auto b = static_cast<std::size_t>(rowid >> GroupWalk::kBlockBits);
  if (b >= walk->blocks.size()) walk->blocks.resize(b + 1);
  auto& block = walk->blocks[b];
  if (!block) {
    block = std::make_unique<GroupWalk::Block>();
    block->freqs.assign(GroupWalk::kBlockRows, 0.0);
    block->ends.assign(GroupWalk::kBlockRows * walk->columns, 0);
    block->seen.assign(GroupWalk::kBlockRows, false);
  }
  const auto i = static_cast<std::size_t>(rowid) & (GroupWalk::kBlockRows - 1);
  if (!block->seen[i]) {
    block->seen[i] = true;
    ++walk->count;
  }
  return read_phrase_hits(api, fts, *walk->weights, &block->ends[i * walk->columns],
                          block->freqs[i]);
}

// Calls `row(rowid, freq, ends)` for each of the group's rows in rowid
// order (`ends` its columns' tokens up to the last hit) until it returns
// false; false then.
template <class Row>
bool each_group_row(const GroupWalk& group, Row row) {
  for (std::size_t b = 0; b < group.blocks.size(); ++b) {
    const GroupWalk::Block* block = group.blocks[b].get();
    if (!block) continue;
    for (std::size_t i = 0; i < GroupWalk::kBlockRows; ++i) {
      if (!block->seen[i]) continue;
      const auto rowid = static_cast<sqlite3_int64>((b << GroupWalk::kBlockBits) | i);
      if (!row(rowid, block->freqs[i], &block->ends[i * group.columns])) return false;
    }
  }
  return true;
}

// The group's rows as one phrase's walk, kept as collect_phrase_row keeps
// them (only the filter's rows, all counted).
void gathered_walk(const GroupWalk& group, PhraseWalk& walk) {
  walk.count = group.count;
  auto kept = static_cast<std::size_t>(group.count);
  if (walk.filter) kept = std::min(kept, walk.filter->rowids.size());
  walk.rowids.reserve(kept);
  walk.freqs.reserve(kept);
  walk.ends.reserve(kept * group.columns);
  each_group_row(group, [&](sqlite3_int64 rowid, double freq, const int* ends) {
    if (passes_filter(walk, rowid)) {
      walk.rowids.push_back(rowid);
      walk.freqs.push_back(freq);
      walk.ends.insert(walk.ends.end(), ends, ends + group.columns);
    }
    return true;
  });
}

// A query that is one group alone, ranked straight from its blocks.
int rank_group_alone(TopRankQuery& q, const GroupWalk& group, DocsizeReader& docsize,
                     sqlite3_int64 rows, bool& readable) {
  q.idf[0] = phrase_idf(rows, group.count);
  readable = each_group_row(group, [&](sqlite3_int64 rowid, double freq, const int* ends) {
    q.freq[0] = freq;
    return rank_candidate(q, rowid, std::accumulate(ends, ends + group.columns, 0.0), docsize,
                          group.columns);
  });
  return SQLITE_OK;
}

// The same for phrases that must all match, where `units` phrases in turn
// (in the expression's order) stand for one of the sum's.
int rank_grouped_phrases(const Fts5ExtensionApi* api, Fts5Context* fts,
                         const std::vector<int>& units, TopRankQuery& q,
                         const std::vector<double>& weights, DocsizeReader& docsize,
                         sqlite3_int64 rows, bool& readable) {
  const std::size_t columns = weights.size();
  std::vector<PhraseWalk> walks(units.size(), PhraseWalk{&weights, columns});
  int phrase = 0;
  for (std::size_t k = 0; k < units.size(); ++k) {
    PhraseWalk& walk = walks[k];
    if (k > 0) walk.filter = &walks[k - 1];
    if (units[k] == 1) {
      if (int rc = api->xQueryPhrase(fts, phrase++, &walk, collect_phrase_row); rc != SQLITE_OK)
        return rc;
      continue;
    }
    GroupWalk group{&weights, columns};
    for (int i = 0; i < units[k] && group.kept; ++i) {
      if (int rc = api->xQueryPhrase(fts, phrase++, &group, gather_group_row); rc != SQLITE_OK)
        return rc;
    }
    if (!group.kept) {
      readable = false;
      return SQLITE_OK;
    }
    if (units.size() == 1) return rank_group_alone(q, group, docsize, rows, readable);
    gathered_walk(group, walk);
  }
  return rank_rows_of_every_walk(q, walks, docsize, rows, readable);
}

// What every page form reads first: bm25's figures of the table, the
// weights, and the reader of rows' lengths.
struct PageStart {
  TopRankQuery q;
  std::vector<double> weights;
  DocsizeReader docsize;
  sqlite3_int64 rows = 0;
};

// false with `out` answered (an error) when the page cannot start.
bool start_page(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* out,
                const RankArgs& a, std::size_t sums, PageStart& p) {
  const auto columns = static_cast<std::size_t>(std::max(api->xColumnCount(fts), 0));
  p.q.limit = a.limit;
  p.q.idf.assign(sums, 0.0);
  p.q.freq.assign(sums, 0.0);
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &p.rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(out, rc);
    return false;
  }
  p.q.avgdl = static_cast<double>(tokens) / static_cast<double>(p.rows);
  // bm25's weight of each column, read once.
  p.weights.assign(columns, 1.0);
  for (std::size_t c = 0; c < columns && static_cast<int>(c) < a.weights; ++c) {
    p.weights[c] = sqlite3_value_double(a.values[c + 1]);
  }
  p.docsize.db = sqlite3_context_db_handle(out);
  return true;
}

// The ranking's answer: an error code, NULL when a length could not be
// read, else the page as fts_rank.h describes it.
void answer_page(sqlite3_context* out, int rc, bool readable, TopRankQuery& q) {
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(out, rc);
    return;
  }
  if (!readable) {
    sqlite3_result_null(out);
    return;
  }
  std::sort_heap(q.best.begin(), q.best.end());
  std::vector<unsigned char> blob;
  blob.reserve(q.best.size() * 16);
  for (const auto& [value, rowid] : q.best) {
    unsigned char bytes[16];
    std::memcpy(bytes, &rowid, 8);
    std::memcpy(bytes + 8, &value, 8);
    blob.insert(blob.end(), bytes, bytes + 16);
  }
  sqlite3_result_blob(out, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
}

// A query of one phrase, or (registered as the AND form) of phrases that
// must all match: the whole page in one call. Walks of the phrases' rows
// (by FTS5 itself, not one SQL row each) give both bm25's count of them,
// for its IDF, and each row's hits; the rows in every walk are the query's,
// and only those that can still reach the page have their length read.
// NULL for any other query, or when a length cannot be read (the caller
// then ranks row by row).
void top_page(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* out, int nval,
              sqlite3_value** args) {
  if (nval < 1) {
    sqlite3_result_error(out, "kiv_bm25_page needs a limit", -1);
    return;
  }
  const int phrases = api->xPhraseCount(fts);
  const auto* and_form = static_cast<const AndForm*>(api->xUserData(fts));
  if (phrases < 1 || (phrases > 1 && !and_form)) {
    sqlite3_result_null(out);
    return;
  }
  PageStart p;
  if (!start_page(api, fts, out, rank_args(nval, args), static_cast<std::size_t>(phrases), p))
    return;
  bool readable = true;
  const int rc =
      phrases == 1
          ? rank_one_phrase(api, fts, p.q, p.weights, p.docsize, p.rows, readable)
          : rank_all_phrases(api, fts, *and_form, p.q, p.weights, p.docsize, p.rows, readable);
  answer_page(out, rc, readable, p.q);
}

// How many phrases stand for each of the sum's, from a text like "1 3 1";
// nothing unless they are all the query's phrases.
std::optional<std::vector<int>> read_units(sqlite3_value* text, int phrases) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(text));
  if (!p) return std::nullopt;
  std::vector<int> units;
  int total = 0;
  while (*p) {
    if (*p == ' ' && !units.empty()) ++p;
    int n = 0;
    const char* digits = p;
    for (; *p >= '0' && *p <= '9' && n <= phrases; ++p) n = n * 10 + (*p - '0');
    if (p == digits || n < 1 || n > phrases - total) return std::nullopt;
    units.push_back(n);
    total += n;
  }
  if (total != phrases) return std::nullopt;
  return units;
}

// A group's hits are summed term by term, bm25's in the order of the
// tokens: the same sum only where no step rounds, as with whole weights.
bool whole_weights(const std::vector<double>& weights) {
  return std::ranges::all_of(weights,
                             [](double w) { return std::abs(w) < 1e9 && w == std::floor(w); });
}

void grouped_page(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* out, int nval,
                  sqlite3_value** args) {
  if (nval < 2) {
    sqlite3_result_error(out, "kiv_bm25_grouped_page needs its groups and a limit", -1);
    return;
  }
  const auto units = read_units(args[0], api->xPhraseCount(fts));
  if (!units) {
    sqlite3_result_null(out);
    return;
  }
  PageStart p;
  if (!start_page(api, fts, out, rank_args(nval - 1, args + 1), units->size(), p)) return;
  if (!whole_weights(p.weights)) {
    sqlite3_result_null(out);
    return;
  }
  bool readable = true;
  const int rc =
      rank_grouped_phrases(api, fts, *units, p.q, p.weights, p.docsize, p.rows, readable);
  answer_page(out, rc, readable, p.q);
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
  return api->xCreateFunction(api, kTopRankFunction, nullptr, top_rank, nullptr) == SQLITE_OK &&
         api->xCreateFunction(api, kTopPageFunction, nullptr, top_page, nullptr) == SQLITE_OK &&
         api->xCreateFunction(api, kTopAndPageFunction, &kInTheirOrder, top_page, nullptr) ==
             SQLITE_OK &&
         api->xCreateFunction(api, kTopExactAndPageFunction, &kRarestFirst, top_page, nullptr) ==
             SQLITE_OK &&
         api->xCreateFunction(api, kTopGroupedPageFunction, nullptr, grouped_page, nullptr) ==
             SQLITE_OK;
}

}  // namespace kiv::store
