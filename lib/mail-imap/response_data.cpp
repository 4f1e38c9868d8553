/*
 * Reads typed results out of the generic Response and Value trees that the parser builds. Each
 * reader first checks the name, then the count and kinds of the values, and copies out what it
 * needs; one FETCH reader moves the large strings instead. Response codes that do not fit give
 * nullopt, while most data readers return a parse error. Response and code names are compared
 * exactly because the parser has upper-cased them, whereas atoms inside the data are compared
 * ignoring case. No state is kept between calls.
 */
#include "mail-imap/response_data.h"

#include <charconv>
#include <type_traits>

#include "base/text.h"

namespace kiv::imap {
namespace {

std::unexpected<ImapError> unexpected_data() {
  return std::unexpected(ImapError{ImapErrorKind::parse, kUnexpectedResponse});
}

// Refuses a value above 4294967295 instead of cutting it down to 32 bits.
std::optional<uint32_t> number32(const Value& v) {
  auto n = number_of(v);
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

std::optional<uint32_t> uid_number(std::string_view s) {
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

// The whole atom must be digits that fit 64 bits: "12a" fails because the conversion stops early,
// and a quoted "12" fails because it is not an atom.
std::optional<uint64_t> number_of(const Value& v) {
  if (v.kind != Value::Kind::atom || v.text.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (ec != std::errc() || end != v.text.data() + v.text.size()) return std::nullopt;
  return n;
}

std::vector<std::string> capabilities_of(const Response& r) {
  const std::vector<Value>* values = nullptr;
  // A data response wins over a response code; with neither, the pointer stays null and the list
  // comes back empty.
  if (r.name == "CAPABILITY")
    values = &r.data;
  else if (r.code && r.code->name == "CAPABILITY")
    values = &r.code->args;
  std::vector<std::string> out;
  if (!values) return out;
  for (const auto& v : *values)
    if (v.kind == Value::Kind::atom) out.push_back(v.text);
  return out;
}

bool has_capability(const std::vector<std::string>& caps, std::string_view name) {
  for (const auto& c : caps)
    if (text::equals_ignore_ascii_case(c, name)) return true;
  return false;
}

// Works through the text one comma at a time and keeps the order given, without merging. "9:7,12"
// gives the ranges 7 to 9 and 12 to 12: a single number is its own upper end, and reversed ends
// are swapped.
std::optional<UidRanges> parse_uid_set(std::string_view text) {
  UidRanges out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    size_t colon = part.find(':');
    auto lo = uid_number(part.substr(0, colon));
    auto hi = colon == std::string_view::npos ? lo : uid_number(part.substr(colon + 1));
    if (!lo || !hi) return std::nullopt;
    out.emplace_back(std::min(*lo, *hi), std::max(*lo, *hi));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    // A comma must be followed by another part, so "3," is refused. In "3,,5" the empty part
    // already fails in uid_number().
    if (text.empty()) return std::nullopt;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A code that the parser kept as raw text can also have one argument, but number32() refuses it
// unless it is a plain number.
std::optional<uint32_t> uid_validity_of(const ResponseCode& code) {
  if (code.name != "UIDVALIDITY" || code.args.size() != 1) return std::nullopt;
  return number32(code.args[0]);
}

std::optional<uint32_t> uid_next_of(const ResponseCode& code) {
  if (code.name != "UIDNEXT" || code.args.size() != 1) return std::nullopt;
  return number32(code.args[0]);
}

std::optional<uint64_t> highest_modseq_of(const ResponseCode& code) {
  if (code.name != "HIGHESTMODSEQ" || code.args.size() != 1) return std::nullopt;
  auto n = number_of(code.args[0]);
  if (!n || *n == 0 || *n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return n;
}

std::optional<AppendUid> append_uid_of(const ResponseCode& code) {
  if (code.name != "APPENDUID" || code.args.size() != 2) return std::nullopt;
  auto validity = number32(code.args[0]);
  auto uids = parse_uid_set(code.args[1].text);
  // The set parser sees only the text, so the kind is checked here to keep a quoted string from
  // passing as a set.
  if (!validity || !uids || code.args[1].kind != Value::Kind::atom) return std::nullopt;
  return AppendUid{*validity, std::move(*uids)};
}

std::optional<CopyUid> copy_uid_of(const ResponseCode& code) {
  if (code.name != "COPYUID" || code.args.size() != 3) return std::nullopt;
  auto validity = number32(code.args[0]);
  auto source = parse_uid_set(code.args[1].text);
  auto destination = parse_uid_set(code.args[2].text);
  if (!validity || !source || !destination) return std::nullopt;
  return CopyUid{*validity, std::move(*source), std::move(*destination)};
}

namespace {

bool is_message_header_section(const Value& key) {
  if (key.is_atom("RFC822.HEADER")) return true;
  // A section of the whole message, not of a part ("BODY[1.HEADER]").
  if (!text::starts_with_ignore_ascii_case(key.text, "BODY[HEADER")) return false;
  // Skips the 11 characters of "BODY[HEADER", which the test above has found. What remains is "]"
  // for the full header, or ".FIELDS (From)]" for chosen fields.
  std::string_view rest = std::string_view(key.text).substr(11);
  return rest.starts_with("]") || text::starts_with_ignore_ascii_case(rest, ".FIELDS");
}

// `R` is `const Response` (values are copied) or `Response` (moved out).
template <class R>
std::expected<FetchItems, ImapError> read_fetch_items(R& r) {
  // The items must come in key and value pairs. This relies on the parser keeping
  // "BODY[HEADER.FIELDS (A B)]" as one atom; split at its spaces, it would shift every later pair.
  if (r.name != "FETCH" || !r.number || r.data.size() != 1 || r.data[0].kind != Value::Kind::list ||
      r.data[0].items.size() % 2 != 0)
    return unexpected_data();
  FetchItems out;
  out.sequence = *r.number;
  auto& items = r.data[0].items;
  // Fills the slot from the first string and accepts later ones without using them. NIL is valid
  // but leaves the slot as it is, so another key can still fill it; an atom or a list is an error.
  auto take = [](std::optional<std::string>& slot, auto& value) -> bool {
    if (value.kind == Value::Kind::nil) return true;
    if (value.kind != Value::Kind::string) return false;
    if (!slot) {
      if constexpr (std::is_const_v<std::remove_reference_t<decltype(value)>>)
        slot = value.text;
      else
        slot = std::move(value.text);
    }
    return true;
  };
  // A key that no branch knows is skipped together with its value, so extra items do not fail the
  // response.
  for (size_t i = 0; i < items.size(); i += 2) {
    const Value& key = items[i];
    auto& value = items[i + 1];
    if (key.kind != Value::Kind::atom) return unexpected_data();
    if (key.is_atom("UID")) {
      out.uid = number32(value);
      if (!out.uid) return unexpected_data();
    } else if (key.is_atom("FLAGS")) {
      if (value.kind != Value::Kind::list) return unexpected_data();
      std::vector<std::string> flags;
      for (const auto& f : value.items) {
        if (f.kind != Value::Kind::atom) return unexpected_data();
        flags.push_back(f.text);
      }
      // Assigned even when the list is empty, so "FLAGS ()" differs from an answer without FLAGS.
      out.flags = std::move(flags);
    } else if (key.is_atom("RFC822.SIZE")) {
      out.rfc822_size = number_of(value);
      if (!out.rfc822_size) return unexpected_data();
    } else if (key.is_atom("BODY[]") || key.is_atom("RFC822")) {
      if (!take(out.body, value)) return unexpected_data();
    } else if (is_message_header_section(key)) {
      if (!take(out.header, value)) return unexpected_data();
    }
  }
  return out;
}

}  // namespace

std::expected<FetchItems, ImapError> fetch_items_of(const Response& r) {
  return read_fetch_items(r);
}

// Inside the function `r` is an lvalue, so the template sees a non-const Response and takes the
// moving branch. The strings in `r` may be gone afterwards, even when an error is returned.
std::expected<FetchItems, ImapError> take_fetch_items(Response&& r) { return read_fetch_items(r); }

std::expected<ListEntry, ImapError> list_entry_of(const Response& r) {
  if ((r.name != "LIST" && r.name != "LSUB") || r.data.size() != 3 ||
      r.data[0].kind != Value::Kind::list || !(r.data[2].is_string_like()))
    return unexpected_data();
  ListEntry out;
  for (const auto& a : r.data[0].items) {
    if (a.kind != Value::Kind::atom) return unexpected_data();
    out.attributes.push_back(a.text);
  }
  // The delimiter must be a quoted string or literal, or NIL for none; a bare atom is refused.
  if (r.data[1].kind == Value::Kind::string)
    out.delimiter = r.data[1].text;
  else if (r.data[1].kind != Value::Kind::nil)
    return unexpected_data();
  out.name = r.data[2].text;
  return out;
}

std::optional<uint64_t> StatusEntry::item(std::string_view name) const {
  for (const auto& [k, v] : items)
    if (text::equals_ignore_ascii_case(k, name)) return v;
  return std::nullopt;
}

std::expected<StatusEntry, ImapError> status_entry_of(const Response& r) {
  if (r.name != "STATUS" || r.data.size() != 2 || !r.data[0].is_string_like() ||
      r.data[1].kind != Value::Kind::list || r.data[1].items.size() % 2 != 0)
    return unexpected_data();
  StatusEntry out;
  out.name = r.data[0].text;
  const auto& items = r.data[1].items;
  for (size_t i = 0; i < items.size(); i += 2) {
    auto n = number_of(items[i + 1]);
    // One bad pair refuses the whole entry, so a caller does not get a partial list of counts.
    if (items[i].kind != Value::Kind::atom || !n) return unexpected_data();
    out.items.emplace_back(text::ascii_upper(items[i].text), *n);
  }
  return out;
}

std::expected<std::vector<uint32_t>, ImapError> search_numbers_of(const Response& r) {
  if (r.name != "SEARCH") return unexpected_data();
  // A SEARCH response without numbers is a valid answer and gives an empty list.
  std::vector<uint32_t> out;
  for (const auto& v : r.data) {
    // A trailing "(MODSEQ n)" belongs to CONDSTORE; it is not a number.
    if (v.kind == Value::Kind::list) continue;
    auto n = number32(v);
    if (!n) return unexpected_data();
    out.push_back(*n);
  }
  return out;
}

std::expected<std::optional<UidRanges>, ImapError> esearch_all_of(const Response& r,
                                                                  std::string_view tag) {
  // This nullopt is a successful result, not an error, so a caller can pass over a response that
  // is not its own.
  if (r.name != "ESEARCH" || r.data.empty()) return std::nullopt;
  const Value& correlator = r.data[0];
  if (correlator.kind != Value::Kind::list || correlator.items.size() != 2 ||
      !correlator.items[0].is_atom("TAG") || !correlator.items[1].is_string_like() ||
      correlator.items[1].text != tag)
    return std::nullopt;
  size_t at = 1;
  // The UID marker has no value of its own and must be stepped over before reading pairs. In "(TAG
  // "a1") UID COUNT 2 ALL 4:5" the pairs start at index 2, COUNT is passed over and ALL gives the
  // range 4 to 5.
  if (at < r.data.size() && r.data[at].is_atom("UID")) ++at;
  UidRanges out;
  // Name and value pairs: MIN, MAX, COUNT, ALL and extensions.
  for (; at < r.data.size(); at += 2) {
    if (at + 1 >= r.data.size() || r.data[at].kind != Value::Kind::atom) return unexpected_data();
    if (!r.data[at].is_atom("ALL")) continue;
    if (r.data[at + 1].kind != Value::Kind::atom) return unexpected_data();
    auto uids = parse_uid_set(r.data[at + 1].text);
    if (!uids) return unexpected_data();
    out = std::move(*uids);
  }
  return out;
}

std::expected<IdFields, ImapError> id_fields_of(const Response& r) {
  if (r.name != "ID" || r.data.size() != 1) return unexpected_data();
  IdFields out;
  // NIL means that no fields were sent, which is a valid, empty answer.
  if (r.data[0].kind == Value::Kind::nil) return out;
  if (r.data[0].kind != Value::Kind::list || r.data[0].items.size() % 2 != 0)
    return unexpected_data();
  const auto& items = r.data[0].items;
  for (size_t i = 0; i < items.size(); i += 2) {
    if (items[i].kind != Value::Kind::string && items[i].kind != Value::Kind::atom)
      return unexpected_data();
    // Stays nullopt for a NIL value, which keeps it apart from an empty string.
    std::optional<std::string> value;
    if (items[i + 1].kind == Value::Kind::string)
      value = items[i + 1].text;
    else if (items[i + 1].kind != Value::Kind::nil)
      return unexpected_data();
    out.emplace_back(items[i].text, std::move(value));
  }
  return out;
}

}  // namespace kiv::imap
