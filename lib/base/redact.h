// The one redactor of texts that may carry a credential: error messages
// for the UI and diagnostic lines alike. Credential-like words become
// "[redacted]" and the text is cut to 300 characters (plus "…"); white
// space is kept exactly. Credential-like: provider keys (sk-…), Google API
// keys and tokens (AIza…, ya29.…, 1//…), chat-service tokens (xox…), the
// word after Bearer (and Base64 after Basic), and the value of a secret key
// in key=value or JSON form (access_token=…, "refresh_token":"…",
// password: …; an error code's own "CODE: message" form is no such key).
// Besides the shapes, the secrets the program holds (held below) are
// replaced wherever they occur, whatever they look like.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::redact {

std::string redact_error_text(std::string_view message);

// The shortest secret that is held: shorter ones would take ordinary words
// along (keys and tokens are far longer).
inline constexpr std::size_t kMinHeldSecretBytes = 8;

// Remembers a secret the program now holds (a session token, a provider
// key) for every later redaction, for the rest of the process; the most
// recent kMaxHeldSecrets are kept. Thread-safe.
inline constexpr std::size_t kMaxHeldSecrets = 64;
void hold_secret(std::string_view secret);

// `text` with every held secret replaced by "[redacted]" and nothing else
// changed: for diagnostic lines, which keep their length. Thread-safe.
std::string redact_held_secrets(std::string_view text);

}  // namespace kiv::redact
