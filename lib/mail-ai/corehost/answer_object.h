// The JSON object a model's answer carries. Models wrap it in prose or a
// code fence, so the text from the first '{' to the last '}' is parsed;
// repeated members are left to the caller's record reader, which refuses
// them in the records it reads.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"

namespace kiv::ai {

// The answer's object, or nothing when it holds none that parses.
std::optional<json::Document> parse_answer_object(std::string_view answer);

}  // namespace kiv::ai
