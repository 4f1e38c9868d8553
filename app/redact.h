// Redaction of error texts before they reach the web UI: credential-like
// words become "[redacted]" and overlong messages are cut.
#pragma once

#include <string>
#include <string_view>

#include "app/error.h"

namespace kiv::app {

// The message with every credential-like word replaced and cut to 300
// characters (plus "…"); white space is kept exactly.
std::string redact_error_text(std::string_view message);

// A copy with the code unchanged and the message redacted.
AppError redact_app_error(const AppError& error);
AppError redact_app_error(const AiError& error);

}  // namespace kiv::app
