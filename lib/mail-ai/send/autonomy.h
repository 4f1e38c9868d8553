// How freely the assistant may send mail it prepared, and the recipients
// the most permissive level trusts: the record, its JSON forms, the
// cleaning of whitelist entries and the in-memory cell the back end keeps.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"
#include "mail-ai/ai_error.h"

namespace kiv::ai {

enum class AutonomyLevel : std::uint8_t { confirmAll, confirmSend, whitelistAuto };

std::string_view autonomy_level_name(AutonomyLevel level);
// Exactly one of the three names (case counts).
std::optional<AutonomyLevel> autonomy_level_from_name(std::string_view name);

// After cleaning: a lower-case address, or "@" and a lower-case domain.
struct WhitelistEntry {
  std::string value;
  bool domainRule = false;

  bool operator==(const WhitelistEntry&) const = default;
};

struct AutonomyConfig {
  // Absent until a level was set; absent counts as confirmAll.
  std::optional<AutonomyLevel> level;
  // In the user's order; duplicates kept.
  std::vector<WhitelistEntry> whitelist;

  bool operator==(const AutonomyConfig&) const = default;
};

// The entry as kept, or nothing when it names no usable address or domain.
// Blanks (Unicode white space) around the value go; only ASCII letters are
// lower-cased. An address needs a first "@" that is neither first nor last
// and, after it, a domain holding a "." and not starting with one. A
// domain loses one leading "@" and needs a "."; it is kept as "@" + domain.
std::optional<WhitelistEntry> normalize_whitelist_entry(std::string_view value, bool domain_rule);

// Every entry cleaned (unusable ones dropped, order kept) and an absent
// level made confirmAll: the form that is put in force.
AutonomyConfig clean_autonomy_config(AutonomyConfig config);

// {"level", "whitelist"} in any order (other keys ignored; "level" missing
// or null: absent; a name or {name: null}), or [level, whitelist]. Entries
// as {"value", "domainRule"} (others ignored) or [value, domainRule]. The
// error is the reader's text.
std::expected<AutonomyConfig, std::string> read_autonomy_config(const json::Value& value);

// Keys in declaration order: "level" (null when absent), "whitelist" of
// {"value", "domainRule"}; what the commands answer.
json::Value autonomy_config_to_json(const AutonomyConfig& config);
// Keys sorted: "level", "whitelist" of {"domainRule", "value"}; what the
// settings export stores.
json::Value autonomy_config_to_sorted_json(const AutonomyConfig& config);

// The config in force behind the autonomy lock: level absent and no
// entries at start. A poisoned cell answers INTERNAL "lock" and keeps what
// it holds.
class AutonomyCell {
 public:
  std::expected<AutonomyConfig, AiError> get() const;
  // Cleans `config`, puts it in force and answers what is now held.
  std::expected<AutonomyConfig, AiError> set(AutonomyConfig config);
  // Puts back a config exactly as an earlier get answered it (the undo of
  // a set whose save failed).
  std::expected<void, AiError> restore(AutonomyConfig config);
  // Tests: every later call fails as after a holder died mid-change.
  void poison();

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  AutonomyConfig value_;
};

}  // namespace kiv::ai
