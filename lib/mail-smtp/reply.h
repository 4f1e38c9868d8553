// SMTP replies: an incremental parser of reply lines into whole replies
// (multi-line replies share one code), with limits on line length and on
// the number of lines, and the extension list of an EHLO reply.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::smtp {

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the text after "ddd-" / "ddd ", one per line

  bool positive() const { return code >= 200 && code < 400; }
  bool transient() const { return code >= 400 && code < 500; }
  bool permanent() const { return code >= 500; }
  // The lines joined by single spaces.
  std::string text() const;
};

struct ReplyLimits {
  std::size_t max_line = 8192;
  std::size_t max_lines = 1000;
};

class ReplyParser {
 public:
  explicit ReplyParser(ReplyLimits limits = {}) : limits_(limits) {}

  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole reply, nothing while more bytes are needed, or the reason
  // the stream cannot be read; after an error the parser stays broken.
  std::expected<std::optional<Reply>, std::string> next();
  // Bytes received but not yet part of a returned reply.
  std::size_t buffered() const { return buffer_.size() - pos_; }

 private:
  ReplyLimits limits_;
  std::string buffer_;
  std::size_t pos_ = 0;
  Reply pending_;
  std::optional<std::string> broken_;
};

// The extensions of an EHLO reply; keywords compared without ASCII case.
class Capabilities {
 public:
  Capabilities() = default;
  explicit Capabilities(const Reply& ehlo);

  bool has(std::string_view keyword) const;
  bool supports_auth(std::string_view mechanism) const;
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::string keyword;  // upper case
    std::vector<std::string> params;
  };
  std::vector<Entry> entries_;
};

}  // namespace kiv::smtp
