/*
 * Fetches a JSON reply from a DNS-over-HTTPS resolver and boils it down to a sorted list of
 * distinct IPv4 addresses. The lookup hands the body to the parser, which passes each answer
 * record through one filter. A record that fails the filter is skipped, while a failed request, a
 * malformed reply or an empty final list gives the same network error, so a caller cannot tell
 * these causes apart.
 */
#include "mail-smtp/gmail_dns.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "mail-smtp/account.h"
#include "platform/http_client.h"

namespace kiv::smtp {
namespace {

MailError lookup_failure() { return MailError::network(std::string(kGmailResolutionFailed)); }

// Exactly four decimal numbers 0 to 255, no leading zeros, nothing else.
std::optional<std::uint32_t> parse_dotted_ipv4(std::string_view s) {
  std::uint32_t out = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    std::size_t digits = 0;
    unsigned value = 0;
    // Reading up to four digits lets "1234" be seen as too long below, and keeps the value at 9999
    // or less, so it cannot overflow.
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(s[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && s[0] == '0')) {
      return std::nullopt;
    }
    s.remove_prefix(digits);
    out = (out << 8) | value;
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

bool in(std::uint32_t a, std::uint32_t net, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (a & mask) == net;
}

// Covers 0.x.x.x, multicast and above (224 up), the three private ranges, loopback, link-local and
// the three documentation networks.
bool excluded(std::uint32_t a) {
  const std::uint32_t first = a >> 24;
  return first == 0 || first >= 224 || in(a, 0x0A000000, 8) || in(a, 0xAC100000, 12) ||
         in(a, 0xC0A80000, 16) || in(a, 0x7F000000, 8) || in(a, 0xA9FE0000, 16) ||
         in(a, 0xC0000200, 24) || in(a, 0xC6336400, 24) || in(a, 0xCB007100, 24);
}

}  // namespace

std::string format_ipv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

std::optional<std::uint32_t> select_gmail_answer_address(const DnsAnswer& answer) {
  // Type 1 is an A record; a CNAME listed in the same reply is passed over here.
  if (answer.type != 1) return std::nullopt;
  std::string_view name = answer.name;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (!text::equals_ignore_ascii_case(name, kGmailSmtpHost)) return std::nullopt;
  const auto address = parse_dotted_ipv4(answer.data);
  if (!address || excluded(*address)) return std::nullopt;
  return address;
}

std::expected<std::vector<std::uint32_t>, MailError> resolve_gmail_smtp(std::string_view body) {
  auto doc = json::parse_document(body);
  if (!doc || !doc->root().is_object()) return std::unexpected(lookup_failure());
  json::RecordReader reader(*doc, "DnsResponse");
  const auto status = reader.required<std::uint16_t>("Status");
  const auto truncated = reader.required<bool>("TC");
  auto answers = reader.defaulted_list(
      "Answer", "Answer",
      [](json::RecordReader& r) {
        DnsAnswer a;
        a.name = r.required<std::string>("name");
        a.type = r.required<std::uint16_t>("type");
        a.data = r.required<std::string>("data");
        return a;
      },
      json::Unknown::ignore);
  if (!reader.finish(json::Unknown::ignore)) return std::unexpected(lookup_failure());
  // Status 0 is the DNS code for no error. A truncated reply may lack addresses, so it is refused
  // whole.
  if (status != 0 || truncated) return std::unexpected(lookup_failure());
  std::vector<std::uint32_t> out;
  for (const DnsAnswer& a : answers) {
    if (auto address = select_gmail_answer_address(a)) out.push_back(*address);
  }
  if (out.empty()) return std::unexpected(lookup_failure());
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<std::vector<std::uint32_t>, MailError> lookup_gmail_smtp(
    const GmailDirectOptions& options) {
  platform::HttpRequest request;
  // The zero-length client subnet (%2F is an escaped slash) asks the resolver not to pass on part
  // of the caller's address.
  request.url = fmt::format("{}/resolve?name={}&type=A&edns_client_subnet=0.0.0.0%2F0",
                            options.resolver_origin, kGmailSmtpHost);
  platform::HttpOptions http;
  http.proxy = std::nullopt;
  http.https_only = true;
  http.connect_timeout = options.lookup_limit;
  http.total_timeout = options.lookup_limit;
  http.max_body = kDohMaxBody;
  http.ca_file = options.ca_file;
  auto response = platform::http_request(request, http);
  if (!response || response->status < 200 || response->status > 299) {
    return std::unexpected(lookup_failure());
  }
  return resolve_gmail_smtp(response->body);
}

}  // namespace kiv::smtp
