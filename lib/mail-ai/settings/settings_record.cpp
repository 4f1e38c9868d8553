/*
 * Converts the AI settings between JSON and the typed record. Reading looks up one key at a time
 * and hands its value to the matching reader; a reader that answers nothing leaves its own member
 * absent and the rest untouched. Writing goes the other way and puts null for an absent member,
 * which reading takes as absent again. The functions share no state and may be called in any
 * order.
 */
#include "mail-ai/settings/settings_record.h"

#include <limits>

namespace kiv::ai {
namespace {

// Folds a missing key and a JSON null into one null pointer, so callers test just once. The
// pointer looks into `object` and must not outlive it.
const json::Value* member(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Takes integers from 0 to 4294967295; -1, 4294967296, a fraction and a numeric string all give
// nothing.
std::optional<std::uint32_t> read_u32(const json::Value& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  // The library also calls unsigned values integers, so after the branch above just the ones held
  // as signed get here.
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

}  // namespace

// Each has_value() adds 0 or 1, so a glossary that is present but empty still counts.
std::uint32_t AiSettingsRecord::present_count() const {
  return static_cast<std::uint32_t>(modelConfig.has_value()) +
         static_cast<std::uint32_t>(autonomy.has_value()) +
         static_cast<std::uint32_t>(notifyStrictness.has_value()) +
         static_cast<std::uint32_t>(glossary.has_value()) +
         static_cast<std::uint32_t>(rebuildCursor.has_value());
}

std::optional<GlossaryTerm> read_glossary_term(const json::Value& value) {
  if (value.is_array()) {
    // The pair form is strict about its length: ["a","b","c"] is refused, where an object may
    // carry further keys.
    if (value.size() != 2 || !value[0].is_string() || !value[1].is_string()) return std::nullopt;
    return GlossaryTerm{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  if (!value.is_object()) return std::nullopt;
  auto source = value.find("source");
  auto target = value.find("target");
  if (source == value.end() || target == value.end() || !source->is_string() ||
      !target->is_string()) {
    return std::nullopt;
  }
  return GlossaryTerm{source->get<std::string>(), target->get<std::string>()};
}

std::optional<std::vector<GlossaryTerm>> read_glossary(const json::Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<GlossaryTerm> terms;
  terms.reserve(value.size());
  for (const json::Value& element : value) {
    auto term = read_glossary_term(element);
    // One unreadable term drops the whole list, so no shortened glossary passes for the full one;
    // [] still reads as an empty list.
    if (!term) return std::nullopt;
    terms.push_back(std::move(*term));
  }
  return terms;
}

// Both forms only set the pointers; the type checks at the end are shared. ["m",120,40,300] gives
// lastUid 120, done 40, total 300 and cancelled false.
std::optional<RebuildCursor> read_rebuild_cursor(const json::Value& value) {
  const json::Value *model = nullptr, *last_uid = nullptr, *done = nullptr, *total = nullptr,
                    *cancelled = nullptr;
  if (value.is_array()) {
    if (value.size() != 4 && value.size() != 5) return std::nullopt;
    model = &value[0];
    last_uid = &value[1];
    done = &value[2];
    total = &value[3];
    if (value.size() == 5) cancelled = &value[4];
  } else if (value.is_object()) {
    // Unlike member(), this keeps a null as a value: "cancelled": null fails the boolean check and
    // refuses the cursor, while a missing key means false.
    auto find = [&](std::string_view key) -> const json::Value* {
      auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    model = find("model");
    last_uid = find("lastUid");
    done = find("done");
    total = find("total");
    cancelled = find("cancelled");
    if (!model || !last_uid || !done || !total) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!model->is_string()) return std::nullopt;
  auto a = read_u32(*last_uid), b = read_u32(*done), c = read_u32(*total);
  if (!a || !b || !c) return std::nullopt;
  if (cancelled && !cancelled->is_boolean()) return std::nullopt;
  return RebuildCursor{model->get<std::string>(), *a, *b, *c,
                       cancelled ? cancelled->get<bool>() : false};
}

AiSettingsRecord ai_settings_record_from_value(const json::Value& value) {
  AiSettingsRecord record;
  if (!value.is_object()) return record;
  if (const json::Value* v = member(value, kSettingsModelConfig)) {
    if (auto config = mail::deserialize_ai_config_value(*v))
      record.modelConfig = std::move(*config);
  }
  // Any JSON type is kept here; member() has already turned null away, which upholds the record's
  // "never null".
  if (const json::Value* v = member(value, kSettingsAutonomy)) record.autonomy = *v;
  if (const json::Value* v = member(value, kSettingsNotifyStrictness); v && v->is_string()) {
    record.notifyStrictness = v->get<std::string>();
  }
  if (const json::Value* v = member(value, kSettingsGlossary)) record.glossary = read_glossary(*v);
  if (const json::Value* v = member(value, kSettingsRebuildCursor)) {
    record.rebuildCursor = read_rebuild_cursor(*v);
  }
  return record;
}

json::Value glossary_to_json(const std::vector<GlossaryTerm>& terms) {
  json::Value list = json::Value::array();
  for (const GlossaryTerm& t : terms) {
    json::Value item = json::Value::object();
    item["source"] = t.source;
    item["target"] = t.target;
    list.push_back(std::move(item));
  }
  return list;
}

json::Value rebuild_cursor_to_json(const RebuildCursor& cursor) {
  json::Value v = json::Value::object();
  v["model"] = cursor.model;
  v["lastUid"] = cursor.lastUid;
  v["done"] = cursor.done;
  v["total"] = cursor.total;
  v["cancelled"] = cursor.cancelled;
  return v;
}

json::Value ai_settings_record_to_json(const AiSettingsRecord& record) {
  json::Value v = json::Value::object();
  v[kSettingsModelConfig] =
      record.modelConfig ? mail::ai_config_to_json(*record.modelConfig) : json::Value(nullptr);
  v[kSettingsAutonomy] = record.autonomy ? *record.autonomy : json::Value(nullptr);
  v[kSettingsNotifyStrictness] =
      record.notifyStrictness ? json::Value(*record.notifyStrictness) : json::Value(nullptr);
  // An empty glossary is written as [] and an absent one as null, so the two stay apart when read
  // back.
  v[kSettingsGlossary] =
      record.glossary ? glossary_to_json(*record.glossary) : json::Value(nullptr);
  v[kSettingsRebuildCursor] =
      record.rebuildCursor ? rebuild_cursor_to_json(*record.rebuildCursor) : json::Value(nullptr);
  return v;
}

}  // namespace kiv::ai
