/*
 * Cuts a byte stream into frames, with one fixed buffer between the source and the two public
 * calls. read_header takes lines from read_line, which refills the buffer once it is used up;
 * read_body first takes what the header reads left over. The bytes from begin_ to end_ have been
 * read but not yet handed out. The calls must alternate, read_body getting the length read_header
 * returned, or the next header is looked for inside a body.
 */
#include "mail-ai/corehost/frame_reader.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace kiv::ai {

FrameReader::FrameReader(ReadSome read_some, std::size_t capacity)
    : read_some_(std::move(read_some)), buffer_(capacity, '\0') {}

// Overwrites the buffer from its start, so call it only when begin_ has reached end_.
std::expected<bool, std::string> FrameReader::fill() {
  begin_ = 0;
  auto got = read_some_(std::span<char>(buffer_.data(), buffer_.size()));
  if (!got) return std::unexpected(got.error());
  end_ = *got;
  return end_ > 0;
}

std::expected<std::optional<std::string>, std::string> FrameReader::read_line() {
  std::string line;
  for (;;) {
    if (begin_ == end_) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        if (line.empty()) return std::optional<std::string>();
        return std::optional<std::string>(std::move(line));
      }
    }
    const char* start = buffer_.data() + begin_;
    const std::size_t available = end_ - begin_;
    const void* lf = std::memchr(start, '\n', available);
    // Without a line feed the whole chunk is taken, and the loop goes on with the next one.
    const std::size_t take =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : available;
    // Checked before the append: 8000 bytes held plus 300 more exceed 8192 and are refused, while
    // a line of exactly 8192 passes.
    if (line.size() + take > kMaxHeaderLine) return std::unexpected("header too large");
    line.append(start, take);
    begin_ += take;
    if (lf) return std::optional<std::string>(std::move(line));
  }
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  text = text::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value cannot wrap. With value 1844674407370955161, digit 5
    // gives exactly UINT64_MAX and passes; digit 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::uint64_t, std::string> FrameReader::read_header() {
  std::optional<std::uint64_t> length;
  std::size_t lines = 0;
  for (;;) {
    auto line = read_line();
    if (!line) return std::unexpected(line.error());
    if (!*line) return std::unexpected("core closed");
    std::string_view text = **line;
    if (!text::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    if (text.empty()) break;
    // Lines without a colon count too; the closing empty line does not.
    if (++lines > kMaxHeaderLines) return std::unexpected("header too large");
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, colon);
    if (name.size() == 14 && text::equals_ignore_ascii_case(name, "content-length")) {
      length = parse_content_length(text.substr(colon + 1));
    }
  }
  if (!length) return std::unexpected("no length");
  // read_body allocates the full length at once, so the limit has to apply before it is called.
  if (*length > kMaxCoreFrameBody) return std::unexpected("frame too large");
  return *length;
}

std::expected<std::string, std::string> FrameReader::read_body(std::uint64_t length) {
  std::string body(static_cast<std::size_t>(length), '\0');
  std::size_t have = std::min<std::size_t>(body.size(), end_ - begin_);
  std::memcpy(body.data(), buffer_.data() + begin_, have);
  begin_ += have;
  while (have < body.size()) {
    // The buffer is used up here. Asking only for the missing bytes leaves the next frame in the
    // stream: with length 1000 and 300 buffered, at most 700 are requested.
    auto got = read_some_(std::span<char>(body.data() + have, body.size() - have));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected("failed to fill whole buffer");
    have += *got;
  }
  return body;
}

}  // namespace kiv::ai
