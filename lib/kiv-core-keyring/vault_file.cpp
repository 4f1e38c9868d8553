#include "kiv-core-keyring/vault_file.h"

#include "base/json.h"

namespace kiv::keyring {
namespace {

std::optional<VaultEntries> entries_from(const json::Value& object) {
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
  // No NUL is valid anywhere in JSON text, and the lexer underneath takes one
  // for the end of the input and would ignore what follows.
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  // Inside "entries" a repeated key replaces the earlier one; the record
  // itself refuses a second "entries" and reads from its array form too.
  auto document = json::parse_document(bytes, {.duplicates = json::Duplicates::defer});
  if (!document) return std::nullopt;
  json::RecordReader record(*document, "VaultFile");
  auto entries = record.required<json::Value>("entries");
  if (!record.finish(json::Unknown::ignore)) return std::nullopt;
  return entries_from(entries);
}

std::string write_vault_file(const VaultEntries& entries) {
  json::Value object = json::Value::object();
  for (const auto& [key, value] : entries) {
    object[key] = value ? json::Value(*value) : json::Value(nullptr);
  }
  json::Value record = json::Value::object();
  record["entries"] = std::move(object);
  return json::write_ordered(record);
}

}  // namespace kiv::keyring
