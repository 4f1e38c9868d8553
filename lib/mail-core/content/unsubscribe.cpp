/*
 * Finds the unsubscribe addresses a raw message offers in its top-level headers.
 * extract_unsubscribe unfolds the matching headers and gathers the bracketed items of every
 * List-Unsubscribe header into one list, then takes the first mailto and the first web address
 * from it. One-click is settled last, since it depends on the web address chosen.
 */
#include "mail-core/content/unsubscribe.h"

#include "mail-core/content/reply_headers.h"
#include "mail-core/content/sanitize_text.h"

namespace kiv::mail {

// An unclosed "<" ends the scan and text outside brackets is dropped: "<a>, b, < c >" gives "a"
// and "c". "<>" gives an empty item, which callers have to expect.
std::vector<std::string> angle_bracket_items(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t open = text.find('<', pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find('>', open + 1);
    if (close == std::string_view::npos) break;
    out.emplace_back(text::trim(text.substr(open + 1, close - open - 1)));
    pos = close + 1;
  }
  return out;
}

std::string unfold_header_text(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    char c = text[pos];
    if (c == '\r' || c == '\n') {
      ++pos;
      while (pos < text.size()) {
        size_t next = pos;
        if (!text::is_white_space(text::next_code_point(text, next))) break;
        pos = next;
      }
      continue;
    }
    out += c;
    ++pos;
  }
  return std::string(text::trim(out));
}

std::optional<UnsubscribeHeaders> extract_unsubscribe(std::string_view raw) {
  auto headers = read_top_level_headers(raw);
  if (!headers) return std::nullopt;
  std::string post;
  std::string list;
  for (const auto& h : *headers) {
    if (text::equals_ignore_ascii_case(h.name, "List-Unsubscribe-Post")) {
      // A later Post header replaces an earlier one, while List-Unsubscribe items add up.
      post = unfold_header_text(h.raw_value);
    } else if (text::equals_ignore_ascii_case(h.name, "List-Unsubscribe")) {
      for (const auto& entry : angle_bracket_items(unfold_header_text(h.raw_value))) {
        if (!entry.empty()) list += "<" + entry + ">, ";
      }
    }
  }
  UnsubscribeHeaders result;
  for (const auto& item : angle_bracket_items(list)) {
    if (item.size() < 7) continue;
    std::string lower = text::ascii_lower(item);
    if (lower.starts_with("mailto:")) {
      if (!result.mailto.empty()) continue;
      // The scheme is case-insensitive (RFC 3986): Mailto: is the same scheme.
      std::string_view v = item;
      while (text::starts_with_ignore_ascii_case(v, "mailto:")) v.remove_prefix(7);
      result.mailto = v;
    } else if ((lower.starts_with("https://") || lower.starts_with("http://")) &&
               result.http.empty()) {
      result.http = item;
    }
  }
  // One-click removal posts without asking the user, so never in the clear.
  if (text::starts_with_ignore_ascii_case(result.http, "https://")) {
    // Commas become spaces so that a comma-separated list also splits into single pieces.
    std::string pieces = post;
    for (char& c : pieces) {
      if (c == ',') c = ' ';
    }
    for (auto piece : text::split_white_space(pieces)) {
      if (text::equals_ignore_ascii_case(text::trim(piece), "list-unsubscribe=one-click")) {
        result.one_click = true;
      }
    }
  }
  if (text::trim(result.mailto).empty() && text::trim(result.http).empty()) return std::nullopt;
  return result;
}

}  // namespace kiv::mail
