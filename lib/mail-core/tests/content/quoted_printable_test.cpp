// The run-copying decoder against GMime's own, byte for byte.
#include "mail-core/content/quoted_printable.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "mail-core/content/mime.h"

namespace kiv::mail {
namespace {

// Runs GMime's streaming decoder over the whole input in one step, then flushes with a zero-length
// input so that whatever the state still holds after the last byte is written behind the first n
// bytes. Both calls write through raw pointers, so the buffer is sized beforehand and cut to the
// summed count afterwards.
std::string by_gmime(std::string_view in) {
  ensure_gmime_initialised();
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  std::string out(g_mime_encoding_outlen(&state, in.size()) + 16, '\0');
  std::size_t n = g_mime_encoding_step(&state, in.data(), in.size(), out.data());
  n += g_mime_encoding_flush(&state, in.data() + in.size(), 0, out.data() + n);
  out.resize(n);
  return out;
}

std::string ours(std::string_view in) {
  // The decoder receives a bare pointer and no capacity, so the room must exist before the call;
  // the returned length then trims the unused zero bytes.
  std::string out(in.size() + 16, '\0');
  out.resize(decode_quoted_printable(in, out.data()));
  return out;
}

TEST(QuotedPrintable, Examples) {
  EXPECT_EQ(ours("caf=C3=A9 =e2=80=99ok"), "caf\xC3\xA9 \xE2\x80\x99ok");
  EXPECT_EQ(ours("soft=\r\nbreak=\nhere"), "softbreakhere");
  EXPECT_EQ(ours("=ZZ and =4"), "=ZZ and ");  // GMime drops an escape cut short
  EXPECT_EQ(ours("no escapes at all\r\n"), "no escapes at all\r\n");
}

TEST(QuotedPrintable, AgreesWithGMime) {
  // Both ends of the three hex digit ranges, near misses such as g, then line breaks, blanks, the
  // equals sign and a byte above ASCII.
  const char bytes[] = {'0',  '9',  'A', 'F',  'a', 'f', 'g',   'G',
                        '\r', '\n', ' ', '\t', '=', 'x', '\x80'};
  for (char first : bytes) {
    for (char second : bytes) {
      const std::string escape = {'=', first, second};
      // Each pair is tried alone, after a run, between runs, doubled, and cut short after two
      // bytes and after one: 15 * 15 pairs in six shapes give 1350 inputs.
      for (const std::string& in : {escape, "ab" + escape, "ab" + escape + "cd", escape + escape,
                                    "x" + escape.substr(0, 2), "x" + escape.substr(0, 1)}) {
        ASSERT_EQ(ours(in), by_gmime(in)) << testing::PrintToString(in);
      }
    }
  }
  std::uint32_t x = 99;
  auto next = [&] { return x = x * 1664525u + 1013904223u; };
  const char alphabet[] = {'a', '=', '\r', '\n', '3', 'D', 'f', ' ', '\t', 'q'};
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    const std::size_t length = next() % 48;
    // The low bits of such a generator repeat after short periods, so they are shifted away before
    // an index is taken.
    for (std::size_t k = 0; k < length; ++k) in += alphabet[(next() >> 8) % sizeof alphabet];
    ASSERT_EQ(ours(in), by_gmime(in)) << testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace kiv::mail
