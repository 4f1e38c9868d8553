// Plain text out of parsed messages and HTML fragments: the one plain text
// of a message, entity decoding for the index and for plain-text
// alternatives, and the src-attribute helpers of image blocking.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mail-core/content/message.h"

namespace kiv::mail {

// The text body; else the HTML body through decode_html_entities; else "".
std::string message_plain_text(const ParsedMessage& message);

// Every tag with all that stands between its "<" and its ">" removed
// (nested brackets counted); character references and white space kept.
std::string strip_html_tags(std::string_view html);

// Tags dropped (a plain "<" / ">" depth count, no quoting), character
// references decoded, white space collapsed to single spaces.
std::string decode_html_entities(std::string_view html);

struct ByteRange {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the closing quote

  bool operator==(const ByteRange&) const = default;
};

// The first `src=` + quote + value + quote in `tag` (letters in any case).
std::optional<ByteRange> find_src_attribute(std::string_view tag, char quote);

// `tag` without its double-quoted src attribute, else without its
// single-quoted one, else unchanged.
std::string strip_src_attribute(std::string_view tag);

// HTML rendered as plain text for the text body of HTML-only mail: markup,
// comments and the head removed, a line break for each <br> and </p>,
// references decoded, words separated by single spaces.
std::string render_html_text(std::string_view html);

}  // namespace kiv::mail
