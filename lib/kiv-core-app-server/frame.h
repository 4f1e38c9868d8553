// Content-Length frames on the core's standard input and output: one header
// section (only Content-Length is read), a blank line, then exactly the
// announced number of body bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace kiv::core {

// Bodies longer than this are refused before any of them is read.
inline constexpr uint64_t kMaxFrameBody = 16 * 1024 * 1024;

// A header section is a line or two ("Content-Length: 16777216"). These caps
// keep a peer that never ends a line, or never ends the section, from
// growing the reader or holding it forever; both are reader errors.
inline constexpr size_t kMaxFrameHeaderLine = 16 * 1024;  // bytes, line end included
inline constexpr size_t kMaxFrameHeaderLines = 64;        // before the blank line

struct EndOfInput {};
struct FrameError {
  std::string message;
};
using FrameOutcome = std::variant<std::string, EndOfInput, FrameError>;

// Reads frames from a file descriptor through its own 8 KiB buffer. Not
// shared: one reader thread owns it.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  FrameOutcome read_frame();

 private:
  static constexpr size_t kBufferSize = 8192;
  enum class Fill { data, end, error };

  Fill fill();
  // One line up to and including LF; false when no byte at all was left.
  // A line that grows past kMaxFrameHeaderLine is an error at once.
  std::expected<bool, FrameError> read_line(std::string& line);
  std::expected<void, FrameError> read_body(std::string& body);

  int fd_;
  char buffer_[kBufferSize];
  size_t begin_ = 0;
  size_t end_ = 0;
  std::string read_failure_;
};

// The value of a Content-Length header: unsigned decimal, optional '+'.
std::expected<uint64_t, std::string> parse_frame_length(std::string_view text);

// "Content-Length: N\r\n\r\n" followed by the body.
std::string frame_bytes(std::string_view body);

// Writes one frame and returns the output error's message on failure.
std::expected<void, std::string> write_frame(int fd, std::string_view body);

}  // namespace kiv::core
