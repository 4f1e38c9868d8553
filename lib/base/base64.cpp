/*
 * Converts bytes to base64 text and back for both alphabets. Encoding packs three bytes into a
 * 24-bit number and cuts it into four symbols. Decoding looks characters up in a table derived
 * from the same symbol string, so the two directions cannot disagree. It settles padding and
 * length first, which fixes the output size before the first character is read, and returns a
 * refusal as text.
 */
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

// Bytes outside the alphabet map to -1, which decode tells apart from the values 0 to 63 by sign.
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
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  std::size_t length = whole * 4;
  // One leftover byte needs two symbols and two need three; padding fills the group up to four.
  if (rest > 0) length += padding == Padding::without ? rest + 1 : 4;
  // Written through a pointer into the sized result: attachments run to tens
  // of megabytes, and an append per character is slow in unoptimised builds.
  std::string out(length, '\0');
  char* w = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t k = 0; k < whole; ++k, in += 3, w += 4) {
    const uint32_t n = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    w[0] = s[n >> 18 & 63];
    w[1] = s[n >> 12 & 63];
    w[2] = s[n >> 6 & 63];
    w[3] = s[n & 63];
  }
  if (rest > 0) {
    // Missing bytes count as zero bits: "M" (77) yields the values 19 and 16, so "TQ==".
    const uint32_t n = uint32_t{in[0]} << 16 | (rest == 2 ? uint32_t{in[1]} << 8 : 0);
    *w++ = s[n >> 18 & 63];
    *w++ = s[n >> 12 & 63];
    if (rest == 2) *w++ = s[n >> 6 & 63];
    if (padding != Padding::without) {
      *w++ = '=';
      if (rest == 1) *w++ = '=';
    }
  }
  return out;
}

std::expected<std::string, std::string> decode(std::string_view text, Alphabet alphabet,
                                               Padding padding) {
  static const auto standard = reverse(Alphabet::standard);
  static const auto url = reverse(Alphabet::url);
  const auto& table = alphabet == Alphabet::standard ? standard : url;

  // At most two '=' are taken off; a third stays in the body and is refused as an invalid
  // character.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  if (pad > 0) {
    if (padding == Padding::without) return std::unexpected("unexpected padding");
    if (text.size() % 4 != 0) return std::unexpected("invalid padding");
  } else if (padding == Padding::with && body.size() % 4 != 0) {
    return std::unexpected("missing padding");
  }
  // A single leftover symbol holds 6 bits, too few for a byte.
  if (body.size() % 4 == 1) return std::unexpected("invalid length");

  // Every 6 bits in, whole bytes out; written through a pointer as in encode.
  std::string out(body.size() * 6 / 8, '\0');
  char* w = out.data();
  const int8_t* values = table.data();
  // Never cleared: used bits move up and drop off the top, and no more than 12 are pending at
  // once.
  uint32_t acc = 0;
  int bits = 0;
  for (const unsigned char c : body) {
    const int8_t v = values[c];
    if (v < 0) return std::unexpected("invalid character");
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *w++ = static_cast<char>(acc >> bits & 0xff);
    }
  }
  // "TQ==" leaves four zero bits and passes; "TR==" leaves 0001 and is refused, so each byte
  // string has one accepted symbol sequence.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::unexpected("invalid trailing bits");
  return out;
}

}  // namespace kiv::base64
