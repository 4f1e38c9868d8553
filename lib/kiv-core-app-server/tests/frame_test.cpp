// The frame reader on exact byte streams: header caps, the last
// Content-Length counting, and a peer that never ends a line.
#include "kiv-core-app-server/frame.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kiv::core {
namespace {

// The outcomes of reading `input` to its end (or to the first error).
std::vector<FrameOutcome> read_all(const std::string& input) {
  int fd = ::memfd_create("frames", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, input.data(), input.size()), ssize_t(input.size()));
  ::lseek(fd, 0, SEEK_SET);
  FrameReader reader(fd);
  std::vector<FrameOutcome> out;
  for (int i = 0; i < 16; ++i) {
    out.push_back(reader.read_frame());
    if (!std::holds_alternative<std::string>(out.back())) break;
  }
  ::close(fd);
  return out;
}

std::string error_of(const FrameOutcome& outcome) {
  const auto* error = std::get_if<FrameError>(&outcome);
  return error ? error->message : "(no error)";
}

const std::string kLineTooLong = "frame header line longer than 16384 bytes";
const std::string kTooManyLines = "frame header with more than 64 lines";

TEST(FrameReader, HeaderCapsEndTheStreamWithTheirText) {
  struct Case {
    std::string name;
    std::string input;
    std::string error;
  };
  const std::string body = R"({"id":1})";
  const std::vector<Case> cases = {
      {"a line that never ends", std::string(kMaxFrameHeaderLine + 1, 'x'), kLineTooLong},
      {"a long line with its LF", std::string(kMaxFrameHeaderLine, 'x') + "\n", kLineTooLong},
      {"a long Content-Length value",
       "Content-Length: " + std::string(kMaxFrameHeaderLine, '0') + "8\r\n\r\n" + body,
       kLineTooLong},
      {"too many header lines",
       [] {
         std::string s;
         for (size_t i = 0; i <= kMaxFrameHeaderLines; ++i)
           s += "X-Pad: " + std::to_string(i) + "\r\n";
         return s + "Content-Length: 8\r\n\r\n{\"id\":1}";
       }(),
       kTooManyLines},
  };
  for (const auto& c : cases) {
    auto outcomes = read_all(c.input);
    ASSERT_EQ(outcomes.size(), 1u) << c.name;
    EXPECT_EQ(error_of(outcomes[0]), c.error) << c.name;
  }
}

TEST(FrameReader, HeadersJustWithinTheCapsAreRead) {
  const std::string body = R"({"id":1,"method":"shutdown"})";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // A line of exactly the cap (LF included), longer than the input buffer.
  std::string long_line = "X-Pad: " + std::string(kMaxFrameHeaderLine - 9, 'y') + "\r\n";
  ASSERT_EQ(long_line.size(), kMaxFrameHeaderLine);
  std::string many;
  for (size_t i = 1; i < kMaxFrameHeaderLines; ++i) many += "no colon\n";
  for (const std::string& header : {long_line + length, many + length}) {
    auto outcomes = read_all(header + "\r\n" + body);
    ASSERT_EQ(outcomes.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<std::string>(outcomes[0])) << error_of(outcomes[0]);
    EXPECT_EQ(std::get<std::string>(outcomes[0]), body);
    EXPECT_TRUE(std::holds_alternative<EndOfInput>(outcomes[1]));
  }
}

TEST(FrameReader, TheLastContentLengthCounts) {
  auto outcomes =
      read_all("Content-Length: 99\r\nContent-Length: 2\r\n\r\n{}Content-Length: 1\n\n7");
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(std::get<std::string>(outcomes[0]), "{}");
  EXPECT_EQ(std::get<std::string>(outcomes[1]), "7");
  EXPECT_TRUE(std::holds_alternative<EndOfInput>(outcomes[2]));
  // The caps count per frame: every frame may use all of them.
  std::string frame = "X-Pad: " + std::string(kMaxFrameHeaderLine - 9, 'y') + "\r\n";
  for (size_t i = 2; i < kMaxFrameHeaderLines; ++i) frame += "X: y\r\n";
  frame += "Content-Length: 2\r\n\r\n{}";
  outcomes = read_all(frame + frame);
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(std::get<std::string>(outcomes[1]), "{}");
}

TEST(FrameReader, APeerThatNeverEndsALineIsNotReadToItsEnd) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::atomic<size_t> written{0};
  // Up to 256 MiB without a line feed; the writer stops when the reader's
  // end is closed.
  std::thread writer([fd = pair[1], &written] {
    const std::string chunk(64 * 1024, 'x');
    while (written < 256u * 1024 * 1024) {
      ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      written += size_t(n);
    }
    ::close(fd);
  });
  FrameOutcome outcome;
  {
    FrameReader reader(pair[0]);
    outcome = reader.read_frame();
  }
  ::close(pair[0]);
  writer.join();
  EXPECT_EQ(error_of(outcome), kLineTooLong);
  // What sat in the socket buffers at most, not the whole stream.
  EXPECT_LT(written.load(), 16u * 1024 * 1024);
}

}  // namespace
}  // namespace kiv::core
