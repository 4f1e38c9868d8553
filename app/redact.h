// Redaction of every text that leaves for the web UI as an error (envelope
// failures and rejections alike): credential-like words become "[redacted]"
// and overlong messages are cut.
#pragma once

#include <string>
#include <string_view>

#include "app/error.h"
#include "mail-ai/ai_error.h"

namespace kiv::app {

// The message with every credential-like word replaced and cut to 300
// characters (plus "…"); white space is kept exactly. Credential-like:
// provider keys (sk-…), Google API keys and tokens (AIza…, ya29.…, 1//…),
// chat-service tokens (xox…), the word after Bearer (and Base64 after
// Basic), and the value of a secret key in key=value or JSON form
// (access_token=…, "refresh_token":"…", password: …); and, whatever their
// shape, the secrets the program holds (redact::hold_secret).
std::string redact_error_text(std::string_view message);

// A copy with the code unchanged and the message redacted.
AppError redact_app_error(const AppError& error);
AppError redact_app_error(const AiError& error);
// The AI back end's error as the commands answer it.
AppError redacted(const ai::AiError& error);

}  // namespace kiv::app
