#include "mail-smtp/address.h"

#include <gmime/gmime.h>

#include <memory>
#include <unordered_set>

#include "base/text.h"
#include "mail-core/content/mime.h"
#include "mail-smtp/header_lines.h"

namespace kiv::smtp {
namespace {

MailError invalid() { return MailError::invalid_argument(std::string(kInvalidAddressOrHeader)); }

// Separators outside quoted strings become commas; inside a quoted string a
// backslash protects the next character, so an escaped quote stays inside.
// Also checks that angle brackets outside quoted strings pair up: GMime's
// lenient parser would read "Foo <a@x.test" as an address, and its strict
// mode leaks memory on a stray ">", so the brackets are ours to check.
std::optional<std::string> normalise_separators(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool quoted = false;
  bool in_angle = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const std::optional<char32_t> c = text::next_char(text, pos);
    const std::string_view raw = text.substr(start, pos - start);
    if (quoted) {
      out += raw;
      if (*c == U'"') {
        quoted = false;
      } else if (*c == U'\\' && pos < text.size()) {
        const std::size_t escaped = pos;
        text::next_char(text, pos);
        out += text.substr(escaped, pos - escaped);
      }
      continue;
    }
    if (*c == U'"') {
      quoted = true;
      out += raw;
    } else if (*c == U';' || *c == U'\uFF0C' || *c == U'\uFF1B') {
      out += ',';
    } else {
      if (*c == U'<' || *c == U'>') {
        if (in_angle == (*c == U'<')) return std::nullopt;
        in_angle = *c == U'<';
      }
      out += raw;
    }
  }
  if (in_angle) return std::nullopt;
  return out;
}

// GMime's parser is lenient (a bare word parses as an address); an address
// we send to must have a local part and a domain and nothing that cannot
// stand in an SMTP path.
bool plausible_address(std::string_view addr) {
  const std::size_t at = addr.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == addr.size()) return false;
  for (unsigned char c : addr) {
    if (c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == ',') return false;
  }
  return text::is_valid_utf8(addr);
}

// GMime ends an address at a second "@" and drops the rest, so
// "a@x.test@y.test" would go to a@x.test. Where the address GMime gives
// stands in the text only with an "@" right behind it, the text named
// another address than the one found: refused. (An address GMime rewrote
// is not in the text as such and keeps its old reading.)
bool address_cut_short(std::string_view text, std::string_view addr) {
  bool found = false;
  for (std::size_t at = text.find(addr); at != std::string_view::npos;
       at = text.find(addr, at + 1)) {
    found = true;
    const std::size_t end = at + addr.size();
    if (end == text.size() || text[end] != '@') return false;
  }
  return found;
}

struct ListDeleter {
  void operator()(InternetAddressList* l) const { g_object_unref(l); }
};

}  // namespace

std::expected<std::vector<Mailbox>, MailError> parse_address_list(std::string_view text) {
  if (text::has_line_break(text)) return std::unexpected(invalid());
  const std::optional<std::string> normalised = normalise_separators(text);
  if (!normalised || normalised->find('\0') != std::string::npos) {
    return std::unexpected(invalid());
  }
  mail::ensure_gmime_initialised();
  std::unique_ptr<InternetAddressList, ListDeleter> list(
      internet_address_list_parse(nullptr, normalised->c_str()));
  if (!list || internet_address_list_length(list.get()) == 0) return std::unexpected(invalid());
  std::vector<Mailbox> out;
  for (int i = 0; i < internet_address_list_length(list.get()); ++i) {
    InternetAddress* a = internet_address_list_get_address(list.get(), i);
    if (!INTERNET_ADDRESS_IS_MAILBOX(a)) return std::unexpected(invalid());
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
    const char* name = internet_address_get_name(a);
    if (!addr || !plausible_address(addr) || address_cut_short(*normalised, addr))
      return std::unexpected(invalid());
    out.push_back({name ? std::string(name) : std::string(), std::string(addr)});
  }
  return out;
}

std::expected<Mailbox, MailError> parse_single_mailbox(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::unexpected(invalid());
  auto list = parse_address_list(trimmed);
  if (!list) return std::unexpected(list.error());
  if (list->size() != 1) return std::unexpected(invalid());
  return std::move(list->front());
}

std::string find_header_value(std::string_view message, std::string_view name) {
  std::string value;
  bool matched = false;
  HeaderLineReader reader(message);
  while (auto line = reader.next()) {
    if (is_continuation_line(*line)) {
      if (matched) {
        value += ' ';
        value += text::trim(*line);
      }
      continue;
    }
    const auto field = header_field_name(*line);
    matched = field && text::equals_ignore_ascii_case(*field, name);
    if (matched) {
      if (!value.empty()) value += ", ";
      value += text::trim(line->substr(line->find(':') + 1));
    }
  }
  return value;
}

std::expected<Envelope, MailError> assemble_outgoing_message(std::string_view message) {
  if (message.size() > kMaxMessageBytes) {
    return std::unexpected(MailError::invalid_argument(std::string(kMessageTooBig)));
  }
  auto from = parse_single_mailbox(find_header_value(message, "from"));
  if (!from) return std::unexpected(invalid());
  Envelope envelope{std::move(from->address), {}};
  std::unordered_set<std::string> seen;
  for (std::string_view field : {"to", "cc", "bcc"}) {
    const std::string value = find_header_value(message, field);
    const std::string_view trimmed = text::trim(value);
    if (trimmed.empty()) continue;
    auto list = parse_address_list(trimmed);
    if (!list) return std::unexpected(list.error());
    for (Mailbox& m : *list) {
      if (seen.insert(text::ascii_lower(m.address)).second) {
        envelope.recipients.push_back(std::move(m.address));
      }
    }
  }
  if (envelope.recipients.empty()) return std::unexpected(invalid());
  return envelope;
}

}  // namespace kiv::smtp
