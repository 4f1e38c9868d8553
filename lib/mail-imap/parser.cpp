/*
 * Cuts a stream of IMAP bytes into complete responses and parses each one into a Response. feed()
 * appends to a buffer, and next() looks for line ends in it, stepping over the bytes of announced
 * literals, until one whole response is framed. parse_response() then reads that frame with a
 * Reader, which recurses through lists. Callers feed bytes, then call next() until it gives
 * nullopt. The offsets into the buffer live across calls, so framing resumes where the bytes ran
 * out, and an error from either stage ends the stream.
 */
#include "mail-imap/parser.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace kiv::imap {
namespace {

ImapError parse_error(const char* text = kUnparsableResponse) {
  return ImapError{ImapErrorKind::parse, text};
}

std::string upper(std::string_view s) { return text::ascii_upper(s); }

bool is_status(std::string_view s) {
  for (auto name : {"OK", "NO", "BAD", "BYE", "PREAUTH"})
    if (text::equals_ignore_ascii_case(s, name)) return true;
  return false;
}

// The announced size when `line` (without its line end) ends in "{n}" or
// "{n+}"; nullopt otherwise; -1 when the digits overflow.
std::optional<long double> literal_announcement(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  // Twenty digits can pass the range of a 64-bit size, so the sum is kept as a long double, and
  // next() compares it with the limits before casting it to size_t.
  if (digits.empty() || digits.size() > 20)
    return digits.empty() ? std::nullopt : std::optional<long double>(-1);
  long double n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// A cursor over one framed response. It holds a view, so the bytes must outlive it and the pieces
// that word() and rest_of_line() return; parsed values own copies.
class Reader {
 public:
  Reader(std::string_view s, size_t max_depth) : s_(s), max_depth_(max_depth) {}

  bool at_line_end() const { return pos_ >= s_.size() || s_[pos_] == '\r' || s_[pos_] == '\n'; }
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  void skip_spaces() {
    while (peek(' ')) ++pos_;
  }
  // Everything up to the line end, and past it.
  std::string_view rest_of_line() {
    size_t end = s_.find('\n', pos_);
    if (end == std::string_view::npos) end = s_.size();
    std::string_view line = s_.substr(pos_, end - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = std::min(end + 1, s_.size());
    return line;
  }
  bool finished_line() {
    if (pos_ < s_.size() && s_[pos_] == '\r') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
    return pos_ >= s_.size();
  }

  // A run of atom characters; brackets of a section ("BODY[HEADER (A B)]")
  // are kept whole with what they hold.
  std::string_view word(bool stop_at_bracket) {
    // The character that stops the word stays unread. If it is the first one, the result is empty
    // and the position has not moved, so a loop must check for that.
    size_t begin = pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{' || c == '\r' || c == '\n') break;
      if (c == ']' && stop_at_bracket) break;
      if (c == '[' && !stop_at_bracket) {
        size_t close = next_at_or_after(']', close_);
        size_t eol = next_at_or_after('\n', eol_);
        if (close == std::string_view::npos || close > eol) {
          ++pos_;
          continue;
        }
        pos_ = close + 1;
        continue;
      }
      ++pos_;
    }
    return s_.substr(begin, pos_ - begin);
  }

  std::expected<Value, ImapError> value(size_t depth, bool in_code) {
    if (pos_ >= s_.size()) return std::unexpected(parse_error());
    char c = s_[pos_];
    if (c == '(') {
      // Bounds the recursion: with a limit of 32, 32 nested lists parse and the 33rd gives a limit
      // error.
      if (depth + 1 > max_depth_)
        return std::unexpected(ImapError{ImapErrorKind::limit, kUnparsableResponse});
      ++pos_;
      Value list{Value::Kind::list, {}, {}};
      while (true) {
        skip_spaces();
        if (peek(')')) {
          ++pos_;
          return list;
        }
        if (at_line_end()) return std::unexpected(parse_error());
        auto item = value(depth + 1, in_code);
        if (!item) return item;
        list.items.push_back(std::move(*item));
      }
    }
    if (c == '"') return quoted();
    if (c == '{') return literal();
    std::string_view w = word(in_code);
    // A stray ")" gives an empty word. Returned as an atom it would leave the position where it
    // is, and the loop in values() would not end.
    if (w.empty()) return std::unexpected(parse_error(kUnexpectedResponse));
    if (text::equals_ignore_ascii_case(w, "NIL")) return Value{Value::Kind::nil, {}, {}};
    if (!text::is_valid_utf8(w)) return std::unexpected(parse_error(kNotUtf8));
    return Value{Value::Kind::atom, std::string(w), {}};
  }

  // Values up to the line end (or a closing bracket of a response code).
  std::expected<std::vector<Value>, ImapError> values(bool in_code) {
    std::vector<Value> out;
    while (true) {
      skip_spaces();
      // The closing bracket is left unread so that status_text() can tell it from a line that
      // ended too early.
      if (at_line_end() || (in_code && peek(']'))) return out;
      auto v = value(0, in_code);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
  }

  // Optional "[CODE args]" and the human text.
  std::expected<void, ImapError> status_text(Response& r) {
    skip_spaces();
    if (peek('[')) {
      ++pos_;
      size_t saved = pos_;
      ResponseCode code;
      code.name = upper(word(true));
      auto args = values(true);
      if (args && peek(']')) {
        code.args = std::move(*args);
        ++pos_;
      } else {
        // An odd code is kept as its raw text rather than failing the line.
        pos_ = saved;
        // For "[X (a] hi" the list fails at the bracket, so the raw text "X (a" becomes the name
        // "X" and one atom "(a", and "hi" stays the human text.
        size_t close = s_.find(']', pos_);
        size_t eol = s_.find('\n', pos_);
        if (close == std::string_view::npos || close > eol) return std::unexpected(parse_error());
        std::string_view raw = s_.substr(pos_, close - pos_);
        size_t sp = raw.find(' ');
        code.name = upper(raw.substr(0, sp));
        code.args.clear();
        if (sp != std::string_view::npos)
          code.args.push_back(Value{Value::Kind::atom, std::string(raw.substr(sp + 1)), {}});
        pos_ = close + 1;
      }
      r.code = std::move(code);
      skip_spaces();
    }
    std::string_view t = rest_of_line();
    if (!text::is_valid_utf8(t)) return std::unexpected(parse_error(kNotUtf8));
    r.text = std::string(t);
    return {};
  }

  size_t pos() const { return pos_; }
  void advance(size_t n) { pos_ += n; }

 private:
  std::expected<Value, ImapError> quoted() {
    ++pos_;
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') {
        if (!text::is_valid_utf8(out)) return std::unexpected(parse_error(kNotUtf8));
        return Value{Value::Kind::string, std::move(out), {}};
      }
      if (c == '\r' || c == '\n') break;
      // A backslash makes the next character plain, so an escaped quote is added to the text
      // instead of ending it.
      if (c == '\\') {
        if (pos_ >= s_.size()) break;
        c = s_[pos_++];
      }
      out += c;
    }
    return std::unexpected(parse_error());
  }

  std::expected<Value, ImapError> literal() {
    size_t close = s_.find('}', pos_);
    if (close == std::string_view::npos) return std::unexpected(parse_error());
    std::string_view digits = s_.substr(pos_ + 1, close - pos_ - 1);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    size_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      return std::unexpected(parse_error());
    pos_ = close + 1;
    if (peek('\r')) ++pos_;
    if (!peek('\n')) return std::unexpected(parse_error());
    ++pos_;
    // Compares what is left with `n`, since `pos_ + n` could wrap for a huge number. The position
    // is at most the size here, so the subtraction cannot.
    if (s_.size() - pos_ < n) return std::unexpected(parse_error());
    // Literal bytes are taken as they are, line ends included and without the UTF-8 check that
    // atoms and quoted strings get.
    Value v{Value::Kind::string, std::string(s_.substr(pos_, n)), {}};
    pos_ += n;
    return v;
  }

  // The first `c` at or after the read position. `found` remembers the last
  // answer: the position only moves forward, so it stays right until the
  // position passes it, and a line full of brackets is read in linear time.
  size_t next_at_or_after(char c, size_t& found) {
    // An answer of npos is final, as nothing further on can match. Without this memory, a line of
    // many unclosed brackets would be searched again for each one.
    if (found == kUnknown || (found != std::string_view::npos && found < pos_))
      found = s_.find(c, pos_);
    return found;
  }

  static constexpr size_t kUnknown = std::string_view::npos - 1;

  std::string_view s_;
  size_t pos_ = 0;
  size_t max_depth_;
  size_t close_ = kUnknown;
  size_t eol_ = kUnknown;
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool Value::is_atom(std::string_view name) const {
  return kind == Kind::atom && text::equals_ignore_ascii_case(text, name);
}

// The first bytes choose the form: "+" is a continuation, "* " is untagged, and anything else must
// be a tag followed by a status. `bytes` should hold one complete response, literals included.
std::expected<Response, ImapError> parse_response(std::string_view bytes, size_t max_depth) {
  Reader in(bytes, max_depth);
  Response r;
  if (bytes.starts_with("+")) {
    r.kind = ResponseKind::continuation;
    in.advance(1);
    if (in.peek(' ')) in.advance(1);
    std::string_view t = in.rest_of_line();
    if (!text::is_valid_utf8(t)) return std::unexpected(parse_error(kNotUtf8));
    r.text = std::string(t);
    return r;
  }
  if (bytes.starts_with("* ")) {
    in.advance(2);
    std::string_view first = in.word(true);
    if (first.empty()) return std::unexpected(parse_error(kUnexpectedResponse));
    if (all_digits(first)) {
      uint32_t n = 0;
      auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), n);
      if (ec != std::errc()) return std::unexpected(parse_error());
      r.number = n;
      in.skip_spaces();
      first = in.word(true);
      if (first.empty()) return std::unexpected(parse_error(kUnexpectedResponse));
    }
    r.name = upper(first);
    // After a number, a status word counts as a data name, so "* 3 OK" is not read as a status
    // line.
    if (!r.number && is_status(r.name)) {
      r.status = r.name;
      r.name.clear();
      if (auto ok = in.status_text(r); !ok) return std::unexpected(ok.error());
      return r;
    }
    auto data = in.values(false);
    if (!data) return std::unexpected(data.error());
    r.data = std::move(*data);
    // Bytes after the line end mean that the values did not cover the whole frame.
    if (!in.finished_line()) return std::unexpected(parse_error(kUnexpectedResponse));
    return r;
  }
  r.kind = ResponseKind::tagged;
  r.tag = std::string(in.word(true));
  if (r.tag.empty() || !in.peek(' ')) return std::unexpected(parse_error());
  in.skip_spaces();
  std::string status = upper(in.word(true));
  if (status != "OK" && status != "NO" && status != "BAD") return std::unexpected(parse_error());
  r.status = std::move(status);
  if (auto ok = in.status_text(r); !ok) return std::unexpected(ok.error());
  return r;
}

ResponseParser::ResponseParser(ParserLimits limits) : limits_(limits) {}

void ResponseParser::feed(std::string_view bytes) {
  if (error_) return;
  // Drop what earlier responses used once it is the larger part.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    // `scan_` is never behind `start_`, but `searched_` can be, as it moves only when a line is
    // still unfinished. With `start_` at 100 and `searched_` at 80, a plain subtraction would
    // wrap.
    searched_ = searched_ > start_ ? searched_ - start_ : 0;
    start_ = 0;
  }
  buffer_.append(bytes);
}

