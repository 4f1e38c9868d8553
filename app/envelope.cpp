#include "app/envelope.h"

#include <fmt/format.h>

#include "app/json_text.h"

namespace kiv::app {
namespace {

constexpr std::size_t kInitialRoom = 128;

// Length of a valid UTF-8 sequence starting at `i`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  std::size_t len;
  char32_t min;
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) {
    len = 2, min = 0x80;
  } else if ((c >> 4) == 0xe) {
    len = 3, min = 0x800;
  } else if ((c >> 3) == 0x1e) {
    len = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  char32_t cp = c & (0xff >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    if ((at(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (at(i + k) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

}  // namespace

std::expected<void, std::string> write_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t len = utf8_sequence(text, i);
      if (len == 0) {
        return std::unexpected(
            fmt::format("[json.exception.type_error.316] invalid UTF-8 byte at index {}: 0x{:02X}",
                        i, c));
      }
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return {};
}

std::expected<void, std::string> write_error_object(std::string& out, const AppError& error) {
  out += "{\"code\":";
  if (auto r = write_json_string(out, error.code); !r) return r;
  out += ",\"message\":";
  if (auto r = write_json_string(out, error.message); !r) return r;
  out += "}";
  return {};
}

std::expected<std::string, std::string> write_envelope(const Envelope& envelope) {
  std::string out;
  out.reserve(kInitialRoom);
  if (envelope.ok()) {
    out += "{\"ok\":true,\"data\":";
    auto data = write_json_value(envelope.data());
    if (!data) return std::unexpected(std::move(data.error()));
    out += *data;
  } else {
    out += "{\"ok\":false,\"error\":";
    if (auto r = write_error_object(out, envelope.error()); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  out += "}";
  return out;
}

std::expected<std::string, std::string> write_json_response_envelope(
    const std::expected<json::Value, AppError>& outcome) {
  return write_envelope(outcome ? Envelope::success(*outcome) : Envelope::failure(outcome.error()));
}

std::expected<std::string, std::string> write_response_envelope(
    const std::expected<bool, AppError>& outcome) {
  return write_envelope(outcome ? Envelope::success(*outcome) : Envelope::failure(outcome.error()));
}

}  // namespace kiv::app
