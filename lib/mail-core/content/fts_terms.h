// Text for the store's full-text index and the MATCH expressions that
// search it. The index keeps a run of CJK characters as one token, so both
// sides space CJK text out to single characters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::mail {

// White space runs collapsed to one space, trimmed, and a space put before
// every CJK character that is not the first of the output.
std::string fts_space_cjk(std::string_view text);

// The user's search text as "term"* / "c j k" phrases joined with " AND "
// (at most 16 terms), or nothing when no term remains. Query syntax
// characters inside a piece separate words as the tokenizer does, so a piece
// is the phrase the index holds; a piece without a letter or digit is no term.
std::optional<std::string> build_fts_match_query(std::string_view query);

}  // namespace kiv::mail
