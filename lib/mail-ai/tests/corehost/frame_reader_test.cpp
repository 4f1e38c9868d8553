// The host's frame reader on byte strings, delivered in small pieces so
// that every line and body spans reads.
#include <gtest/gtest.h>

#include "mail-ai/corehost/frame_reader.h"

namespace kiv::ai {
namespace {

// The bytes and the read position live behind shared pointers, so copies of the callable advance
// one common position, and the lambda can move it without being mutable. Once the bytes are used
// up the callable answers 0, which the reader has to treat as the end of the stream.
FrameReader reader_over(std::string bytes, std::size_t piece = 3) {
  auto source = std::make_shared<std::string>(std::move(bytes));
  auto at = std::make_shared<std::size_t>(0);
  return FrameReader(
      [source, at, piece](std::span<char> into) -> std::expected<std::size_t, std::string> {
        // The smallest of the piece size, the room offered and what is left. The 23 bytes of
        // "Content-Length: 2\r\n\r\n{}" arrive as seven reads of 3 and one of 2 when the room
        // allows it.
        const std::size_t n = std::min({piece, into.size(), source->size() - *at});
        std::copy_n(source->data() + *at, n, into.data());
        *at += n;
        return n;
      },
      16);
}

// The body, or the error text of the header or the body.
std::string first_frame(std::string bytes, std::size_t piece = 3) {
  // The body can only be asked for with the length that the header gave, so a header error ends
  // the attempt here.
  auto reader = reader_over(std::move(bytes), piece);
  auto length = reader.read_header();
  if (!length) return "error: " + length.error();
  auto body = reader.read_body(*length);
  if (!body) return "error: " + body.error();
  return *body;
}

TEST(CoreFrames, HeaderTable) {
  // The last Content-Length counts: 9 then 2 reads two bytes, while 2 then 2x leaves no length at
  // all. 18446744073709551616 is 2^64, one more than 64 bits hold, and 67108865 is one byte over
  // the body limit. In the last row "X: ", the filler and the line end add up to 3 +
  // (kMaxHeaderLine - 5) + 2, exactly the limit.
  const std::pair<std::string, std::string> cases[] = {
      {"Content-Length: 2\r\n\r\n{}", "{}"},
      {"content-length: 2\r\n\r\n{}", "{}"},
      {"CONTENT-LENGTH:2\r\n\r\n{}", "{}"},
      {"Content-Length : 2\r\n\r\n{}", "error: no length"},
      {"X-Other: 1\r\nContent-Length: 2\r\n\r\n{}", "{}"},
      {"Content-Length: 9\r\nContent-Length: 2\r\n\r\n{}", "{}"},
      {"Content-Length: 2\r\nContent-Length: 2x\r\n\r\n{}", "error: no length"},
      {"Content-Length: +2\r\n\r\n{}", "{}"},
      {"Content-Length: -2\r\n\r\n{}", "error: no length"},
      {"Content-Length:  2 \r\n\r\n{}", "{}"},
      {"Content-Length: 2\n\n{}", "{}"},
      {"no colon here\r\nContent-Length: 2\r\n\r\n{}", "{}"},
      {"Content-Length: 18446744073709551616\r\n\r\n", "error: no length"},
      {"Content-Length: 67108865\r\n\r\n", "error: frame too large"},
      {"Content-Length: 0\r\n\r\n", ""},
      {"Content-Length: 5\r\n\r\n{}", "error: failed to fill whole buffer"},
      {"", "error: core closed"},
      {"Content-Length: 2\r\n", "error: core closed"},
      {"Content-Length: 2\r\nX: \xff\r\n\r\n{}", "error: stream did not contain valid UTF-8"},
      {"X: " + std::string(kMaxHeaderLine, 'x') + "\r\n\r\n", "error: header too large"},
      {"X: " + std::string(kMaxHeaderLine - 5, 'x') + "\r\nContent-Length: 2\r\n\r\n{}", "{}"},
  };
  for (const auto& [bytes, expected] : cases) {
    // Two rows carry a header line of about kMaxHeaderLine characters, so the message is cut to
    // 60.
    EXPECT_EQ(first_frame(bytes), expected) << bytes.substr(0, 60);
  }
  // 33 lines are too many, while 31 lines plus Content-Length, 32 in all, still pass.
  std::string many;
  for (int i = 0; i < 33; ++i) many += "X-Line: " + std::to_string(i) + "\r\n";
  EXPECT_EQ(first_frame(many + "\r\n"), "error: header too large");
  std::string enough;
  for (int i = 0; i < 31; ++i) enough += "X-Line: " + std::to_string(i) + "\r\n";
  EXPECT_EQ(first_frame(enough + "Content-Length: 2\r\n\r\n{}"), "{}");
}

TEST(CoreFrames, LargestFrameIsReadAndFramesFollowEachOther) {
  const std::string big(kMaxCoreFrameBody, 'a');
  // Pieces of 1 MiB keep the 64 MiB body from being copied three bytes at a time.
  EXPECT_EQ(first_frame("Content-Length: 67108864\r\n\r\n" + big, 1 << 20).size(),
            kMaxCoreFrameBody);
  // Both frames together are 45 bytes, less than the piece of 64, so one read may bring the end of
  // the first frame with the start of the second. The reader must keep what it has not used yet.
  auto reader = reader_over("Content-Length: 1\r\n\r\n1Content-Length: 2\r\n\r\n22", 64);
  for (const char* expected : {"1", "22"}) {
    auto length = reader.read_header();
    ASSERT_TRUE(length) << length.error();
    auto body = reader.read_body(*length);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, expected);
  }
  // An end exactly between two frames gives the same error as an end inside a header.
  EXPECT_EQ(reader.read_header().error(), "core closed");
}

TEST(CoreFrames, ContentLengthValues) {
  EXPECT_EQ(parse_content_length("0"), 0u);
  EXPECT_EQ(parse_content_length("+7"), 7u);
  // The largest 64-bit value parses; the limit on the body size is applied when the header is
  // read.
  EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_content_length("++7"), std::nullopt);
  EXPECT_EQ(parse_content_length("+"), std::nullopt);
  EXPECT_EQ(parse_content_length("1 2"), std::nullopt);
}

}  // namespace
}  // namespace kiv::ai
