// A bound on how deep HTML nests before it reaches the tree builder. The HTML
// parser's tree building costs time in proportion to the depth of open
// elements (and of active formatting elements) for every token, so a message
// of nothing but nested tags takes time quadratic in its size. Browsers cap
// their tree builder's depth; this pre-scan does the same on the text: one
// linear pass that follows the tokenizer's states (tags with quoted
// attributes, comments, raw-text and RCDATA elements) and a model of the open
// elements (implied end tags, scopes, active formatting elements) and leaves
// out start tags, with their end tags, that would open an element past the
// cap. Text is never left out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::mail {

inline constexpr size_t kMaxHtmlNesting = 512;

// The HTML without the tags past `max_depth`, or nothing when no tag had to
// go (then the text is used as it is).
std::optional<std::string> cap_html_nesting(std::string_view html,
                                            size_t max_depth = kMaxHtmlNesting);

}  // namespace kiv::mail
