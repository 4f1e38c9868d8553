/*
 * Each run up to the next '=' is copied whole and the escape there is decoded in place; only an
 * escape that the input's end cuts off goes to GMime.
 */
#include "mail-core/content/quoted_printable.h"

#include <gmime/gmime.h>

#include <cstring>

#include "base/text.h"

namespace kiv::mail {

std::size_t decode_quoted_printable(std::string_view in, char* out) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < in.size()) {
    const void* equals = std::memchr(in.data() + pos, '=', in.size() - pos);
    const std::size_t at =
        equals != nullptr ? static_cast<std::size_t>(static_cast<const char*>(equals) - in.data())
                          : in.size();
    std::memcpy(out + n, in.data() + pos, at - pos);
    n += at - pos;
    pos = at;
    if (pos == in.size()) break;
    // Tested before the length check below: "=" and a line feed take two bytes, so this soft break
    // is complete even at the very end.
    const bool unix_soft_break = pos + 1 < in.size() && in[pos + 1] == '\n';
    if (!unix_soft_break && pos + 2 >= in.size()) {
      // An escape cut short by the end: GMime's decoder and its flush decide.
      GMimeEncoding state;
      g_mime_encoding_init_decode(&state, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
      const std::string_view rest = in.substr(pos);
      n += g_mime_encoding_step(&state, rest.data(), rest.size(), out + n);
      n += g_mime_encoding_flush(&state, rest.data() + rest.size(), 0, out + n);
      break;
    }
    if (unix_soft_break) {
      pos += 2;
      continue;
    }
    const char first = in[pos + 1];
    const char second = in[pos + 2];
    const int high = text::hex_value(static_cast<unsigned char>(first));
    const int low = text::hex_value(static_cast<unsigned char>(second));
    if (high >= 0 && low >= 0) {
      // For "=3D" this is 3 << 4 | 13 = 61, the '=' itself.
      out[n++] = static_cast<char>(high << 4 | low);
    } else if (!(first == '\r' && second == '\n')) {
      // A bad escape uses up all three bytes, so "=4=41" comes out as written: the second '='
      // starts no new escape.
      out[n++] = '=';
      out[n++] = first;
      out[n++] = second;
    }
    pos += 3;
  }
  return n;
}

}  // namespace kiv::mail
