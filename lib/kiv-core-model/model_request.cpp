/*
 * Checks a model request and answers the questions that request builders ask of it: which model to
 * name, where the last user message is, and whether an assistant item holds tool calls. The
 * functions only read their input, and builders validate before they convert messages.
 */
#include "kiv-core-model/model_request.h"

#include "base/json.h"
#include "kiv-core-model/provider_json.h"

namespace kiv::model {

std::expected<void, WireFailure> validate_model_request(const ModelRequest& request) {
  if (request.messages.empty())
    return std::unexpected(provider_error("messages must not be empty"));
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    if (request.messages[i].role.empty()) {
      return std::unexpected(
          provider_error("message[" + std::to_string(i) + "] role must not be empty"));
    }
  }
  if (request.temperature) {
    double t = *request.temperature;
    // The negated range test also refuses NaN, for which both comparisons are false; 0.0 and 2.0
    // themselves pass.
    if (!(t >= 0.0 && t <= 2.0)) {
      return std::unexpected(provider_error("temperature must be in [0.0, 2.0], got " +
                                            json::format_double_display(t)));
    }
  }
  return {};
}

std::optional<AssistantToolCalls> parse_assistant_tool_calls(std::string_view content) {
  auto value = parse_json_value(content);
  if (!value) return std::nullopt;
  const json::Value* calls = json::find_array(*value, "tool_calls");
  // An empty list gives nothing, so callers treat the item as plain text.
  if (calls == nullptr || calls->empty()) return std::nullopt;
  AssistantToolCalls result;
  const std::string* text = json::find_string(*value, "content");
  // Empty text leaves content null, which lets builders test is_string() to decide whether there
  // is text to send.
  if (text != nullptr && !text->empty()) result.content = *text;
  for (const auto& element : *calls) result.tool_calls.push_back(element);
  return result;
}

std::string select_model_id(const ModelRequest& request, const ProviderOptions& options,
                            std::string_view fallback) {
  if (options.model) return *options.model;
  if (request.model) return *request.model;
  return std::string(fallback);
}

std::optional<std::size_t> last_user_message(const ModelRequest& request) {
  // The test decrements before the body runs: three messages give 2, 1, 0, and an empty list never
  // enters the body.
  for (std::size_t i = request.messages.size(); i-- > 0;) {
    if (request.messages[i].role == "user") return i;
  }
  return std::nullopt;
}

std::string attachment_media_type(const ModelAttachment& attachment) {
  return attachment.media_type.empty() ? "image/png" : attachment.media_type;
}

}  // namespace kiv::model
