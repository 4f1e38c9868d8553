// A pending AI draft as the assistant prepared it, the recipient it is
// locked to and its owner. Their compact JSON text is the stored record,
// what the web UI receives and what the approved-version hash covers, so
// the writer's bytes are fixed: keys in member order, every key present.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_value.h"

namespace kiv::ai {

// Members in the order of their JSON keys.
struct DraftView {
  std::string id;  // lower-case hyphenated UUID v4, given when saved
  std::string inReplyTo;
  std::string to;
  std::string subject;
  std::string body;    // the whole text, quoted block included
  std::string quoted;  // empty, or the tail of body after one empty line
  std::string accountId;
  std::uint64_t createdAt = 0;  // the turn time, Unix seconds

  bool operator==(const DraftView&) const = default;
};

struct PendingDraft {
  DraftView view;
  // The recipient the draft was prepared for; a send to another one asks
  // the user first.
  std::optional<std::string> locked_to;

  bool operator==(const PendingDraft&) const = default;
};

struct OwnedDraft {
  std::string principal;
  PendingDraft draft;

  bool operator==(const OwnedDraft&) const = default;
};

// The view as an ordered object; written with json::write_ordered (or
// appended into other ordered text) it gives the bytes below.
json::Value draft_view_value(const DraftView& view);
// {"id":..,"inReplyTo":..,"to":..,"subject":..,"body":..,"quoted":..,
//  "accountId":..,"createdAt":N}
std::string serialize_draft_view(const DraftView& view);
// {"view":{...},"locked_to":"..."|null}
std::string serialize_pending_draft(const PendingDraft& draft);
// {"principal":"...","draft":<serialize_pending_draft>}
std::string serialize_owned_draft(const OwnedDraft& draft);

// Exactly one JSON value (white space around it only); an object with its
// keys in any order, unknown keys skipped, a repeated key refused; or an
// array of exactly the members in order (8, 2 and 2). The error text is
// for logs and tests, never for the user.
std::expected<DraftView, std::string> deserialize_draft_view(std::string_view text);
std::expected<PendingDraft, std::string> deserialize_pending_draft(std::string_view text);
std::expected<OwnedDraft, std::string> deserialize_owned_draft(std::string_view text);

}  // namespace kiv::ai
