#include "base/redact.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "base/text.h"

namespace kiv::redact {
namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::size_t kMaxChars = 300;
constexpr std::size_t kMinCredentialBytes = 12;
constexpr std::size_t kMinSlackTokenBytes = 21;

bool is_trimmed_punct(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x21 || u > 0x7e) return false;
  if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z')) return false;
  return c != '_' && c != '-';
}

std::string_view core_of(std::string_view word) {
  std::size_t b = 0, e = word.size();
  while (b < e && is_trimmed_punct(word[b])) ++b;
  while (e > b && is_trimmed_punct(word[e - 1])) --e;
  return word.substr(b, e - b);
}

bool is_bearer_word(std::string_view core) { return core == "Bearer" || core == "bearer"; }
bool is_basic_word(std::string_view core) { return core == "Basic" || core == "basic"; }

// The held secrets, longest first so that a secret holding another one is
// replaced whole.
struct HeldSecrets {
  std::mutex mutex;
  std::deque<std::string> by_age;  // oldest first
  std::vector<std::string> by_length;
};

// Never destroyed: a thread may still log while the process exits.
HeldSecrets& held_secrets() {
  static HeldSecrets* const held = new HeldSecrets;
  return *held;
}

bool is_key_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || c == '_' ||
         c == '-';
}

// Keys whose value is a secret, matched in lower case against the end of the
// key: access_token, refresh_token, client_secret, x-api-key, password, …
bool is_secret_key(std::string_view key) {
  static constexpr std::string_view kSuffixes[] = {"token",  "secret",  "password", "passwd",
                                                   "apikey", "api_key", "api-key"};
  std::string lower = text::ascii_lower(key);
  for (auto suffix : kSuffixes) {
    if (lower.ends_with(suffix)) return true;
  }
  return false;
}

enum class SecretKey { None, WithValue, ValueFollows };

// "AUTH_INVALID_TOKEN: 登录已失效…" is an error's text form, code first: a
// key in capitals, digits and "_" (one at least) that opens the word and
// ends at ":" names a code, and the message after it is no secret.
bool is_error_code_form(std::string_view word, std::size_t key_start, std::size_t key_end,
                        std::size_t separator) {
  if (key_start != 0 || key_end != separator || word[separator] != ':') return false;
  const std::string_view key = word.substr(key_start, key_end - key_start);
  if (key.front() < 'A' || key.front() > 'Z' || key.find('_') == std::string_view::npos) {
    return false;
  }
  return std::ranges::all_of(
      key, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

// A `key=value` or `"key":"value"` form anywhere in the word (a query
// string, a JSON member); a word that ends at the separator leaves its
// value to the next word.
SecretKey find_secret_key(std::string_view word) {
  for (std::size_t at = 0; at < word.size(); ++at) {
    if (word[at] != '=' && word[at] != ':') continue;
    std::size_t key_end = at;
    if (key_end > 0 && (word[key_end - 1] == '"' || word[key_end - 1] == '\'')) --key_end;
    std::size_t key_start = key_end;
    while (key_start > 0 && is_key_char(word[key_start - 1])) --key_start;
    if (key_start == key_end || !is_secret_key(word.substr(key_start, key_end - key_start)) ||
        is_error_code_form(word, key_start, key_end, at)) {
      continue;
    }
    std::size_t value = at + 1;
    while (value < word.size() && (word[value] == '"' || word[value] == '\'')) ++value;
    return value < word.size() ? SecretKey::WithValue : SecretKey::ValueFollows;
  }
  return SecretKey::None;
}

// The credentials of a Basic scheme: Base64 with something that plain words
// lack (a digit, a sign, an inner capital).
bool looks_like_basic_credentials(std::string_view core) {
  if (core.size() < 8) return false;
  bool marked = false;
  for (std::size_t i = 0; i < core.size(); ++i) {
    char c = core[i];
    unsigned char u = static_cast<unsigned char>(c);
    bool letter = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
    bool digit = u >= '0' && u <= '9';
    if (!letter && !digit && c != '+' && c != '/' && c != '=') return false;
    if (digit || c == '+' || c == '/' || c == '=' || (i > 0 && u >= 'A' && u <= 'Z')) {
      marked = true;
    }
  }
  return marked;
}

bool is_credential_like(std::string_view core) {
  if (core.size() < kMinCredentialBytes) return false;
  // Provider keys (sk-…, sk-ant-…), Google API keys and OAuth tokens.
  for (std::string_view mark : {"sk-", "AIza", "ya29."}) {
    if (core.find(mark) != std::string_view::npos) return true;
  }
  if (core.starts_with("1//")) return true;  // a Google refresh token
  if (core.starts_with("Bearer") || core.starts_with("bearer")) return true;
  for (std::string_view scheme : {"Basic:", "Basic=", "basic:", "basic="}) {
    if (core.starts_with(scheme)) return true;
  }
  return core.size() >= kMinSlackTokenBytes && core.starts_with("xox");
}

// What the word before says of the next one.
enum class Next { Free, Secret, BasicCredentials };

}  // namespace

void hold_secret(std::string_view secret) {
  if (secret.size() < kMinHeldSecretBytes) return;
  HeldSecrets& held = held_secrets();
  std::lock_guard lock(held.mutex);
  if (std::ranges::find(held.by_age, secret) != held.by_age.end()) return;
  held.by_age.emplace_back(secret);
  if (held.by_age.size() > kMaxHeldSecrets) held.by_age.pop_front();
  held.by_length.assign(held.by_age.begin(), held.by_age.end());
  std::ranges::stable_sort(held.by_length, std::ranges::greater{}, &std::string::size);
}

std::string redact_held_secrets(std::string_view text) {
  std::string out(text);
  HeldSecrets& held = held_secrets();
  std::lock_guard lock(held.mutex);
  for (const std::string& secret : held.by_length) {
    for (std::size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + kRedacted.size())) {
      out.replace(at, secret.size(), kRedacted);
    }
  }
  return out;
}

std::string redact_error_text(std::string_view text) {
  // A held secret goes whatever its shape, before the words are judged.
  const std::string held = redact_held_secrets(text);
  const std::string_view message = held;
  std::string out;
  out.reserve(message.size());
  Next next = Next::Free;
  std::size_t i = 0;
  while (i < message.size()) {
    std::size_t start = i;
    char32_t c = *text::next_char(message, i);
    if (text::is_white_space(c)) {
      out.append(message.substr(start, i - start));
      continue;
    }
    for (std::size_t next_at = i; next_at < message.size(); i = next_at) {
      if (text::is_white_space(*text::next_char(message, next_at))) break;
    }
    std::string_view word = message.substr(start, i - start);
    std::string_view core = core_of(word);
    SecretKey key = find_secret_key(word);
    // The token after a standalone scheme word or key would otherwise pass
    // in clear whatever its length.
    bool secret = next == Next::Secret ||
                  (next == Next::BasicCredentials && looks_like_basic_credentials(core)) ||
                  key == SecretKey::WithValue || is_credential_like(core);
    out.append(secret ? kRedacted : word);
    next = is_bearer_word(core) || key == SecretKey::ValueFollows ? Next::Secret
           : is_basic_word(core)                                  ? Next::BasicCredentials
                                                                  : Next::Free;
  }
  // Cut on characters, never inside one.
  if (text::char_count(out) > kMaxChars) {
    out.resize(text::take_chars(out, kMaxChars).size());
    out.append("\u2026");
  }
  return out;
}

}  // namespace kiv::redact
