// How the wire adapters read provider JSON with the system's reader: plain
// values resolve repeated keys last-wins, records refuse a repeated member
// only where the record names it, and members that a record does not name
// are skipped.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kiv::model {

std::expected<json::Value, std::string> parse_json_value(std::string_view text);
std::expected<json::Document, std::string> parse_json_record(std::string_view text);

// Before a record is read: a member that is null counts as missing (lists
// whose null means "no elements"), or a missing member counts as `{}`
// (records whose absence means an empty record but whose null is refused).
void null_means_missing(json::Value& object, std::string_view key);
void missing_means_empty_object(json::Value& object, std::string_view key);

// Provider records grow members; the adapters read the ones they name.
inline constexpr auto kSkip = json::Unknown::ignore;

}  // namespace kiv::model
