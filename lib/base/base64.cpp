#include "base/base64.h"

#include <array>
#include <cstdint>

namespace kiv::base64 {

namespace {

const char* symbols(Alphabet a) {
  return a == Alphabet::standard
             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

std::array<int8_t, 256> reverse(Alphabet a) {
  std::array<int8_t, 256> table;
  table.fill(-1);
  const char* s = symbols(a);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(s[i])] = static_cast<int8_t>(i);
  return table;
}

}  // namespace

std::string encode(std::string_view bytes, Alphabet alphabet, Padding padding) {
  const char* s = symbols(alphabet);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += s[n >> 18 & 63];
    out += s[n >> 12 & 63];
    out += s[n >> 6 & 63];
    out += s[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += s[n >> 18 & 63];
    out += s[n >> 12 & 63];
    if (rest == 2) out += s[n >> 6 & 63];
    if (padding != Padding::without) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::expected<std::string, std::string> decode(std::string_view text, Alphabet alphabet,
                                               Padding padding) {
  static const auto standard = reverse(Alphabet::standard);
  static const auto url = reverse(Alphabet::url);
  const auto& table = alphabet == Alphabet::standard ? standard : url;

  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  if (pad > 0) {
    if (padding == Padding::without) return std::unexpected("unexpected padding");
    if (text.size() % 4 != 0) return std::unexpected("invalid padding");
  } else if (padding == Padding::with && body.size() % 4 != 0) {
    return std::unexpected("missing padding");
  }
  if (body.size() % 4 == 1) return std::unexpected("invalid length");

  std::string out;
  out.reserve(body.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::unexpected("invalid character");
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::unexpected("invalid trailing bits");
  return out;
}

}  // namespace kiv::base64
