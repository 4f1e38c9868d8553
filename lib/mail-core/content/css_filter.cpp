/*
 * Rebuilds CSS text from the parts that pass its checks and drops the rest without reporting an
 * error. Tokenizer splits the text into tokens with byte ranges, Sheet pairs up the brackets once,
 * and the readers then walk ranges of token indexes: rules_of finds rules and @media blocks,
 * prelude_of checks what stands before a brace, declarations_of splits a block and value_of checks
 * each value. Values and preludes are copied as written or left out whole. Each public function
 * that parses builds a Sheet of its own, so no state passes from one call to the next.
 */
#include "mail-core/content/css_filter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "mail-core/content/sanitize_text.h"

namespace kiv::mail {
namespace {

// ---------------------------------------------------------------------------
// Tokenizer (CSS Syntax Level 3). Tokens keep their byte range in the source
// so kept text is copied exactly as written.

enum class Tok : uint8_t {
  Ident,
  Function,
  AtKeyword,
  Hash,
  String,
  BadString,
  Url,
  BadUrl,
  Delim,
  Number,
  Percentage,
  Dimension,
  Whitespace,
  Comment,
  Cdo,
  Cdc,
  Colon,
  Semicolon,
  Comma,
  OpenSquare,
  CloseSquare,
  OpenParen,
  CloseParen,
  OpenCurly,
  CloseCurly,
};

// The range is half-open, begin to end, in 32-bit offsets, so the source must stay below 4 GiB.
struct Token {
  Tok type;
  // The token ran into the end of the input unfinished (a string, comment or
  // url without its end, an escape without its character). Its text would
  // swallow whatever follows it, so it is never kept.
  bool at_eof = false;
  char delim = 0;
  uint32_t begin = 0;
  uint32_t end = 0;
  std::string name;  // decoded name of idents, functions, at-keywords
};

// Both marks are negative so that neither can be mistaken for a token index.
constexpr int32_t kEof = -1;    // an opener closed by the end of the input
constexpr int32_t kStray = -2;  // a closer that closes nothing

// Each call of next() moves pos_ by at least one byte, so run() comes to an end. Reading past the
// input gives -1 from at(), which belongs to no character class, so the lookahead needs no bounds
// checks of its own.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view s) : s_(s) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    while (pos_ < s_.size()) out.push_back(next());
    return out;
  }

 private:
  int at(size_t i) const { return i < s_.size() ? static_cast<unsigned char>(s_[i]) : -1; }
  int cur() const { return at(pos_); }
  int peek(size_t n) const { return at(pos_ + n); }

