/*
 * Spaces out CJK text for full-text search and turns a user's input into a MATCH expression. The
 * query builder splits the input at white space, blanks syntax characters in each piece, drops
 * pieces without a token and quotes the rest. A piece with CJK goes through the same spacing
 * function that the index text needs, so a change to that spacing must reach both sides or CJK
 * searches stop matching. No state is kept between calls.
 */
#include "mail-core/content/fts_terms.h"

#include <glib.h>

#include <vector>

#include "base/text.h"

namespace kiv::mail {
namespace {

bool is_cjk(char32_t c) {
  // Hangul lies outside these ranges, so Korean words stay whole and are searched by prefix.
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2A6DF);
}

// The double quote must be in this set: each term is put between double quotes, and one inside it
// would end the phrase early.
bool is_removed_query_char(char32_t c) {
  switch (c) {
    case '!':
    case '"':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case ':':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

// The characters the index's tokenizer (unicode61) keeps in tokens: letters,
// numbers and private-use characters. Everything else separates tokens.
bool is_token_char(char32_t c) {
  // Setting bit 0x20 folds ASCII upper case to lower: 'A' (0x41) becomes 'a' (0x61).
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
    case G_UNICODE_PRIVATE_USE:
      return true;
    default:
      return false;
  }
}

bool contains_token_char(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size())
    if (is_token_char(*kiv::text::next_char(text, pos))) return true;
  return false;
}

bool contains_cjk(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size())
    if (is_cjk(*kiv::text::next_char(text, pos))) return true;
  return false;
}

constexpr std::size_t kMaxTerms = 16;

}  // namespace

std::string fts_space_cjk(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  bool pending = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = *kiv::text::next_char(text, pos);
    if (kiv::text::is_white_space(c)) {
      // White space is only remembered here, so leading and trailing runs leave nothing in the
      // output.
      if (!out.empty()) pending = true;
      continue;
    }
    // A CJK character takes one space whether or not white space came before it: "ab 漢字 c" becomes
    // "ab 漢 字 c".
    if (is_cjk(c) ? !out.empty() : pending) out.push_back(' ');
    pending = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

std::optional<std::string> build_fts_match_query(std::string_view query) {
  // Pieces: maximal runs without white space.
  std::vector<std::string_view> pieces;
  {
    std::size_t pos = 0;
    // npos means that no piece is open.
    std::size_t piece_start = std::string_view::npos;
    while (pos < query.size()) {
      const std::size_t start = pos;
      if (kiv::text::is_white_space(*kiv::text::next_char(query, pos))) {
        if (piece_start != std::string_view::npos) {
          pieces.push_back(query.substr(piece_start, start - piece_start));
          piece_start = std::string_view::npos;
        }
      } else if (piece_start == std::string_view::npos) {
        piece_start = start;
      }
    }
    if (piece_start != std::string_view::npos) pieces.push_back(query.substr(piece_start));
  }

  std::string result;
  std::size_t terms = 0;
  for (std::string_view piece : pieces) {
    if (terms >= kMaxTerms) break;
    // A removed character separates, as it does in the indexed text, so
    // INV-2024-001 becomes the phrase INV 2024 001 that the index holds.
    std::string cleaned;
    std::size_t pos = 0;
    while (pos < piece.size()) {
      const std::size_t start = pos;
      if (is_removed_query_char(*kiv::text::next_char(piece, pos))) {
        cleaned.push_back(' ');
      } else {
        cleaned.append(piece.substr(start, pos - start));
      }
    }
    // A phrase without a token matches nothing and would empty the whole
    // AND: such a piece is no term.
    if (!contains_token_char(cleaned)) continue;
    // Blanked characters at the edges leave spaces: "(foo)" is " foo " here and becomes "foo".
    const std::string term = kiv::text::collapse_white_space(cleaned);
    if (terms > 0) result += " AND ";
    if (contains_cjk(term)) {
      result += '"' + fts_space_cjk(term) + '"';
    } else {
      // The star makes the last word a prefix, so "inv"* also finds invoice.
      result += '"' + term + "\"*";
    }
    // Skipped pieces do not count towards the limit.
    ++terms;
  }
  if (terms == 0) return std::nullopt;
  return result;
}

}  // namespace kiv::mail
