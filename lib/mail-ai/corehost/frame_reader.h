// The host's reader of the core's frames: a header section of lines ending
// in an empty line, then exactly Content-Length body bytes. Header lines
// are bounded, so a core that never ends a line cannot grow the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace kiv::ai {

inline constexpr std::uint64_t kMaxCoreFrameBody = 67'108'864;
inline constexpr std::size_t kMaxHeaderLine = 8 * 1024;  // line end included
inline constexpr std::size_t kMaxHeaderLines = 32;

class FrameReader {
 public:
  // Reads at most the span's size; 0 is the end of the stream.
  using ReadSome = std::function<std::expected<std::size_t, std::string>(std::span<char>)>;

  explicit FrameReader(ReadSome read_some, std::size_t capacity = 64 * 1024);

  // The body length announced by the next header section. Errors: "core
  // closed", "stream did not contain valid UTF-8", "header too large", "no
  // length", "frame too large" or the read's own text.
  std::expected<std::uint64_t, std::string> read_header();

  // Exactly `length` bytes ("failed to fill whole buffer" at an early end).
  std::expected<std::string, std::string> read_body(std::uint64_t length);

 private:
  // One line up to and including its line feed (or what came before the
  // end); nullopt when the stream ended before any byte.
  std::expected<std::optional<std::string>, std::string> read_line();
  std::expected<bool, std::string> fill();  // false at the end of the stream

  ReadSome read_some_;
  std::string buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The value of a Content-Length header: an optional "+" and decimal digits
// (white space trimmed around), without overflow.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

}  // namespace kiv::ai
