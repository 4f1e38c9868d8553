// The AI model configuration as stored in the settings table (under
// "modelConfig" and inside each Gmail AI consent record): which provider,
// model, endpoint and request format serve each model slot, and the cloud
// data reviews the user confirmed.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kiv::mail {

struct SlotConfig {
  std::string providerId;
  std::string modelId;
  std::string baseUrl;
  std::string format;

  bool operator==(const SlotConfig&) const = default;
};

struct AiConfig {
  SlotConfig assistant;
  SlotConfig summarizer;
  SlotConfig embedding;
  std::vector<std::string> cloudDataReviews;

  bool operator==(const AiConfig&) const = default;
};

// One slot, as an object (other members skipped, repeats refused when the
// document kept them) or as an array of exactly four strings.
SlotConfig read_slot_config(json::RecordReader& r);
// The whole record; `cloudDataReviews` is optional and must be an array of
// strings when present.
AiConfig read_ai_config(json::RecordReader& r);

// The stored text: compact, members in field order, "cloudDataReviews"
// left out when the list is empty.
std::string serialize_ai_config(const AiConfig& config);
json::Value ai_config_to_json(const AiConfig& config);

// The rules a configuration must pass before it is put in force: the
// review ids first, then each slot in order (the managed-service marks,
// then completeness). The message of the first failure; its code is
// always INVALID_ARGUMENT.
std::expected<void, std::string> validate_ai_config(const AiConfig& config);

inline constexpr std::string_view kManagedProviderId = "kiv-managed";
inline constexpr std::string_view kManagedBaseUrl = "kiv-managed";
inline constexpr std::string_view kManagedFormat = "kiv_managed";

// Reads the stored form: nothing but white space may surround the value,
// and a member given twice is refused.
std::expected<AiConfig, json::JsonError> deserialize_ai_config(std::string_view text);
// The same rules on a value that is already parsed (a command argument).
std::expected<AiConfig, json::JsonError> deserialize_ai_config_value(const json::Value& value);

}  // namespace kiv::mail
