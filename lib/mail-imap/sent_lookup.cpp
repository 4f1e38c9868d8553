/*
 * Builds the FETCH for the tail of a folder and picks the wanted message out of the answer.
 * sent_lookup_command makes the request; once its responses are in, find_delivery unpacks each
 * FETCH and hands the raw header block to header_carries_delivery_id, which reads it through
 * header_fields_of. Nothing here talks to the server or keeps state between calls.
 */
#include "mail-imap/sent_lookup.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "mail-core/content/mime.h"
#include "mail-imap/response_data.h"

namespace kiv::imap {

std::expected<Command, ImapError> sent_lookup_command(std::string tag, uint32_t exists) {
  // Comparing before subtracting keeps the unsigned value from wrapping. With 200 messages the
  // range is 73:200; with 128 or fewer it starts at 1.
  uint32_t first = exists > kSentLookupWindow - 1 ? exists - (kSentLookupWindow - 1) : 1;
  return CommandBuilder(std::move(tag), "FETCH")
      .raw(fmt::format("{}:{}", first, exists))
      .raw("(UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID X-KIV-DELIVERY-ID X-YV-MSGID)])")
      .finish();
}

std::vector<std::pair<std::string, std::string>> header_fields_of(std::string_view header) {
  std::string decoded = text::utf8_lossy(header);
  std::string_view rest = decoded;
  std::vector<std::pair<std::string, std::string>> fields;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) break;
    // The line is not blank here, so front() is valid. A fold adds its trimmed text without a
    // space: "<ab" followed by " cd>" gives "<abcd>".
    if (line.front() == ' ' || line.front() == '\t') {
      if (!fields.empty()) fields.back().second += trimmed;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields.emplace_back(text::ascii_lower(line.substr(0, colon)),
                        std::string(text::trim(line.substr(colon + 1))));
  }
  return fields;
}

bool header_carries_delivery_id(std::string_view header, std::string_view delivery_id) {
  for (const auto& [name, value] : header_fields_of(header)) {
    if (name == "x-yv-msgid") {
      std::string_view v = value;
      while (!v.empty() && (v.front() == '<' || v.front() == '>')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '<' || v.back() == '>')) v.remove_suffix(1);
      if (v == delivery_id) return true;
    } else if (name == "x-kiv-delivery-id" && value == delivery_id) {
      return true;
    }
  }
  // Reached only when neither delivery field matched; it parses the raw header, not the decoded
  // fields.
  auto parsed = mail::parse_message_summary(header);
  return parsed && parsed->message_id && *parsed->message_id == delivery_id;
}

std::optional<uint32_t> find_delivery(const std::vector<Response>& untagged,
                                      std::string_view delivery_id) {
  for (const Response& r : untagged) {
    if (r.name != "FETCH") continue;
    auto items = fetch_items_of(r);
    if (!items || !items->header) continue;
    // A match ends the search even when that response carried no UID.
    if (header_carries_delivery_id(*items->header, delivery_id)) return items->uid;
  }
  return std::nullopt;
}

}  // namespace kiv::imap
