/*
 * Converts mailbox names between UTF-8 and IMAP's modified UTF-7, in which a run of other
 * characters is written as base64 of UTF-16 between "&" and "-". Decoding is lenient and keeps
 * what it cannot read, while is_modified_utf7 is strict and accepts a run only as the encoder
 * would write it. mailbox_wire_name relies on that strictness to choose between passing a name
 * through and encoding it.
 */
#include "mail-imap/utf7.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "base/text.h"

namespace kiv::imap {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// The UTF-8 text of one base64 run, or nullopt when it is not in the
// alphabet or not valid UTF-16.
std::optional<std::string> decode_run(std::string_view run) {
  std::vector<char16_t> units;
  uint32_t bits = 0;
  int held = 0;
  for (char c : run) {
    int v = sextet(c);
    if (v < 0) return std::nullopt;
    // At most 14 unread bits are held before this shift, so they and the new six fit in 32; older
    // bits that fall off the top were already used.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 16) {
      held -= 16;
      units.push_back(static_cast<char16_t>((bits >> held) & 0xFFFF));
    }
  }
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
        return std::nullopt;
      u = 0x10000 + ((u - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    text::append_utf8(out, u);
  }
  return out;
}

// Whether a shift run is one an encoder writes: whole code units of
// characters outside printable ASCII, fewer than six padding bits, all zero.
bool is_encoder_run(std::string_view run) {
  uint32_t bits = 0;
  int held = 0;
  for (char c : run) {
    int v = sextet(c);
    if (v < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 16) {
      held -= 16;
      uint32_t unit = (bits >> held) & 0xFFFF;
      if (unit >= 0x20 && unit <= 0x7E) return false;
    }
  }
  // Six or more bits left over mean a needless extra character: "AOkA" holds 24 bits, one unit and
  // 8 spare, and is refused, while "AOk" leaves 2 zero bits and passes.
  if (run.size() * 6 < 16 || held >= 6 || (bits & ((1u << held) - 1)) != 0) return false;
  return decode_run(run).has_value();
}

}  // namespace

bool is_modified_utf7(std::string_view name) {
  size_t i = 0;
  while (i < name.size()) {
    char c = name[i];
    // Bytes of 0x80 and above are refused whether char is signed or not: as negative values they
    // fail the first test, as positive ones the second.
    if (c < 0x20 || c > 0x7E) return false;
    if (c != '&') {
      ++i;
      continue;
    }
    size_t dash = name.find('-', i + 1);
    if (dash == std::string_view::npos) return false;
    if (dash > i + 1 && !is_encoder_run(name.substr(i + 1, dash - i - 1))) return false;
    i = dash + 1;
  }
  return true;
}

std::string mailbox_wire_name(std::string_view name) {
  // Testing first keeps the call idempotent: encoding "Tom &- Jerry" again would give "Tom &--
  // Jerry", another mailbox. A typed name that happens to be in wire form is therefore taken as
  // wire form.
  if (is_modified_utf7(name)) return std::string(name);
  return encode_modified_utf7(name);
}

std::string decode_modified_utf7(std::string_view raw) {
  if (raw.find('&') == std::string_view::npos) return std::string(raw);
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] != '&') {
      out += raw[i++];
      continue;
    }
    size_t dash = raw.find('-', i + 1);
    if (dash == std::string_view::npos) {
      out += '&';
      ++i;
      continue;
    }
    if (dash == i + 1) {
      out += '&';
      i += 2;
      continue;
    }
    std::string_view run = raw.substr(i + 1, dash - i - 1);
    if (auto decoded = decode_run(run)) {
      out += *decoded;
    } else {
      // The "&" and the dash are dropped here, unlike in the unterminated case above: "&2D0-"
      // gives "2D0".
      out += run;
    }
    i = dash + 1;
  }
  return out;
}

std::string encode_modified_utf7(std::string_view name) {
  std::string out;
  std::vector<char16_t> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    out += '&';
    uint32_t bits = 0;
    int held = 0;
    for (char16_t u : pending) {
      bits = (bits << 16) | u;
      held += 16;
      while (held >= 6) {
        held -= 6;
        out += kAlphabet[(bits >> held) & 0x3F];
      }
    }
    // Pads the last bits with zeros on the right: U+00FC is 16 bits, giving "A" and "P", and the 4
    // bits left become 110000, "w".
    if (held > 0) out += kAlphabet[(bits << (6 - held)) & 0x3F];
    out += '-';
    pending.clear();
  };
  size_t pos = 0;
  while (auto c = text::next_char(name, pos)) {
    if (*c >= 0x20 && *c <= 0x7E) {
      flush();
      out += static_cast<char>(*c);
      if (*c == '&') out += '-';
    } else if (*c >= 0x10000) {
      char32_t v = *c - 0x10000;
      // For U+1F600, v is 0xF600, which gives the pair D83D DE00.
      pending.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      pending.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      pending.push_back(static_cast<char16_t>(*c));
    }
  }
  flush();
  return out;
}

}  // namespace kiv::imap
