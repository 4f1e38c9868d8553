#include "app/redact.h"

#include <cstdint>

namespace kiv::app {
namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::size_t kMaxChars = 300;
constexpr std::size_t kMinCredentialBytes = 12;
constexpr std::size_t kMinSlackTokenBytes = 21;

// Length of the UTF-8 sequence at `i` and its scalar value; a malformed byte
// counts as one character of its own so nothing is ever skipped.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    out = 0xFFFD;
    return 1;
  }
  char32_t cp = len == 1 ? c : c & (0xff >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) {
      out = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (cc & 0x3f);
  }
  out = cp;
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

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
    char32_t c;
    std::size_t len = decode(message, i, c);
    if (is_white_space(c)) {
      out.append(message.substr(i, len));
      i += len;
      continue;
    }
    std::size_t start = i;
    while (i < message.size()) {
      len = decode(message, i, c);
      if (is_white_space(c)) break;
      i += len;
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
  std::size_t chars = 0;
  for (std::size_t k = 0; k < out.size();) {
    char32_t c;
    std::size_t len = decode(out, k, c);
    if (chars == kMaxChars) {
      out.resize(k);
      out.append("\u2026");
      break;
    }
    ++chars;
    k += len;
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
