#include "mail-ai/send/whitelist.h"

#include "base/text.h"
#include "mail-smtp/address.h"

namespace kiv::ai {
namespace {

// Characters that only a display name, comment, group, list or quoted
// part would carry; their presence means the text is more than an address.
bool is_addr_spec_char(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return false;
  if (text::is_white_space(c)) return false;
  switch (c) {
    case U'"':
    case U'(':
    case U')':
    case U',':
    case U':':
    case U';':
    case U'<':
    case U'>':
    case U'\\':
    case U'\uFF0C':  // the full-width separators the parser splits at
    case U'\uFF1B':
      return false;
    default:
      return true;
  }
}

// The address the sending path would use, when the text is exactly one
// bare address and nothing else.
std::optional<std::string> bare_address(std::string_view text) {
  if (text.empty() || !text::is_valid_utf8(text)) return std::nullopt;
  std::size_t pos = 0;
  while (auto c = text::next_char(text, pos)) {
    if (!is_addr_spec_char(*c)) return std::nullopt;
  }
  auto parsed = smtp::parse_single_mailbox(text);
  if (!parsed || !parsed->name.empty() || parsed->address != text) return std::nullopt;
  if (parsed->address.find('@') != parsed->address.rfind('@')) return std::nullopt;
  return std::move(parsed->address);
}

bool equal_ignoring_ascii_case(std::string_view entry, std::string_view value) {
  const std::string_view trimmed = text::trim(entry);
  return trimmed.size() == value.size() && text::equals_ignore_ascii_case(trimmed, value);
}

}  // namespace

std::optional<WhitelistEntry> match_recipient_whitelist(std::span<const WhitelistEntry> entries,
                                                        std::string_view recipient) {
  const std::optional<std::string> address = bare_address(text::trim(recipient));
  if (!address) return std::nullopt;
  for (const WhitelistEntry& entry : entries) {
    if (!entry.domainRule && equal_ignoring_ascii_case(entry.value, *address)) return entry;
  }
  const std::string_view domain = std::string_view(*address).substr(address->rfind('@'));
  for (const WhitelistEntry& entry : entries) {
    if (entry.domainRule && equal_ignoring_ascii_case(entry.value, domain)) return entry;
  }
  return std::nullopt;
}

}  // namespace kiv::ai
