/*
 * Cuts the server's byte stream into whole SMTP replies and reads the extension list out of one of
 * them. feed() appends bytes and next() consumes lines from pos_, collecting them in pending_
 * until a line marks the end, so a reply may arrive in pieces over several calls. Capabilities
 * then splits each line of a finished EHLO reply into a keyword and its parameters.
 */
#include "mail-smtp/reply.h"

#include "base/text.h"

namespace kiv::smtp {

std::string Reply::text() const {
  std::string out;
  for (const std::string& line : lines) {
    // The space depends on the text so far, not on the line's index: leading empty lines add
    // nothing.
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

std::expected<std::optional<Reply>, std::string> ReplyParser::next() {
  if (broken_) return std::unexpected(*broken_);
  auto fail = [this](std::string why) -> std::expected<std::optional<Reply>, std::string> {
    broken_ = why;
    return std::unexpected(std::move(why));
  };
  for (;;) {
    const std::size_t lf = buffer_.find('\n', pos_);
    if (lf == std::string::npos) {
      // The limit also holds for a line whose end has not come, so a peer that never sends LF
      // cannot make the parser wait forever.
      if (buffered() > limits_.max_line) return fail("reply line too long");
      // Frees the lines already moved into pending_ while a multi-line reply is still open.
      if (pos_ > 0 && pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
      }
      return std::optional<Reply>();
    }
    std::string_view line(buffer_.data() + pos_, lf - pos_);
    // Measured before the CR is removed, so the CR counts towards the limit.
    if (line.size() > limits_.max_line) return fail("reply line too long");
    pos_ = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 3 || line[0] < '2' || line[0] > '5' || line[1] < '0' || line[1] > '9' ||
        line[2] < '0' || line[2] > '9') {
      return fail("invalid reply line");
    }
    const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    // A bare "250" is a complete last line with empty text.
    bool last = true;
    std::string_view text;
    if (line.size() > 3) {
      if (line[3] == '-') {
        last = false;
      } else if (line[3] != ' ') {
        return fail("invalid reply line");
      }
      text = line.substr(4);
    }
    // Lines in pending_ mean that a reply is open; its code is only compared then.
    if (!pending_.lines.empty() && pending_.code != code) {
      return fail("inconsistent reply codes");
    }
    if (pending_.lines.size() >= limits_.max_lines) return fail("reply has too many lines");
    pending_.code = code;
    pending_.lines.emplace_back(text);
    if (last) {
      Reply done = std::move(pending_);
      pending_ = {};
      // Bytes behind the reply stay in the buffer, where buffered() still counts them.
      buffer_.erase(0, pos_);
      pos_ = 0;
      return std::optional<Reply>(std::move(done));
    }
  }
}

Capabilities::Capabilities(const Reply& ehlo) {
  // The first line is the server's greeting name, not an extension.
  for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
    std::vector<std::string> words;
    std::string_view rest = ehlo.lines[i];
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      const std::string_view word = rest.substr(0, space);
      if (!word.empty()) words.emplace_back(word);
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    if (words.empty()) continue;
    // Stored in upper case, which lets supports_auth() compare with "AUTH" directly.
    Entry e{text::ascii_upper(words.front()), {}};
    e.params.assign(words.begin() + 1, words.end());
    entries_.push_back(std::move(e));
  }
}

bool Capabilities::has(std::string_view keyword) const {
  for (const Entry& e : entries_) {
    if (text::equals_ignore_ascii_case(e.keyword, keyword)) return true;
  }
  return false;
}

bool Capabilities::supports_auth(std::string_view mechanism) const {
  for (const Entry& e : entries_) {
    if (e.keyword != "AUTH") continue;
    for (const std::string& p : e.params) {
      if (text::equals_ignore_ascii_case(p, mechanism)) return true;
    }
  }
  return false;
}

}  // namespace kiv::smtp
