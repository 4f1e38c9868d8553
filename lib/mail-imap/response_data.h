// Typed readings of parsed responses: capabilities, response codes, FETCH
// items, LIST, STATUS, SEARCH and ID data.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail-imap/error.h"
#include "mail-imap/response.h"

namespace kiv::imap {

std::optional<uint64_t> number_of(const Value& v);

// From "* CAPABILITY ..." or a "[CAPABILITY ...]" code; empty for others.
std::vector<std::string> capabilities_of(const Response& r);
// Capability atoms compare ignoring ASCII case.
bool has_capability(const std::vector<std::string>& caps, std::string_view name);

// A uid-set such as "3:5,9" as inclusive ranges (a "*" is not a UID here).
using UidRanges = std::vector<std::pair<uint32_t, uint32_t>>;
std::optional<UidRanges> parse_uid_set(std::string_view text);

std::optional<uint32_t> uid_validity_of(const ResponseCode& code);
std::optional<uint32_t> uid_next_of(const ResponseCode& code);
// [HIGHESTMODSEQ n] with n from 1 to 2^63-1 (RFC 7162); nullopt otherwise.
std::optional<uint64_t> highest_modseq_of(const ResponseCode& code);

struct AppendUid {
  uint32_t uid_validity = 0;
  UidRanges uids;
};
std::optional<AppendUid> append_uid_of(const ResponseCode& code);

struct CopyUid {
  uint32_t uid_validity = 0;
  UidRanges source;
  UidRanges destination;
};
std::optional<CopyUid> copy_uid_of(const ResponseCode& code);

struct FetchItems {
  uint32_t sequence = 0;
  std::optional<uint32_t> uid;
  std::optional<std::vector<std::string>> flags;
  std::optional<uint64_t> rfc822_size;
  // The whole message: the first of "BODY[]" (also the answer to
  // BODY.PEEK[]) and "RFC822" that carries data; nullopt when absent or NIL.
  std::optional<std::string> body;
  // The header of the whole message: the first of "BODY[HEADER]",
  // "BODY[HEADER.FIELDS (...)]" (and .NOT) and "RFC822.HEADER" with data.
  std::optional<std::string> header;
};
std::expected<FetchItems, ImapError> fetch_items_of(const Response& r);
// The same, moving the literals out of `r` instead of copying them.
std::expected<FetchItems, ImapError> take_fetch_items(Response&& r);

struct ListEntry {
  std::vector<std::string> attributes;
  std::optional<std::string> delimiter;  // nullopt for NIL
  std::string name;                      // raw (modified UTF-7) name
};
std::expected<ListEntry, ImapError> list_entry_of(const Response& r);

struct StatusEntry {
  std::string name;
  std::vector<std::pair<std::string, uint64_t>> items;  // upper-cased names
  std::optional<uint64_t> item(std::string_view name) const;
};
std::expected<StatusEntry, ImapError> status_entry_of(const Response& r);

std::expected<std::vector<uint32_t>, ImapError> search_numbers_of(const Response& r);
// "* ESEARCH (TAG "<tag>") UID ALL <set>" (RFC 4731) as the ranges of ALL,
// empty when the answer has no ALL (nothing matched); nullopt for data
// that is not the answer to `tag`.
std::expected<std::optional<UidRanges>, ImapError> esearch_all_of(const Response& r,
                                                                  std::string_view tag);

// "* ID (...)" or "* ID NIL"; a NIL value is nullopt.
using IdFields = std::vector<std::pair<std::string, std::optional<std::string>>>;
std::expected<IdFields, ImapError> id_fields_of(const Response& r);

}  // namespace kiv::imap
