// The statement the ranked page ran before its top-N form: every match
// ranked before the limit applies (the baseline of the query classes).
#pragma once

inline constexpr const char* kFullRankStatement =
    "SELECT i.message_pk, bm25(fts, 8.0, 2.0, 1.0, 1.0, 4.0, 3.0) "
    "FROM fts JOIN fts_index i ON i.fts_rowid = fts.rowid "
    "WHERE fts.fts MATCH ?1 "
    "ORDER BY 2 LIMIT ?2";