// Keeps the error for later calls and empties the buffer; with the offsets at zero, buffered()
// reports 0.
std::unexpected<ImapError> ResponseParser::fail(ImapError error) {
  error_ = error;
  buffer_.clear();
  buffer_.shrink_to_fit();
  start_ = scan_ = searched_ = literal_left_ = 0;
  return std::unexpected(std::move(error));
}

// Each pass takes one line, and a line that announces a literal does not end the response. After
// "* 1 FETCH (BODY[] {5}", five bytes are skipped and the line ")" behind them completes the
// frame.
std::expected<std::optional<Response>, ImapError> ResponseParser::next() {
  if (error_) return std::unexpected(*error_);
  const ImapError too_big{ImapErrorKind::limit, kUnparsableResponse};
  while (true) {
    if (literal_left_ > 0) {
      size_t take = std::min(literal_left_, buffer_.size() - scan_);
      scan_ += take;
      literal_left_ -= take;
      if (literal_left_ > 0) return std::nullopt;
    }
    size_t line_start = scan_;
    size_t nl = buffer_.find('\n', std::max(scan_, searched_));
    if (nl == std::string::npos) {
      // The next feed looks only at the new bytes.
      searched_ = buffer_.size();
      // An unfinished line is measured too, otherwise a stream without line ends could grow the
      // buffer without bound.
      if (buffer_.size() - line_start > limits_.max_line ||
          buffer_.size() - start_ > limits_.max_response)
        return fail(too_big);
      return std::nullopt;
    }
    if (nl - line_start > limits_.max_line || nl + 1 - start_ > limits_.max_response)
      return fail(too_big);
    std::string_view line(buffer_.data() + line_start, nl - line_start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    scan_ = nl + 1;
    // A continuation is one line of free text, so "{5}" at its end announces nothing.
    bool continuation = buffer_[start_] == '+';
    if (!continuation) {
      if (auto n = literal_announcement(line)) {
        // The room left is what max_response allows after the bytes framed so far, and the check
        // above keeps that subtraction from wrapping. With the defaults, a literal of 9 MiB after
        // one of 256 MiB is refused.
        if (*n < 0 || *n > static_cast<long double>(limits_.max_literal) ||
            *n > static_cast<long double>(limits_.max_response - (scan_ - start_)))
          return fail(too_big);
        // After "{0}" no bytes are owed, yet the loop goes on, because the response continues on
        // the next line.
        literal_left_ = static_cast<size_t>(*n);
        if (literal_left_ > 0) continue;
        continue;
      }
    }
    std::string_view whole(buffer_.data() + start_, scan_ - start_);
    auto parsed = parse_response(whole, limits_.max_depth);
    start_ = scan_;
    if (!parsed) return fail(parsed.error());
    return std::optional<Response>(std::move(*parsed));
  }
}

}  // namespace kiv::imap
