// A top-N form of FTS5's bm25 for the first page of a ranked search.
//
// `kiv_bm25_top(fts, limit, weights...)` returns, for every row that can
// still reach the best `limit` of its query, the value FTS5's own
// `bm25(fts, weights...)` gives (the same arithmetic, bit for bit). A row
// that cannot, because even its smallest possible length would rank it
// behind `limit` rows already seen, gets a value no better than the worst of
// those instead, without the length lookup that dominates bm25's cost. The
// rows are scanned in ascending rowid order, so ordering by the value and
// then the rowid, limited to `limit`, gives exactly bm25's first page.
#pragma once

#include <sqlite3.h>

namespace kiv::store {

inline constexpr const char* kTopRankFunction = "kiv_bm25_top";

// `kiv_bm25_page(fts, limit, weights...)`, for a query of one phrase: the
// same page in one call, as a blob of (rowid, value) pairs of 8 bytes each in
// native order, best first; NULL for a query of more phrases.
inline constexpr const char* kTopPageFunction = "kiv_bm25_page";
// The same for a query that is only phrases joined by AND, which the caller
// knows from its text: the page of all its phrases.
inline constexpr const char* kTopAndPageFunction = "kiv_bm25_and_page";
// The same again for phrases without a prefix (no `"…"*`), which walks the
// phrase in the fewest rows first; the page is the same.
inline constexpr const char* kTopExactAndPageFunction = "kiv_bm25_exact_and_page";
// `kiv_bm25_grouped_page(fts, groups, limit, weights...)`: the page of an
// AND in which some phrases stand together for one, as the caller wrote them
// (a prefix as its terms joined by OR). `groups` says how many phrases, in
// the expression's order, stand for each of bm25's, as "1 3 1"; a group
// counts as one phrase hit wherever any of its phrases is. NULL when the
// groups do not add up to the query's phrases, or for weights that are not
// whole numbers.
inline constexpr const char* kTopGroupedPageFunction = "kiv_bm25_grouped_page";

// Registers the functions on the connection; false when its SQLite has no
// FTS5 or refuses the registration.
bool register_top_rank_function(sqlite3* db);

}  // namespace kiv::store
