// The AI settings that outlive a run, as one record carried between the
// settings table (one row per member, under the member's key) and the AI
// back end. Every member may be absent; absent is not empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"
#include "mail-core/model_config.h"

namespace kiv::ai {

inline constexpr std::string_view kSettingsModelConfig = "modelConfig";
inline constexpr std::string_view kSettingsAutonomy = "autonomy";
inline constexpr std::string_view kSettingsNotifyStrictness = "notifyStrictness";
inline constexpr std::string_view kSettingsGlossary = "glossary";
inline constexpr std::string_view kSettingsRebuildCursor = "rebuildCursor";

struct GlossaryTerm {
  std::string source;
  std::string target;

  bool operator==(const GlossaryTerm&) const = default;
};

struct RebuildCursor {
  std::string model;
  std::uint32_t lastUid = 0;
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  bool cancelled = false;

  bool operator==(const RebuildCursor&) const = default;
};

struct AiSettingsRecord {
  std::optional<mail::AiConfig> modelConfig;
  // Held as found, never null.
  std::optional<json::Value> autonomy;
  std::optional<std::string> notifyStrictness;
  std::optional<std::vector<GlossaryTerm>> glossary;
  std::optional<RebuildCursor> rebuildCursor;

  // Members present, 0 to 5.
  std::uint32_t present_count() const;
};

// A term as {"source","target"} (other keys ignored) or ["source","target"].
std::optional<GlossaryTerm> read_glossary_term(const json::Value& value);
// The whole list, or nothing when it is not an array or any term is
// unreadable.
std::optional<std::vector<GlossaryTerm>> read_glossary(const json::Value& value);
std::optional<RebuildCursor> read_rebuild_cursor(const json::Value& value);

// Settings keys to values; never fails: a member that does not read is
// absent and leaves the others alone.
AiSettingsRecord ai_settings_record_from_value(const json::Value& value);

json::Value glossary_to_json(const std::vector<GlossaryTerm>& terms);
json::Value rebuild_cursor_to_json(const RebuildCursor& cursor);
// The five keys in member order, absent members as null.
json::Value ai_settings_record_to_json(const AiSettingsRecord& record);

}  // namespace kiv::ai
