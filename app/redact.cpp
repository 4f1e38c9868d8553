#include "app/redact.h"

#include <cstdint>

#include "base/text.h"

namespace kiv::app {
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

bool is_credential_like(std::string_view core) {
  if (core.size() < kMinCredentialBytes) return false;
  if (core.find("sk-") != std::string_view::npos) return true;
  if (core.starts_with("Bearer") || core.starts_with("bearer")) return true;
  return core.size() >= kMinSlackTokenBytes && core.starts_with("xox");
}

}  // namespace

std::string redact_error_text(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  bool after_bearer = false;
  std::size_t i = 0;
  while (i < message.size()) {
    std::size_t start = i;
    char32_t c = *text::next_char(message, i);
    if (text::is_white_space(c)) {
      out.append(message.substr(start, i - start));
      continue;
    }
    for (std::size_t next = i; next < message.size(); i = next) {
      if (text::is_white_space(*text::next_char(message, next))) break;
    }
    std::string_view word = message.substr(start, i - start);
    std::string_view core = core_of(word);
    // The token after a standalone scheme word would otherwise pass in clear
    // whatever its length.
    if (after_bearer || is_credential_like(core)) {
      out.append(kRedacted);
    } else {
      out.append(word);
    }
    after_bearer = is_bearer_word(core);
  }
  // Cut on characters, never inside one.
  if (text::char_count(out) > kMaxChars) {
    out.resize(text::take_chars(out, kMaxChars).size());
    out.append("\u2026");
  }
  return out;
}

AppError redact_app_error(const AppError& error) {
  return AppError(error.code, redact_error_text(error.message));
}

AppError redact_app_error(const AiError& error) {
  return AppError(error.code, redact_error_text(error.message));
}

}  // namespace kiv::app
