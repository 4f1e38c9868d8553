#include "mail-core/model_config.h"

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

}  // namespace

json::Value ai_config_to_json(const AiConfig& config) {
  json::Value v = json::Value::object();
  v["assistant"] = slot_to_json(config.assistant);
  v["summarizer"] = slot_to_json(config.summarizer);
  v["embedding"] = slot_to_json(config.embedding);
  if (!config.cloudDataReviews.empty()) v["cloudDataReviews"] = config.cloudDataReviews;
  return v;
}

std::string serialize_ai_config(const AiConfig& config) {
  return json::write_ordered(ai_config_to_json(config));
}

std::expected<AiConfig, json::JsonError> deserialize_ai_config(std::string_view text) {
  json::ParseOptions options;
  options.duplicates = json::Duplicates::defer;
  return json::read_record(text, "AiConfig", read_ai_config, json::Unknown::ignore, options);
}

std::expected<AiConfig, json::JsonError> deserialize_ai_config_value(const json::Value& value) {
  return json::read_record(value, "AiConfig", read_ai_config, json::Unknown::ignore);
}

}  // namespace kiv::mail