  static bool is_newline(int c) { return c == '\n' || c == '\r' || c == '\f'; }
  static bool is_ws(int c) { return c == ' ' || c == '\t' || is_newline(c); }
  static bool is_digit(int c) { return c >= '0' && c <= '9'; }
  static bool is_hex(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  // Bytes from 0x80 up count as letters, so a UTF-8 sequence is carried through a name byte by
  // byte. A NUL byte counts as well.
  static bool is_ident_start(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80 || c == 0;
  }
  static bool is_ident_char(int c) { return is_ident_start(c) || is_digit(c) || c == '-'; }
  // A backslash at the very end passes, because -1 is not a newline; consume_escape then marks the
  // token as unfinished.
  static bool valid_escape(int c1, int c2) { return c1 == '\\' && !is_newline(c2); }

  bool starts_ident(size_t i) const {
    int c1 = at(i), c2 = at(i + 1), c3 = at(i + 2);
    if (c1 == '-') return is_ident_start(c2) || c2 == '-' || valid_escape(c2, c3);
    if (c1 < 0) return false;
    if (is_ident_start(c1)) return true;
    return valid_escape(c1, c2);
  }
  // Looks up to three characters ahead: "-.5" starts a number, while "-." and "+a" do not.
  bool starts_number(size_t i) const {
    int c1 = at(i), c2 = at(i + 1), c3 = at(i + 2);
    if (c1 == '+' || c1 == '-') return is_digit(c2) || (c2 == '.' && is_digit(c3));
    if (c1 == '.') return is_digit(c2);
    return is_digit(c1);
  }

  // After the backslash.
  void consume_escape(std::string& out, bool& at_eof) {
    int c = cur();
    if (c < 0) {
      at_eof = true;
      text::append_utf8(out, 0xFFFD);
      return;
    }
    if (is_hex(c)) {
      uint32_t v = 0;
      // At most six digits are read, so v cannot exceed 0xFFFFFF. Setting bit 0x20 lowers a
      // letter: 'F' becomes 'f' and counts 15.
      for (int n = 0; n < 6 && is_hex(cur()); ++n) {
        int h = cur();
        v = v * 16 + static_cast<uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
        ++pos_;
      }
      // One whitespace after the digits belongs to the escape, and CR LF counts as one: "\41 b"
      // decodes to "Ab".
      if (cur() == '\r' && peek(1) == '\n') {
        pos_ += 2;
      } else if (is_ws(cur())) {
        ++pos_;
      }
      // Zero, surrogates and anything above U+10FFFF become U+FFFD, so append_utf8 is not handed a
      // number that is no character.
      if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
      text::append_utf8(out, v);
      return;
    }
    text::append_utf8(out, text::next_code_point(s_, pos_));
  }

  // Returns the decoded name, so that an escaped spelling is compared like a plain one: "\63 olor"
  // comes out as "color".
  std::string consume_ident_sequence(bool& at_eof) {
    std::string out;
    for (;;) {
      int c = cur();
      if (c >= 0 && is_ident_char(c)) {
        out += static_cast<char>(c);
        ++pos_;
      } else if (valid_escape(c, peek(1))) {
        ++pos_;
        consume_escape(out, at_eof);
      } else {
        return out;
      }
    }
  }

  void consume_number() {
    if (cur() == '+' || cur() == '-') ++pos_;
    while (is_digit(cur())) ++pos_;
    if (cur() == '.' && is_digit(peek(1))) {
      ++pos_;
      while (is_digit(cur())) ++pos_;
    }
    // An e is an exponent only with a digit, or a sign and a digit, after it: "1e3" is one number,
    // while in "1em" the e is left to start the unit.
    if ((cur() == 'e' || cur() == 'E') &&
        (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
      // Skips the e together with the sign or first digit that the condition has just seen.
      pos_ += 2;
      while (is_digit(cur())) ++pos_;
    }
  }

  void consume_numeric(Token& t) {
    consume_number();
    if (starts_ident(pos_)) {
      t.type = Tok::Dimension;
      // The unit's text is thrown away, but reading it can still mark the token unfinished, as for
      // a "1\" that ends the input.
      consume_ident_sequence(t.at_eof);
    } else if (cur() == '%') {
      ++pos_;
      t.type = Tok::Percentage;
    } else {
      t.type = Tok::Number;
    }
  }

  // Finds the way back after a malformed url by reading on to the first ")" that is not escaped,
  // or to the end. Without this the remains of the url would come back as separate tokens.
  void consume_bad_url_remnants() {
    for (;;) {
      int c = cur();
      if (c < 0) return;
      if (c == ')') {
        ++pos_;
        return;
      }
      if (valid_escape(c, peek(1))) {
        ++pos_;
        std::string ignored;
        bool eof = false;
        consume_escape(ignored, eof);
      } else {
        ++pos_;
      }
    }
  }

  // Reads an unquoted address, starting just after the parenthesis. Whitespace is allowed at
  // either end but not in the middle: "url(a b)" becomes a BadUrl at the b.
  void consume_url(Token& t) {
    t.type = Tok::Url;
    while (is_ws(cur())) ++pos_;
    for (;;) {
      int c = cur();
      if (c < 0) {
        t.at_eof = true;
        return;
      }
      if (c == ')') {
        ++pos_;
        return;
      }
      if (is_ws(c)) {
        while (is_ws(cur())) ++pos_;
        if (cur() == ')') {
          ++pos_;
          return;
        }
        if (cur() < 0) {
          t.at_eof = true;
          return;
        }
        t.type = Tok::BadUrl;
        consume_bad_url_remnants();
        return;
      }
      if (c == '"' || c == '\'' || c == '(' || (c <= 0x08 && c >= 0) || c == 0x0B ||
          (c >= 0x0E && c <= 0x1F) || c == 0x7F) {
        t.type = Tok::BadUrl;
        consume_bad_url_remnants();
        return;
      }
      if (c == '\\') {
        if (!valid_escape(c, peek(1))) {
          t.type = Tok::BadUrl;
          consume_bad_url_remnants();
          return;
        }
        ++pos_;
        std::string ignored;
        consume_escape(ignored, t.at_eof);
        continue;
      }
      ++pos_;
    }
  }

  void consume_ident_like(Token& t) {
    t.name = consume_ident_sequence(t.at_eof);
    if (cur() == '(') {
      ++pos_;
      if (text::equals_ignore_ascii_case(t.name, "url")) {
        // A quoted address makes this an ordinary function with a string argument. The lookahead
        // stops at the last blank before the quote, and that blank is left to become a token of
        // its own.
        size_t p = pos_;
        while (is_ws(at(p)) && is_ws(at(p + 1))) ++p;
        int c = at(p);
        int c2 = at(p + 1);
        if (c == '"' || c == '\'' || (is_ws(c) && (c2 == '"' || c2 == '\''))) {
          pos_ = p;
          t.type = Tok::Function;
          return;
        }
        consume_url(t);
        return;
      }
      t.type = Tok::Function;
      return;
    }
    t.type = Tok::Ident;
  }

  void consume_string(Token& t, int quote) {
    t.type = Tok::String;
    ++pos_;
    for (;;) {
      int c = cur();
      if (c < 0) {
        t.at_eof = true;
        return;
      }
      if (c == quote) {
        ++pos_;
        return;
      }
      if (is_newline(c)) {
        // The newline is left unread: the broken string ends before it, and the newline starts a
        // whitespace token.
        t.type = Tok::BadString;
        return;
      }
      if (c == '\\') {
        int n = peek(1);
        if (n < 0) {
          ++pos_;
          t.at_eof = true;
          return;
        }
        if (is_newline(n)) {
          // An escaped newline continues the string. Backslash, CR and LF take three bytes, the
          // other forms two.
          pos_ += (n == '\r' && peek(2) == '\n') ? 3 : 2;
          continue;
        }
        ++pos_;
        std::string ignored;
        consume_escape(ignored, t.at_eof);
        continue;
      }
      ++pos_;
    }
  }

  Token next() {
    Token t;
    t.begin = static_cast<uint32_t>(pos_);
    int c = cur();
    if (c == '/' && peek(1) == '*') {
      t.type = Tok::Comment;
      size_t close = s_.find("*/", pos_ + 2);
      if (close == std::string_view::npos) {
        pos_ = s_.size();
        t.at_eof = true;
      } else {
        pos_ = close + 2;
      }
    } else if (is_ws(c)) {
      t.type = Tok::Whitespace;
      while (is_ws(cur())) ++pos_;
    } else if (c == '"' || c == '\'') {
      consume_string(t, c);
    } else if (c == '#') {
      if (is_ident_char(peek(1)) || valid_escape(peek(1), peek(2))) {
        ++pos_;
        t.type = Tok::Hash;
        t.name = consume_ident_sequence(t.at_eof);
      } else {
        t.type = Tok::Delim;
        t.delim = '#';
        ++pos_;
      }
    } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' || c == ',' ||
               c == ':' || c == ';') {
      static constexpr std::array<std::pair<char, Tok>, 9> kSingles{{{'(', Tok::OpenParen},
                                                                     {')', Tok::CloseParen},
                                                                     {'[', Tok::OpenSquare},
                                                                     {']', Tok::CloseSquare},
                                                                     {'{', Tok::OpenCurly},
                                                                     {'}', Tok::CloseCurly},
                                                                     {',', Tok::Comma},
                                                                     {':', Tok::Colon},
                                                                     {';', Tok::Semicolon}}};
      for (const auto& [ch, type] : kSingles) {
        if (ch == c) t.type = type;
      }
      ++pos_;
    } else if ((c == '+' || c == '.') && starts_number(pos_)) {
      consume_numeric(t);
    } else if (c == '-') {
      if (starts_number(pos_)) {
        consume_numeric(t);
      } else if (peek(1) == '-' && peek(2) == '>') {
        // This test has to come before starts_ident, which accepts two leading dashes and would
        // read "--" as a name.
        t.type = Tok::Cdc;
        pos_ += 3;
      } else if (starts_ident(pos_)) {
        consume_ident_like(t);
      } else {
        t.type = Tok::Delim;
        t.delim = '-';
        ++pos_;
      }
    } else if (c == '<' && peek(1) == '!' && peek(2) == '-' && peek(3) == '-') {
      t.type = Tok::Cdo;
      pos_ += 4;
    } else if (c == '@') {
      if (starts_ident(pos_ + 1)) {
        ++pos_;
        t.type = Tok::AtKeyword;
        t.name = consume_ident_sequence(t.at_eof);
      } else {
        t.type = Tok::Delim;
        t.delim = '@';
        ++pos_;
      }
    } else if (c == '\\') {
      if (valid_escape(c, peek(1))) {
        consume_ident_like(t);
      } else {
        t.type = Tok::Delim;
        t.delim = '\\';
        ++pos_;
      }
    } else if (is_digit(c)) {
      consume_numeric(t);
    } else if (is_ident_start(c)) {
      consume_ident_like(t);
    } else {
      // What is left is a single ASCII character, since bytes from 0x80 up were taken as idents
      // above.
      t.type = Tok::Delim;
      t.delim = static_cast<char>(c);
      size_t p = pos_;
      text::next_code_point(s_, p);
      pos_ = p;
    }
    t.end = static_cast<uint32_t>(pos_);
    return t;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// A Function token includes its opening parenthesis, so it opens a block just as "(" does and is
// closed by ")".
bool is_opener(Tok t) {
  return t == Tok::Function || t == Tok::OpenParen || t == Tok::OpenSquare || t == Tok::OpenCurly;
}
bool is_closer(Tok t) {
  return t == Tok::CloseParen || t == Tok::CloseSquare || t == Tok::CloseCurly;
}
Tok closer_of(Tok opener) {
  switch (opener) {
    case Tok::OpenSquare:
      return Tok::CloseSquare;
    case Tok::OpenCurly:
      return Tok::CloseCurly;
    default:
      return Tok::CloseParen;
  }
}

// The tokens of one CSS text with the block structure resolved once: every
// opener knows its closer (or kEof) and every closer its opener (or kStray),
// so the rule readers below walk component values by skipping ranges, and no
// input nesting depth ever turns into recursion.
struct Sheet {
  std::string_view src;
  std::vector<Token> toks;
  std::vector<int32_t> partner;

  explicit Sheet(std::string_view s) : src(s), toks(Tokenizer(s).run()) {
    // Zero is only filler for tokens that are no brackets, so partner may be read only for an
    // opener or a closer.
    partner.assign(toks.size(), 0);
    std::vector<int32_t> open;
    for (int32_t i = 0; i < static_cast<int32_t>(toks.size()); ++i) {
      Tok t = toks[i].type;
      if (is_opener(t)) {
        open.push_back(i);
        partner[i] = kEof;
      } else if (is_closer(t)) {
        // Only the innermost open block can be closed. In "([)]" the ")" is stray, the "]" closes
        // the "[", and the "(" stays open to the end.
        if (!open.empty() && closer_of(toks[open.back()].type) == t) {
          partner[i] = open.back();
          partner[open.back()] = i;
          open.pop_back();
        } else {
          partner[i] = kStray;
        }
      }
    }
  }

  int32_t size() const { return static_cast<int32_t>(toks.size()); }

  // Index just past the component value that starts at `i`, bounded by `end`.
  int32_t skip(int32_t i, int32_t end) const {
    // An unclosed opener takes the rest of the range with it. A closer's index is larger than its
    // opener's, so each skip moves forward and the walks end.
    if (is_opener(toks[i].type)) {
      int32_t close = partner[i];
      return close == kEof ? end : std::min(close + 1, end);
    }
    return i + 1;
  }

  // Cuts one slice from the source, so whitespace and comments between the first and last token
  // come along.
  std::string_view text(int32_t b, int32_t e) const {
    if (b >= e) return {};
    return src.substr(toks[b].begin, toks[e - 1].end - toks[b].begin);
  }

  bool closed_by_eof(int32_t i) const { return is_opener(toks[i].type) && partner[i] == kEof; }
};

bool is_ignorable(Tok t) { return t == Tok::Whitespace || t == Tok::Comment; }

// Checks the text before a block, a selector or a media query, and returns it as written. The walk
// sees only the top level, because skip jumps over bracketed parts; the search for braces and
// semicolons at the end covers what is inside them. That search also hits quoted characters, so
// a[title=";"] is refused. An empty prelude gives nullopt as well.
std::optional<std::string> prelude_of(const Sheet& sh, int32_t b, int32_t e) {
  for (int32_t i = b; i < e; i = sh.skip(i, e)) {
    const Token& t = sh.toks[i];
    switch (t.type) {
      case Tok::AtKeyword:
      case Tok::Semicolon:
      case Tok::OpenCurly:
      case Tok::BadUrl:
      case Tok::BadString:
        return std::nullopt;
      default:
        break;
    }
    // A leftover closer costs the rule that follows it: in "} p{color:red}" the brace becomes part
    // of the selector, which is refused here.
    if (is_closer(t.type) && sh.partner[i] == kStray) return std::nullopt;
    // A lone backslash or an unfinished token or block would run into the
    // text written after the prelude.
    if (t.at_eof || sh.closed_by_eof(i) || (t.type == Tok::Delim && t.delim == '\\')) {
      return std::nullopt;
    }
  }
  auto text = trimmed_css_text(sh.text(b, e));
  if (!text || text->find_first_of("{};") != std::string::npos) return std::nullopt;
  return text;
}

// Accepts a value only if each token is of a listed kind; a colon, a square bracket or a url
// refuses the whole value, not just that part. Parentheses are checked by recursion, which depth
// bounds: starting from 0, sixteen nested levels pass and a seventeenth is refused.
std::optional<std::string> value_of(const Sheet& sh, int32_t b, int32_t e, int depth) {
  if (depth > 16) return std::nullopt;
  for (int32_t i = b; i < e; i = sh.skip(i, e)) {
    const Token& t = sh.toks[i];
    if (t.at_eof) return std::nullopt;
    switch (t.type) {
      case Tok::Whitespace:
      case Tok::Comment:
      case Tok::Ident:
      case Tok::Hash:
      case Tok::String:
      case Tok::Number:
      case Tok::Percentage:
      case Tok::Dimension:
      case Tok::Comma:
        break;
      case Tok::Delim:
        // The '!' is needed for "red !important", which arrives as a Delim followed by an Ident.
        if (t.delim != '!' && t.delim != '*' && t.delim != '+' && t.delim != '-' &&
            t.delim != '/') {
          return std::nullopt;
        }
        break;
      case Tok::Function:
      case Tok::OpenParen: {
        // The length is tested first, so an overlong name is turned down before it is lower-cased.
        if (t.type == Tok::Function &&
            (t.name.size() > 25 || !is_allowed_css_function(text::ascii_lower(t.name)))) {
          return std::nullopt;
        }
        int32_t close = sh.partner[i];
        if (close == kEof || close > e) return std::nullopt;
        // Only the verdict on the inside counts; its text is copied later with the whole value. An
        // empty pair such as "calc()" fails here, because trimmed_css_text refuses empty text.
        if (!value_of(sh, i + 1, close, depth + 1)) return std::nullopt;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return trimmed_css_text(sh.text(b, e));
}

// Writes each kept declaration with its name in lower case and its value as written: "COLOR : Red"
// gives "color:Red;". One that fails is left out by itself, and reading goes on after its
// semicolon. An empty keep filter lets through whatever passes the property and value checks.
std::string declarations_of(const Sheet& sh, int32_t b, int32_t e,
                            const DeclarationFilter& keep = {}) {
  std::string out;
  int32_t i = b;
  // Steps by component value, so a semicolon inside brackets does not end the declaration. An
  // unclosed bracket reaches to e and takes the declarations behind it along.
  auto to_semicolon = [&](int32_t from) {
    int32_t j = from;
    while (j < e && sh.toks[j].type != Tok::Semicolon) j = sh.skip(j, e);
    return j;
  };
  while (i < e) {
    const Token& t = sh.toks[i];
    if (is_ignorable(t.type) || t.type == Tok::Semicolon) {
      ++i;
      continue;
    }
    if (t.type == Tok::AtKeyword) {
      // An at-rule ends at a semicolon or after its block.
      int32_t j = i + 1;
      while (j < e && sh.toks[j].type != Tok::Semicolon && sh.toks[j].type != Tok::OpenCurly) {
        j = sh.skip(j, e);
      }
      // The at-rule is dropped together with its block. Without a block, j + 1 steps over the
      // semicolon, or lands one past e, which ends the loop.
      i = (j < e && sh.toks[j].type == Tok::OpenCurly) ? sh.skip(j, e) : j + 1;
      continue;
    }
    int32_t end = to_semicolon(i);
    if (t.type == Tok::Ident) {
      int32_t k = i + 1;
      while (k < end && is_ignorable(sh.toks[k].type)) ++k;
      if (k < end && sh.toks[k].type == Tok::Colon && !t.at_eof && !t.name.empty() &&
          t.name.size() <= 26) {
        std::string name = text::ascii_lower(t.name);
        if (is_allowed_css_property(name)) {
          auto v = value_of(sh, k + 1, end, 0);
          if (v && (!keep || keep(name, *v))) {
            out += name;
            out += ':';
            out += *v;
            out += ';';
          }
        }
      }
    }
    i = end + 1;
  }
  return out;
}

// Appends the kept rules of a token range to out. At-rules other than @media are dropped with
// their whole block, so rules nested in them go too. Only @media recurses, and media_depth bounds
// it: starting from 0, four levels are written and a fifth is dropped.
void rules_of(const Sheet& sh, int32_t b, int32_t e, int media_depth, std::string& out) {
  int32_t i = b;
  while (i < e) {
    const Token& t = sh.toks[i];
    if (is_ignorable(t.type) || t.type == Tok::Cdo || t.type == Tok::Cdc) {
      ++i;
      continue;
    }
    if (t.type == Tok::AtKeyword) {
      int32_t j = i + 1;
      while (j < e && sh.toks[j].type != Tok::Semicolon && sh.toks[j].type != Tok::OpenCurly) {
        j = sh.skip(j, e);
      }
      if (j >= e || sh.toks[j].type == Tok::Semicolon) {
        i = j + 1;
        continue;
      }
      int32_t close = sh.partner[j] == kEof ? e : std::min(sh.partner[j], e);
      if (text::equals_ignore_ascii_case(t.name, "media") && !t.at_eof && media_depth <= 3) {
        // When the query is refused its body goes too; written without the condition, those rules
        // would apply everywhere.
        if (auto q = prelude_of(sh, i + 1, j)) {
          out += "@media ";
          out += *q;
          out += '{';
          // close is the index of the brace itself, or e, so the nested range leaves the brace
          // out.
          rules_of(sh, j + 1, close, media_depth + 1, out);
          out += '}';
        }
      }
      i = close + 1;
      continue;
    }
    int32_t j = i;
    while (j < e && sh.toks[j].type != Tok::OpenCurly) j = sh.skip(j, e);
    if (j >= e) return;  // a prelude without a block ends the sheet
    // An unclosed block runs to e and is still read, and the brace written below closes it:
    // "p{color:red" becomes "p{color:red;}".
    int32_t close = sh.partner[j] == kEof ? e : std::min(sh.partner[j], e);
    if (auto sel = prelude_of(sh, i, j)) {
      std::string decls = declarations_of(sh, j + 1, close);
      // A rule with no declarations left is omitted along with its selector, while an @media block
      // is written even when it is empty.
      if (!decls.empty()) {
        out += *sel;
        out += '{';
        out += decls;
        out += '}';
      }
    }
    i = close + 1;
  }
}

// Lookups use lower-cased names, so entries must be in lower case. The count in the type has to
// follow the list: too small does not compile, too large leaves empty entries at the end.
constexpr std::array<std::string_view, 90> kProperties{
    "align-items",
    "align-self",
    "aspect-ratio",
    "background",
    "background-color",
    "border",
    "border-bottom",
    "border-bottom-left-radius",
    "border-bottom-right-radius",
    "border-collapse",
    "border-color",
    "border-left",
    "border-radius",
    "border-right",
    "border-spacing",
    "border-style",
    "border-top",
    "border-top-left-radius",
    "border-top-right-radius",
    "border-width",
    "box-shadow",
    "box-sizing",
    "clear",
    "color",
    "column-gap",
    "direction",
    "display",
    "flex",
    "flex-basis",
    "flex-direction",
    "flex-grow",
    "flex-shrink",
    "flex-wrap",
    "float",
    "font",
    "font-family",
    "font-size",
    "font-style",
    "font-weight",
    "gap",
    "grid-column",
    "grid-row",
    "grid-template-columns",
    "height",
    "justify-content",
    "letter-spacing",
    "line-height",
    "list-style-position",
    "list-style-type",
    "margin",
    "margin-bottom",
    "margin-left",
    "margin-right",
    "margin-top",
    "max-height",
    "max-width",
    "min-height",
    "min-width",
    "object-fit",
    "object-position",
    "opacity",
    "order",
    "overflow",
    "overflow-wrap",
    "overflow-x",
    "overflow-y",
    "padding",
    "padding-bottom",
    "padding-left",
    "padding-right",
    "padding-top",
    "row-gap",
    "table-layout",
    "text-align",
    "text-decoration",
    "text-decoration-color",
    "text-decoration-line",
    "text-indent",
    "text-overflow",
    "text-transform",
    "unicode-bidi",
    "vertical-align",
    "visibility",
    "white-space",
    "width",
    "word-break",
    "word-spacing",
    "-webkit-text-size-adjust",
    "text-size-adjust",
    "mso-hide",
};

// url is not listed, so a quoted url(...), which the tokenizer reports as a function, is refused
// in a value.
constexpr std::array<std::string_view, 18> kFunctions{
    "rgb",
    "rgba",
    "hsl",
    "hsla",
    "hwb",
    "oklab",
    "oklch",
    "color",
    "calc",
    "min",
    "max",
    "clamp",
    "minmax",
    "repeat",
    "fit-content",
    "linear-gradient",
    "radial-gradient",
    "repeating-linear-gradient",
};

}  // namespace

bool is_allowed_css_property(std::string_view lower_name) {
  // 26 is the length of "border-bottom-right-radius", the longest entry. A longer property would
  // need this limit raised, and the same number in declarations_of.
  if (lower_name.empty() || lower_name.size() > 26) return false;
  return std::find(kProperties.begin(), kProperties.end(), lower_name) != kProperties.end();
}

bool is_allowed_css_function(std::string_view lower_name) {
  // 25 is the length of "repeating-linear-gradient"; value_of repeats this limit.
  if (lower_name.size() > 25) return false;
  return std::find(kFunctions.begin(), kFunctions.end(), lower_name) != kFunctions.end();
}

std::optional<std::string> trimmed_css_text(std::string_view slice) {
  std::string_view t = text::trim(slice);
  // In HTML a closing style tag ends the element even from inside a CSS string, so text containing
  // one is refused in any letter case.
  if (t.empty() || text::ifind_ascii(t, "</style") != std::string_view::npos) {
    return std::nullopt;
  }
  // Trimming may have cut the character an escape stands for ("a\ "); the
  // lone backslash left would escape whatever is written after the text.
  size_t last = t.find_last_not_of('\\');
  // Backslashes pair up from the left: two at the end are one escaped backslash and may stay,
  // while one or three leave an escape open. Text made of backslashes alone is counted in full.
  size_t backslashes = last == std::string_view::npos ? t.size() : t.size() - last - 1;
  if (backslashes % 2 == 1) return std::nullopt;
  return std::string(t);
}

// media_depth is the number of levels already used up: 0 leaves room for four nested @media
// blocks, 4 or more for none.
std::string filter_style_sheet(std::string_view css, int media_depth) {
  Sheet sh(css);
  std::string out;
  rules_of(sh, 0, sh.size(), media_depth, out);
  return out;
}

// The string has to be a prelude and nothing else: "p{" is refused for its brace, where rules_of
// would stop before it.
std::optional<std::string> validated_prelude(std::string_view prelude) {
  Sheet sh(prelude);
  return prelude_of(sh, 0, sh.size());
}

// Takes the inside of a block, without braces: in "color:red}" the stray brace falls into the
// value and the declaration is dropped.
std::string filter_declarations(std::string_view css) {
  Sheet sh(css);
  return declarations_of(sh, 0, sh.size());
}

std::string filter_declarations(std::string_view css, const DeclarationFilter& keep) {
  Sheet sh(css);
  return declarations_of(sh, 0, sh.size(), keep);
}

// depth counts towards the limit in value_of, so a start value of 16 still accepts plain tokens
// but no parentheses.
std::optional<std::string> filter_css_value(std::string_view value, int depth) {
  Sheet sh(value);
  return value_of(sh, 0, sh.size(), depth);
}

}  // namespace kiv::mail
