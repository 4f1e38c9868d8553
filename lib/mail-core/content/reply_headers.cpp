/*
 * Works out whom a reply goes to and which threading headers it carries. Both entry points first
 * read the raw message's top-level headers into a vector, then pick single headers from it by
 * name, the last one winning. Recipients pass through one shared set of seen address keys, so an
 * address taken for an earlier field is left out of later ones, and the order of the calls decides
 * where it lands. Ids are checked before they are written into header lines.
 */
#include "mail-core/content/reply_headers.h"

#include <gmime/gmime.h>

#include <algorithm>

#include "mail-core/content/mime.h"
#include "mail-core/content/mime_header.h"
#include "mail-core/content/sanitize_text.h"
#include "mail-core/content/unsubscribe.h"

namespace kiv::mail {
namespace {

std::string address_key(std::string_view address) {
  return text::unicode_lower(text::trim(address));
}

// Address parts of an address header, groups flattened, entries without an
// address part left out.
void append_mailbox(InternetAddress* a, std::vector<std::string>& out) {
  if (!INTERNET_ADDRESS_IS_MAILBOX(a)) return;
  const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
  if (addr && *addr) out.emplace_back(addr);
}

std::vector<std::string> header_addresses(const std::string& value) {
  ensure_gmime_initialised();
  std::vector<std::string> out;
  InternetAddressList* list =
      internet_address_list_parse(nullptr, decode_address_source(value).c_str());
  if (!list) return out;
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (!INTERNET_ADDRESS_IS_GROUP(a)) {
      append_mailbox(a, out);
      continue;
    }
    InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a));
    // A group nested in this group is skipped, because append_mailbox takes mailboxes only.
    for (int j = 0; members && j < internet_address_list_length(members); ++j) {
      append_mailbox(internet_address_list_get_address(members, j), out);
    }
  }
  g_object_unref(list);
  return out;
}

// A Message-ID or References value as ids without angle brackets.
std::vector<std::string> message_ids(const std::string& raw) {
  std::string unfolded = unfold_header_text(raw);
  std::vector<std::string> ids = angle_bracket_items(unfolded);
  // A value without angle brackets counts as one id as it stands.
  if (ids.empty() && !unfolded.empty()) ids.push_back(unfolded);
  return ids;
}

}  // namespace

std::optional<std::vector<MessageHeader>> read_top_level_headers(std::string_view raw) {
  ensure_gmime_initialised();
  if (raw.empty()) return std::nullopt;
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  if (!message) return std::nullopt;
  std::vector<MessageHeader> out;
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message));
  for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* name = g_mime_header_get_name(h);
    const char* value = g_mime_header_get_raw_value(h);
    out.push_back({name ? name : "", value ? value : ""});
  }
  // The names and values belong to the message, so they are copied into strings before it is
  // released.
  g_object_unref(message);
  return out;
}

// The result points into `headers`, which must outlive it and stay unchanged; it is null when no
// header matches.
const std::string* last_header(const std::vector<MessageHeader>& headers, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& h : headers) {
    if (text::equals_ignore_ascii_case(h.name, name)) found = &h.raw_value;
  }
  return found;
}

std::string collect_reply_addresses(SeenAddresses& seen, const std::string* header_value) {
  std::string out;
  if (!header_value) return out;
  for (const auto& address : header_addresses(*header_value)) {
    // A repeated address is dropped within this header as well as across calls that share `seen`.
    if (!seen.insert(address_key(address)).second) continue;
    if (!out.empty()) out += ", ";
    out += address;
  }
  return out;
}

bool is_valid_message_id(std::string_view id) {
  // At 970 bytes the line "In-Reply-To: <id>" comes to 14 + 970 + 1 = 985, below the 998 that mail
  // allows for a line.
  if (id.empty() || id.size() > 970) return false;
  size_t pos = 0;
  while (pos < id.size()) {
    char32_t c = text::next_code_point(id, pos);
    // Line breaks are refused here, so an id cannot begin a header line of its own.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || text::is_white_space(c) || c == '<' || c == '>') {
      return false;
    }
  }
  return true;
}

std::expected<ReplyRecipients, MimeParseError> reply_addresses_from_raw(
    std::string_view raw, std::string_view own_address, bool reply_all) {
  auto headers = read_top_level_headers(raw);
  if (!headers) return std::unexpected(MimeParseError{"Invalid original message"});
  // The user's own address counts as seen from the start, which keeps it out of every field.
  SeenAddresses seen{address_key(own_address)};
  const std::string* source = last_header(*headers, "Reply-To");
  if (!source || header_addresses(*source).empty()) source = last_header(*headers, "From");
  ReplyRecipients r;
  r.to = collect_reply_addresses(seen, source);
  // With From a, To me and b, Cc b and c, a reply to all gives to "a, b" and cc "c". A plain reply
  // to one's own message finds no sender left and goes to its To addresses instead.
  if (reply_all) {
    std::string more = collect_reply_addresses(seen, last_header(*headers, "To"));
    if (!more.empty()) r.to += (r.to.empty() ? "" : ", ") + more;
    r.cc = collect_reply_addresses(seen, last_header(*headers, "Cc"));
  } else if (r.to.empty()) {
    r.to = collect_reply_addresses(seen, last_header(*headers, "To"));
  }
  return r;
}

std::expected<std::string, MimeParseError> reply_references_from_raw(std::string_view raw) {
  auto headers = read_top_level_headers(raw);
  if (!headers) return std::unexpected(MimeParseError{"Invalid original message"});
  const std::string* mid_header = last_header(*headers, "Message-ID");
  if (!mid_header) return std::string();
  std::vector<std::string> mids = message_ids(*mid_header);
  // A Message-ID header without an id leaves this empty and fails the check below; a missing
  // header is no failure.
  std::string mid = mids.empty() ? std::string() : mids.back();
  if (!is_valid_message_id(mid)) {
    return std::unexpected(MimeParseError{"Invalid original message identity"});
  }
  std::vector<std::string> refs;
  if (const std::string* r = last_header(*headers, "References")) {
    for (auto& id : message_ids(*r)) {
      // The first 30 valid ids are kept, and invalid ones do not count. The answered message's id
      // may follow as the 31st.
      if (refs.size() == 30) break;
      if (is_valid_message_id(id)) refs.push_back(std::move(id));
    }
  }
  if (std::find(refs.begin(), refs.end(), mid) == refs.end()) refs.push_back(mid);
  std::string joined;
  for (const auto& id : refs) {
    // Each further id goes on a folded line, whose leading space makes it part of the same header.
    if (!joined.empty()) joined += "\r\n ";
    joined += "<" + id + ">";
  }
  return "In-Reply-To: <" + mid + ">\r\nReferences: " + joined + "\r\n";
}

}  // namespace kiv::mail
