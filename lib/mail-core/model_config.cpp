/*
 * Moves the AI configuration between its struct and JSON, and checks it against the rules for
 * putting it in force. Both deserialize functions run read_ai_config, which runs read_slot_config
 * for each slot; serialize_ai_config goes the other way through ai_config_to_json. Reading never
 * calls validate_ai_config, so a half-filled slot can load, and a caller that wants the rules
 * enforced must call it separately. No state is kept between calls.
 */
#include "mail-core/model_config.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace kiv::mail {

SlotConfig read_slot_config(json::RecordReader& r) {
  SlotConfig slot;
  slot.providerId = r.required<std::string>("providerId");
  slot.modelId = r.required<std::string>("modelId");
  slot.baseUrl = r.required<std::string>("baseUrl");
  slot.format = r.required<std::string>("format");
  return slot;
}

AiConfig read_ai_config(json::RecordReader& r) {
  AiConfig config;
  auto slot = [&](std::string_view key) {
    // Extra members of a slot are skipped here and slot_to_json writes only the four known ones,
    // so reading and then writing a configuration drops them.
    return r.required_record(key, "SlotConfig", read_slot_config, json::Unknown::ignore);
  };
  config.assistant = slot("assistant");
  config.summarizer = slot("summarizer");
  config.embedding = slot("embedding");
  config.cloudDataReviews =
      r.defaulted<std::vector<std::string>>("cloudDataReviews", std::vector<std::string>{});
  return config;
}

namespace {

json::Value slot_to_json(const SlotConfig& slot) {
  json::Value v = json::Value::object();
  v["providerId"] = slot.providerId;
  v["modelId"] = slot.modelId;
  v["baseUrl"] = slot.baseUrl;
  v["format"] = slot.format;
  return v;
}

constexpr std::size_t kMaxReviewIds = 32;
constexpr std::size_t kMaxReviewIdBytes = 128;

bool is_review_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxReviewIdBytes) return false;
  // Tested byte by byte, so "review:v1.2" passes while a space or any non-ASCII UTF-8 character
  // fails.
  for (unsigned char c : id) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!word && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

std::expected<void, std::string> validate_slot(std::string_view name, const SlotConfig& slot,
                                               bool embedding) {
  // One managed value is enough to mark the slot, and a marked slot must then carry all three plus
  // a model. With providerId "kiv-managed" and format "other", the first marks it and the second
  // gets it refused.
  const bool marked = slot.providerId == kManagedProviderId || slot.format == kManagedFormat ||
                      slot.baseUrl == kManagedBaseUrl;
  if (marked) {
    // Comes before the consistency check, so even a fully managed embedding slot is refused.
    if (embedding) return std::unexpected("KIV 托管尚未开放向量计量，请为语义搜索配置 BYOK");
    if (slot.providerId != kManagedProviderId || slot.format != kManagedFormat ||
        slot.baseUrl != kManagedBaseUrl || text::is_blank(slot.modelId)) {
      return std::unexpected("请选择 KIV 托管模型，托管端点由 KIV 管理");
    }
  }
  // Four empty strings mean a slot that is not configured, which is valid. A providerId of one
  // space is not empty, so that slot goes on to the loop and fails there as incomplete.
  if (slot.providerId.empty() && slot.modelId.empty() && slot.baseUrl.empty() &&
      slot.format.empty()) {
    return {};
  }
  // The order here decides which missing field the message names, as the loop stops at the first
  // blank one.
  const std::array<std::pair<const std::string*, std::string_view>, 4> fields = {{
      {&slot.providerId, "服务商"},
      {&slot.modelId, "模型"},
      {&slot.baseUrl, "端点"},
      {&slot.format, "协议格式"},
  }};
  for (const auto& [value, label] : fields) {
    if (text::is_blank(*value)) {
      return std::unexpected(std::string(name) + " 槽位配置不完整：缺少" + std::string(label));
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> validate_ai_config(const AiConfig& config) {
  // Checked before the loop, so no more than 32 ids are scanned.
  if (config.cloudDataReviews.size() > kMaxReviewIds) {
    return std::unexpected("Invalid cloud data review identifiers");
  }
  for (const std::string& id : config.cloudDataReviews) {
    if (!is_review_id(id)) return std::unexpected("Invalid cloud data review identifiers");
  }
  if (auto r = validate_slot("assistant", config.assistant, false); !r) return r;
  if (auto r = validate_slot("summarizer", config.summarizer, false); !r) return r;
  return validate_slot("embedding", config.embedding, true);
}

json::Value ai_config_to_json(const AiConfig& config) {
  json::Value v = json::Value::object();
  v["assistant"] = slot_to_json(config.assistant);
  v["summarizer"] = slot_to_json(config.summarizer);
  v["embedding"] = slot_to_json(config.embedding);
  // Leaving the member out loses nothing, since read_ai_config gives an empty list when it is
  // absent.
  if (!config.cloudDataReviews.empty()) v["cloudDataReviews"] = config.cloudDataReviews;
  return v;
}

std::string serialize_ai_config(const AiConfig& config) {
  return json::write_ordered(ai_config_to_json(config));
}

std::expected<AiConfig, json::JsonError> deserialize_ai_config(std::string_view text) {
  json::ParseOptions options;
  // Repeated members are kept through parsing so that the record reader meets them and can refuse
  // them.
  options.duplicates = json::Duplicates::defer;
  return json::read_record(text, "AiConfig", read_ai_config, json::Unknown::ignore, options);
}

std::expected<AiConfig, json::JsonError> deserialize_ai_config_value(const json::Value& value) {
  return json::read_record(value, "AiConfig", read_ai_config, json::Unknown::ignore);
}

}  // namespace kiv::mail
