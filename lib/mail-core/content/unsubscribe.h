// List-Unsubscribe (RFC 2369) and List-Unsubscribe-Post (RFC 8058): one mailto
// address, one web address and whether one-click removal is offered.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::mail {

struct UnsubscribeHeaders {
  std::string mailto;      // without its scheme
  std::string http;        // as written
  bool one_click = false;  // only for an https address
  bool operator==(const UnsubscribeHeaders&) const = default;
};

std::optional<UnsubscribeHeaders> extract_unsubscribe(std::string_view raw);

// The items written between angle brackets, trimmed, in order.
std::vector<std::string> angle_bracket_items(std::string_view text);

// The text without line breaks (and the white space after each), trimmed.
std::string unfold_header_text(std::string_view text);

}  // namespace kiv::mail
