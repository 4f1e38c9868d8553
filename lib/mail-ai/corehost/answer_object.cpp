/*
 * Cuts a model's answer down to its outermost braces and parses that stretch, accepting only an
 * object.
 */
#include "mail-ai/corehost/answer_object.h"

namespace kiv::ai {

std::optional<json::Document> parse_answer_object(std::string_view answer) {
  const auto open = answer.find('{');
  const auto close = answer.rfind('}');
  // In "} {" the last "}" comes before the first "{", and the length below would wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  json::ParseOptions options;
  options.duplicates = json::Duplicates::defer;
  auto doc = json::parse_document(answer.substr(open, close - open + 1), options);
  if (!doc || !doc->root().is_object()) return std::nullopt;
  return std::move(*doc);
}

}  // namespace kiv::ai
