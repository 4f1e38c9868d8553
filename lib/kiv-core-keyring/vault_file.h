// The "credentials.enc" record: {"entries": {entry key: sealed value or null}}.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kiv::keyring {

// Entry key → sealed value; nullopt is a recorded absence (deleted, or the
// platform keyring had nothing when first asked).
using VaultEntries = std::unordered_map<std::string, std::optional<std::string>>;

// service, U+001F, account. Also the additional authenticated data of a
// version 2 sealed value.
std::string entry_key(std::string_view service, std::string_view account);

// The lenient read form: white space between tokens, other top-level members
// ignored, "entries" exactly once and an object of strings and nulls (a later
// duplicate key wins), or instead an array whose one element is that object.
// nullopt for anything else, including invalid UTF-8.
std::optional<VaultEntries> parse_vault_file(std::string_view bytes);

// Compact JSON, one member "entries". Every text must be valid UTF-8 (the
// vault checks its inputs before they get here).
std::string write_vault_file(const VaultEntries& entries);

}  // namespace kiv::keyring
