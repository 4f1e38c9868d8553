// The one redactor of texts that may carry a credential: error messages
// for the UI and diagnostic lines alike. Credential-like words become
// "[redacted]" and the text is cut to 300 characters (plus "…"); white
// space is kept exactly. Credential-like: provider keys (sk-…), Google API
// keys and tokens (AIza…, ya29.…, 1//…), chat-service tokens (xox…), the
// word after Bearer (and Base64 after Basic), and the value of a secret key
// in key=value or JSON form (access_token=…, "refresh_token":"…",
// password: …).
#pragma once

#include <string>
#include <string_view>

namespace kiv::redact {

std::string redact_error_text(std::string_view message);

}  // namespace kiv::redact
