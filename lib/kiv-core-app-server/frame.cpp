/*
 * Turns the bytes of a file descriptor into frame bodies and writes bodies back out as frames.
 * read_frame takes header lines from read_line until a blank one, checks the announced length,
 * then has read_body fill a string of that size. Both helpers draw on the same window of buffer_,
 * from begin_ to end_, so body bytes that arrive along with the header are not lost, and bytes
 * beyond the body wait for the next read_frame call. Failures come back as values, and bytes
 * consumed before a failure are not put back.
 */
#include "kiv-core-app-server/frame.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace kiv::core {

namespace {

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

// Removes a whole run of CR and LF, so "a\r\r\n" becomes "a" and a bare line end becomes empty.
std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && is_line_end(line.back())) line.remove_suffix(1);
  return line;
}

}  // namespace

std::expected<uint64_t, std::string> parse_frame_length(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    uint64_t digit = uint64_t(c - '0');
    // Tests before multiplying, because the product itself could wrap. With value
    // 1844674407370955161, digit 5 passes and gives exactly UINT64_MAX, while digit 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10)
      return std::unexpected("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

// Overwrites the buffer from its start, so it may be called only when begin_ equals end_, or
// unread bytes would be lost. On end or error the window stays empty.
FrameReader::Fill FrameReader::fill() {
  for (;;) {
    ssize_t n = ::read(fd_, buffer_, kBufferSize);
    if (n > 0) {
      begin_ = 0;
      end_ = size_t(n);
      return Fill::data;
    }
    if (n == 0) return Fill::end;
    if (errno == EINTR) continue;
    read_failure_ = std::strerror(errno);
    return Fill::error;
  }
}

std::expected<bool, FrameError> FrameReader::read_line(std::string& line) {
  line.clear();
  for (;;) {
    if (begin_ == end_) {
      Fill got = fill();
      if (got == Fill::error) return std::unexpected(FrameError{read_failure_});
      // A last line without LF still counts as a line.
      if (got == Fill::end) return !line.empty();
    }
    const char* start = buffer_ + begin_;
    const void* lf = std::memchr(start, '\n', end_ - begin_);
    size_t take = lf ? size_t(static_cast<const char*>(lf) - start) + 1 : end_ - begin_;
    // Checked before the append, so the line never grows past the cap even when no LF ever
    // arrives.
    if (line.size() + take > kMaxFrameHeaderLine)
      return std::unexpected(FrameError{"frame header line longer than " +
                                        std::to_string(kMaxFrameHeaderLine) + " bytes"});
    line.append(start, take);
    begin_ += take;
    if (lf) return true;
  }
}

std::expected<void, FrameError> FrameReader::read_body(std::string& body) {
  size_t filled = 0;
  const size_t size = body.size();
  while (filled < size) {
    if (begin_ < end_) {
      size_t take = std::min(end_ - begin_, size - filled);
      std::memcpy(body.data() + filled, buffer_ + begin_, take);
      begin_ += take;
      filled += take;
      continue;
    }
    // The buffer is empty here, so reading past it keeps the bytes in order. For a 20000-byte body
    // with 100 bytes buffered, those 100 are copied first and the other 19900 are requested
    // directly. Once less than kBufferSize remains, fill() takes over, since it may also pick up
    // the start of the next frame.
    if (size - filled >= kBufferSize) {
      // Large remainders go straight into the body.
      ssize_t n = ::read(fd_, body.data() + filled, size - filled);
      if (n > 0) {
        filled += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(FrameError{std::strerror(errno)});
      return std::unexpected(FrameError{"failed to fill whole buffer"});
    }
    Fill got = fill();
    if (got == Fill::error) return std::unexpected(FrameError{read_failure_});
    if (got == Fill::end) return std::unexpected(FrameError{"failed to fill whole buffer"});
  }
  return {};
}

FrameOutcome FrameReader::read_frame() {
  std::optional<uint64_t> length;
  std::string line;
  size_t header_lines = 0;
  for (;;) {
    auto got = read_line(line);
    if (!got) return got.error();
    if (!*got) return EndOfInput{};
    if (!text::is_valid_utf8(line)) return FrameError{"stream did not contain valid UTF-8"};
    std::string_view bare = strip_line_end(line);
    if (text::is_blank(bare)) break;
    // The blank line leaves the loop before this count, so 64 header lines followed by a blank one
    // pass and a 65th fails. Lines without a colon count too.
    if (++header_lines > kMaxFrameHeaderLines)
      return FrameError{"frame header with more than " + std::to_string(kMaxFrameHeaderLines) +
                        " lines"};
    size_t colon = bare.find(':');
    if (colon == std::string_view::npos) continue;
    if (!text::equals_ignore_ascii_case(text::trim(bare.substr(0, colon)), "content-length"))
      continue;
    auto value = parse_frame_length(text::trim(bare.substr(colon + 1)));
    if (!value) return FrameError{value.error()};
    length = *value;  // a later Content-Length replaces an earlier one
  }
  if (!length) return FrameError{"Content-Length is required"};
  // Must come before the body string is created: the parser accepts values up to UINT64_MAX, and
  // this bound keeps the allocation within kMaxFrameBody.
  if (*length == 0 || *length > kMaxFrameBody)
    return FrameError{"invalid frame length: " + std::to_string(*length)};
  std::string body(size_t(*length), '\0');
  if (auto done = read_body(body); !done) return done.error();
  return body;
}

std::string frame_bytes(std::string_view body) {
  std::string out = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out.append(body);
  return out;
}

std::expected<void, std::string> write_frame(int fd, std::string_view body) {
  // One write of header and body: nothing is buffered in between, so the
  // frame is flushed when this returns.
  std::string bytes = frame_bytes(body);
  // write may accept only part of the bytes, so the loop resumes at the first unwritten one.
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    done += size_t(n);
  }
  return {};
}

}  // namespace kiv::core
