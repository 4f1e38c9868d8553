#include "kiv-core-keyring/vault_file.h"

#include <nlohmann/json.hpp>

namespace kiv::keyring {
namespace {

using Json = nlohmann::json;

std::optional<VaultEntries> entries_from(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  VaultEntries entries;
  for (const auto& [key, value] : object.items()) {
    if (value.is_string()) {
      entries[key] = value.get<std::string>();
    } else if (value.is_null()) {
      entries[key] = std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return entries;
}

}  // namespace

std::string entry_key(std::string_view service, std::string_view account) {
  std::string key;
  key.reserve(service.size() + 1 + account.size());
  key.append(service).push_back('\x1f');
  key.append(account);
  return key;
}

std::optional<VaultEntries> parse_vault_file(std::string_view bytes) {
  // No NUL is valid anywhere in JSON text, and the lexer would take one for
  // the end of the input and ignore what follows.
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  // The DOM keeps the last of duplicate keys, which is what the entries map
  // wants; only a repeated top-level "entries" has to be caught on the way.
  bool first_event = true;
  bool top_is_object = false;
  int entries_members = 0;
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (first_event) {
      first_event = false;
      top_is_object = event == Json::parse_event_t::object_start;
    }
    if (top_is_object && depth == 1 && event == Json::parse_event_t::key && parsed == "entries") {
      ++entries_members;
    }
    return true;
  };
  Json document = Json::parse(bytes, watch, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::nullopt;
  if (document.is_object()) {
    if (entries_members != 1) return std::nullopt;
    return entries_from(document["entries"]);
  }
  // The record also reads as the list of its one field.
  if (document.is_array() && document.size() == 1) return entries_from(document[0]);
  return std::nullopt;
}

std::string write_vault_file(const VaultEntries& entries) {
  Json object = Json::object();
  for (const auto& [key, value] : entries) {
    object[key] = value ? Json(*value) : Json(nullptr);
  }
  Json record = Json::object();
  record["entries"] = std::move(object);
  return record.dump();
}

}  // namespace kiv::keyring
