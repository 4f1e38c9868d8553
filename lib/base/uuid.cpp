/*
 * Builds UUIDs from random bytes or a SHA-1 digest, and converts between their 16 bytes and text.
 * Both generators overwrite the version and variant bits before handing the bytes to format(),
 * while parse() accepts any version.
 */
#include "base/uuid.h"

#include <cstdlib>
#include <cstring>

#include "base/digest.h"
#include "base/kernel_random.h"
#include "base/text.h"

namespace kiv::uuid {

std::string format(const Bytes& b) {
  std::string hex = digest::to_hex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

namespace {

// 32 digits, with hyphens exactly at 8, 13, 18 and 23 when `hyphenated`.
std::optional<Bytes> parse_uuid_digits(std::string_view text, bool hyphenated) {
  // Must start zeroed, because each digit is OR-ed in: "4f" sets 0x40, then 0x4F. The length
  // checks in parse() leave exactly 32 digits, so the index stays within the 16 bytes.
  Bytes out{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = text::hex_value(static_cast<unsigned char>(text[i]));
    if (v < 0) return std::nullopt;
    out[digit / 2] = static_cast<uint8_t>(out[digit / 2] | (digit % 2 ? v : v << 4));
    ++digit;
  }
  return out;
}

}  // namespace

// The length picks the form. Braces and the nine-character prefix are cut off, leaving the 36
// characters of the hyphenated form.
std::optional<Bytes> parse(std::string_view text) {
  if (text.size() == 32) return parse_uuid_digits(text, false);
  if (text.size() == 36) return parse_uuid_digits(text, true);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return parse_uuid_digits(text.substr(1, 36), true);
  if (text.size() == 45 && text.starts_with("urn:uuid:"))
    return parse_uuid_digits(text.substr(9), true);
  return std::nullopt;
}

std::string v4() {
  Bytes b{};
  // Without randomness the process ends: a UUID made without it repeats.
  if (base::fill_kernel_random(b) != 0) std::abort();
  // The high half of byte 6 becomes the version, so 0xAB turns into 0x4B. The top two bits of byte
  // 8 become 10, so 0xFF turns into 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return format(b);
}

std::string from_sha1(std::string_view hashed) {
  digest::Sha1 d = digest::sha1(hashed);
  Bytes b;
  std::memcpy(b.data(), d.data(), b.size());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x50);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return format(b);
}

std::string v5(const Bytes& namespace_id, std::string_view name) {
  // The explicit length keeps zero bytes in the namespace, which is hashed as raw bytes, not as
  // text.
  std::string input(reinterpret_cast<const char*>(namespace_id.data()), namespace_id.size());
  input.append(name);
  return from_sha1(input);
}

}  // namespace kiv::uuid
