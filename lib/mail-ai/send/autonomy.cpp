/*
 * Reads, normalises, stores and writes the setting that pairs an autonomy level with a whitelist
 * of addresses and domains. Parsing keeps the entries as they came; AutonomyCell::set cleans them
 * before storing, while restore stores its argument unchanged. The cell's get, set and restore
 * share one mutex and answer an INTERNAL error once the cell is poisoned.
 */
#include "mail-ai/send/autonomy.h"

#include <utility>

#include "base/json.h"
#include "base/text.h"

namespace kiv::ai {
namespace {

constexpr std::string_view kLockBroken = "lock";

WhitelistEntry read_entry(json::RecordReader& r) {
  WhitelistEntry entry;
  entry.value = r.required<std::string>("value");
  entry.domainRule = r.required<bool>("domainRule");
  return entry;
}

json::Value level_json(const std::optional<AutonomyLevel>& level) {
  if (!level) return json::Value(nullptr);
  return json::Value(std::string(autonomy_level_name(*level)));
}

AiError lock_broken() { return ai_error_new("INTERNAL", kLockBroken); }

}  // namespace

std::string_view autonomy_level_name(AutonomyLevel level) {
  switch (level) {
    case AutonomyLevel::confirmAll:
      return "confirmAll";
    case AutonomyLevel::confirmSend:
      return "confirmSend";
    case AutonomyLevel::whitelistAuto:
      return "whitelistAuto";
  }
  // Reached only by a value outside the three enumerators, which a cast can produce.
  return "confirmAll";
}

std::optional<AutonomyLevel> autonomy_level_from_name(std::string_view name) {
  for (AutonomyLevel level :
       {AutonomyLevel::confirmAll, AutonomyLevel::confirmSend, AutonomyLevel::whitelistAuto}) {
    // Comparing against autonomy_level_name keeps both directions in step; the match is exact,
    // case included.
    if (autonomy_level_name(level) == name) return level;
  }
  return std::nullopt;
}

std::optional<WhitelistEntry> normalize_whitelist_entry(std::string_view value, bool domain_rule) {
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  if (!domain_rule) {
    std::string address = text::ascii_lower(trimmed);
    const auto at = address.find('@');
    // Refuses a missing, leading or trailing "@", which also guarantees that the domain below is
    // not empty when front() reads it.
    if (at == std::string::npos || at == 0 || at + 1 == address.size()) return std::nullopt;
    // Whatever follows the first "@" counts as the domain, a further "@"
    // included.
    const std::string_view domain = std::string_view(address).substr(at + 1);
    // "ann@local" fails for want of a dot, "ann@.com" for starting with one.
    if (domain.find('.') == std::string_view::npos || domain.front() == '.') return std::nullopt;
    return WhitelistEntry{std::move(address), false};
  }
  std::string_view domain = trimmed;
  if (domain.front() == '@') domain = text::trim(domain.substr(1));
  if (domain.empty()) return std::nullopt;
  std::string lowered = text::ascii_lower(domain);
  if (lowered.find('.') == std::string::npos) return std::nullopt;
  return WhitelistEntry{"@" + lowered, true};
}

// Unusable entries are dropped without an error, and the rest keep their order, duplicates
// included. A missing level becomes confirmAll.
AutonomyConfig clean_autonomy_config(AutonomyConfig config) {
  AutonomyConfig cleaned;
  cleaned.level = config.level.value_or(AutonomyLevel::confirmAll);
  cleaned.whitelist.reserve(config.whitelist.size());
  for (const WhitelistEntry& entry : config.whitelist) {
    if (auto kept = normalize_whitelist_entry(entry.value, entry.domainRule)) {
      cleaned.whitelist.push_back(std::move(*kept));
    }
  }
  return cleaned;
}

std::expected<AutonomyConfig, std::string> read_autonomy_config(const json::Value& value) {
  json::RecordReader r(value, "AutonomyConfig");
  AutonomyConfig config;
  if (auto index = r.optional_enum("level", {autonomy_level_name(AutonomyLevel::confirmAll),
                                             autonomy_level_name(AutonomyLevel::confirmSend),
                                             autonomy_level_name(AutonomyLevel::whitelistAuto)})) {
    // The index is a position in the list above, so that list must follow the enumerators' numeric
    // order. An absent level stays unset here.
    config.level = static_cast<AutonomyLevel>(*index);
  }
  config.whitelist =
      r.required_list("whitelist", "WhitelistEntry", read_entry, json::Unknown::ignore);
  // The reader's failure is looked at only here, so `config` must not be used before this check.
  if (auto done = r.finish(json::Unknown::ignore); !done) {
    return std::unexpected(std::move(done.error().message));
  }
  return config;
}

json::Value autonomy_config_to_json(const AutonomyConfig& config) {
  json::Value list = json::Value::array();
  for (const WhitelistEntry& entry : config.whitelist) {
    json::Value item = json::Value::object();
    item["value"] = entry.value;
    item["domainRule"] = entry.domainRule;
    list.push_back(std::move(item));
  }
  json::Value v = json::Value::object();
  v["level"] = level_json(config.level);
  v["whitelist"] = std::move(list);
  return v;
}

// Same content as autonomy_config_to_json, with the keys of each object set in alphabetical order;
// only the whitelist items differ.
json::Value autonomy_config_to_sorted_json(const AutonomyConfig& config) {
  json::Value list = json::Value::array();
  for (const WhitelistEntry& entry : config.whitelist) {
    json::Value item = json::Value::object();
    item["domainRule"] = entry.domainRule;
    item["value"] = entry.value;
    list.push_back(std::move(item));
  }
  json::Value v = json::Value::object();
  v["level"] = level_json(config.level);
  v["whitelist"] = std::move(list);
  return v;
}

std::expected<AutonomyConfig, AiError> AutonomyCell::get() const {
  std::lock_guard held(mutex_);
  if (poisoned_) return std::unexpected(lock_broken());
  return value_;
}

std::expected<AutonomyConfig, AiError> AutonomyCell::set(AutonomyConfig config) {
  // Cleaned before the lock: the lock is held only for the copy in.
  AutonomyConfig cleaned = clean_autonomy_config(std::move(config));
  std::lock_guard held(mutex_);
  if (poisoned_) return std::unexpected(lock_broken());
  value_ = cleaned;
  // The caller gets the cleaned form back and can see which entries were kept.
  return cleaned;
}

// Skips the cleaning, so an unset level or an entry in its raw form goes back in exactly as given.
std::expected<void, AiError> AutonomyCell::restore(AutonomyConfig config) {
  std::lock_guard held(mutex_);
  if (poisoned_) return std::unexpected(lock_broken());
  value_ = std::move(config);
  return {};
}

void AutonomyCell::poison() {
  std::lock_guard held(mutex_);
  poisoned_ = true;
}

}  // namespace kiv::ai
