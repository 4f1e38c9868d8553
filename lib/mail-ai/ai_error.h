// The AI back end's error: an upper snake case code and a message for the
// user. Failures inside the back end are English texts until they are
// mapped to one of these at the operation's edge.
#pragma once

#include <string>
#include <string_view>

namespace kiv::ai {

struct AiError {
  std::string code;
  std::string message;

  bool operator==(const AiError&) const = default;
};

inline AiError ai_error_new(std::string_view code, std::string_view message) {
  return AiError{std::string(code), std::string(message)};
}

}  // namespace kiv::ai
