// The translation parses the ECMA-262 Unicode-mode grammar strictly and
// writes every literal as an RE2 escape, so no ECMA text reaches RE2 unread.
// Where the two dialects differ in meaning the ECMA meaning is spelled out:
//  - "." excludes all four ECMA line terminators (RE2's excludes only \n);
//  - \s and \S use the ECMA white-space set (RE2's \s is ASCII only);
//  - \cX, \0, \uHHHH, \u{...} and surrogate pairs become \x{...};
//  - \p{...} long names and "General_Category="/"Script=" forms map to RE2's
//    short names;
//  - "$" is end of input in both (RE2 without multi-line is \z-like).
// RE2 cannot run lookaround, back-references, \p{Script_Extensions=...},
// most binary properties, or repetition counts above 1000: such patterns
// are valid ECMA but refused here.
#include "kiv-core-tools/schema_regex.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <set>
#include <string_view>

#include "base/text.h"
#include "kiv-core-tools/schema_utf8.h"

namespace kiv::tools {
namespace {

// Reads a decoded pattern once from left to right by recursive descent and appends RE2 text to one
// output string as it goes. A first pass counts the groups and collects their names, so that a
// back-reference can be checked before its group is reached. Disjunctions call alternatives, these
// call terms, and a term calls an atom and then its quantifier; groups lead back to disjunctions.
// Failures are flags on the translator, not exceptions: a syntax error stops the parse, while an
// unsupported construct is noted and parsing goes on, so a later syntax error still decides the
// result.
constexpr size_t kMaxGroupDepth = 200;
// Counts above this are reported as unsupported, not as syntax errors, because the pattern is
// still valid ECMA.
constexpr uint64_t kRe2MaxRepeat = 1000;

// ECMA WhiteSpace and LineTerminator, as RE2 class items.
constexpr std::string_view kSpaceItems =
    "\\x{9}-\\x{d}\\x{20}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}"
    "\\x{205f}\\x{3000}\\x{feff}";
// The complement of kSpaceItems, so that \S also works inside a class.
constexpr std::string_view kNonSpaceItems =
    "\\x{0}-\\x{8}\\x{e}-\\x{1f}\\x{21}-\\x{9f}\\x{a1}-\\x{167f}\\x{1681}-\\x{1fff}"
    "\\x{200b}-\\x{2027}\\x{202a}-\\x{202e}\\x{2030}-\\x{205e}\\x{2060}-\\x{2fff}"
    "\\x{3001}-\\x{fefe}\\x{ff00}-\\x{10ffff}";
constexpr std::string_view kDot = "[^\\x{a}\\x{d}\\x{2028}\\x{2029}]";
// Negating the full code point range leaves an empty class, which is how "matches nothing" is
// written wherever an atom must still be emitted.
constexpr std::string_view kNever = "[^\\x{0}-\\x{10ffff}]";
constexpr std::string_view kAny = "[\\x{0}-\\x{10ffff}]";

// One general category under each spelling a pattern may use; alias is empty where there is no
// third spelling.
struct GeneralCategory {
  std::string_view short_name;
  std::string_view long_name;
  std::string_view alias;
};

// Lookup is exact and case-sensitive, and whatever spelling matched, the short name is what gets
// written: \p{Uppercase_Letter} becomes \p{Lu}.
constexpr std::array<GeneralCategory, 38> kCategories{{
    {"L", "Letter", ""},
    {"LC", "Cased_Letter", ""},
    {"Lu", "Uppercase_Letter", ""},
    {"Ll", "Lowercase_Letter", ""},
    {"Lt", "Titlecase_Letter", ""},
    {"Lm", "Modifier_Letter", ""},
    {"Lo", "Other_Letter", ""},
    {"M", "Mark", "Combining_Mark"},
    {"Mn", "Nonspacing_Mark", ""},
    {"Mc", "Spacing_Mark", ""},
    {"Me", "Enclosing_Mark", ""},
    {"N", "Number", ""},
    {"Nd", "Decimal_Number", "digit"},
    {"Nl", "Letter_Number", ""},
    {"No", "Other_Number", ""},
    {"P", "Punctuation", "punct"},
    {"Pc", "Connector_Punctuation", ""},
    {"Pd", "Dash_Punctuation", ""},
    {"Ps", "Open_Punctuation", ""},
    {"Pe", "Close_Punctuation", ""},
    {"Pi", "Initial_Punctuation", ""},
    {"Pf", "Final_Punctuation", ""},
    {"Po", "Other_Punctuation", ""},
    {"S", "Symbol", ""},
    {"Sm", "Math_Symbol", ""},
    {"Sc", "Currency_Symbol", ""},
    {"Sk", "Modifier_Symbol", ""},
    {"So", "Other_Symbol", ""},
    {"Z", "Separator", ""},
    {"Zs", "Space_Separator", ""},
    {"Zl", "Line_Separator", ""},
    {"Zp", "Paragraph_Separator", ""},
    {"C", "Other", ""},
    {"Cc", "Control", "cntrl"},
    {"Cf", "Format", ""},
    {"Cs", "Surrogate", ""},
    {"Co", "Private_Use", ""},
    {"Cn", "Unassigned", ""},
}};

// Binary properties ECMA-262 knows but RE2 has no table for.
constexpr std::array<std::string_view, 52> kOtherBinaryProperties{
    "ASCII_Hex_Digit",
    "AHex",
    "Alphabetic",
    "Alpha",
    "Assigned",
    "Bidi_Control",
    "Bidi_C",
    "Bidi_Mirrored",
    "Bidi_M",
    "Case_Ignorable",
    "CI",
    "Cased",
    "Changes_When_Casefolded",
    "CWCF",
    "Dash",
    "Default_Ignorable_Code_Point",
    "DI",
    "Deprecated",
    "Dep",
    "Diacritic",
    "Dia",
    "Emoji",
    "Emoji_Component",
    "EComp",
    "Emoji_Modifier",
    "EMod",
    "Emoji_Presentation",
    "EPres",
    "Extended_Pictographic",
    "ExtPict",
    "Extender",
    "Ext",
    "Hex_Digit",
    "Hex",
    "ID_Continue",
    "IDC",
    "ID_Start",
    "IDS",
    "Ideographic",
    "Ideo",
    "Lowercase",
    "Lower",
    "Math",
    "Noncharacter_Code_Point",
    "NChar",
    "Uppercase",
    "Upper",
    "White_Space",
    "space",
    "XID_Continue",
    "XIDC",
    "XID_Start",
};

// The characters that may follow a backslash to stand for themselves. "/" is handled apart, and
// "-" is allowed only inside a class.
bool is_syntax_char(char32_t c) {
  switch (c) {
    case '^':
    case '$':
    case '\\':
    case '.':
    case '*':
    case '+':
    case '?':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Only ASCII letters and digits pass through as they are; the rest become hex escapes, so "-"
// turns into \x{2d} and can't be read by RE2 as an operator or a range, inside a class or outside.
// The tripled braces in the format string yield literal braces around the hex digits.
std::string cp_escape(char32_t cp) {
  if (cp < 0x80 && (is_ascii_letter(cp) || is_ascii_digit(cp))) {
    return std::string(1, static_cast<char>(cp));
  }
  return fmt::format("\\x{{{:x}}}", static_cast<uint32_t>(cp));
}

// One class item: a single code point, or a set such as \d or \p{L}.
struct ClassItem {
  bool is_set = false;
  // Meaningful only when is_set is false.
  char32_t cp = 0;
  // Empty for sets that can't be written as class items or that match nothing; parse_class then
  // adds nothing for them.
  std::string set_items;   // RE2 text usable inside [...]
  std::string standalone;  // RE2 text usable outside a class
  bool never = false;      // a lone surrogate: matches nothing
};

struct SyntaxError {};
struct Unsupported {
  std::string why;
};

// Holds the state of one translation. Position, output and flags are not reset, so an instance
// serves for a single run().
class Translator {
 public:
  explicit Translator(std::u32string cps) : cps_(std::move(cps)) {}

  // Output is returned only when no flag is set, so code that has called unsupported() may leave
  // out_ incomplete or write a placeholder.
  std::expected<std::string, RegexError> run() {
    prescan();
    // A group name used twice is already an error here, before any output is written.
    if (syntax_)
      return std::unexpected(RegexError{RegexFailure::kSyntax, "invalid regular expression"});
    parse_disjunction(0);
    // The outermost disjunction stops early only at a ")" that no group opened, as in "a)b", so
    // leftover input is a syntax error.
    if (!syntax_ && pos_ < cps_.size()) fail_syntax();
    // Must be tested before syntax_: the depth check sets both flags, using syntax_ only to unwind
    // the recursion, and the caller should see kUnsupported.
    if (too_deep_) {
      return std::unexpected(RegexError{RegexFailure::kUnsupported, "pattern nests too deeply"});
    }
    if (syntax_) {
      return std::unexpected(RegexError{RegexFailure::kSyntax, "invalid regular expression"});
    }
    if (!unsupported_.empty()) {
      return std::unexpected(RegexError{RegexFailure::kUnsupported, unsupported_});
    }
    return out_;
  }

 private:
  bool at_end() const { return pos_ >= cps_.size(); }
  // Past the end this gives a value above the last code point, 0x10FFFF, so comparisons with
  // pattern characters simply fail and callers can look ahead without a bounds check.
  char32_t peek(size_t ahead = 0) const {
    return pos_ + ahead < cps_.size() ? cps_[pos_ + ahead] : char32_t{0xFFFFFFFF};
  }
  // Only records the error. Callers must return afterwards, and the parsing loops stop because
  // they test syntax_.
  void fail_syntax() { syntax_ = true; }
  // The first reason is kept, and parsing continues so that the rest of the pattern still has its
  // syntax checked.
  void unsupported(std::string why) {
    if (unsupported_.empty()) unsupported_ = std::move(why);
  }

  // Counts capturing groups and collects group names, which back-references
  // anywhere in the pattern may name.
  void prescan() {
    bool in_class = false;
    for (size_t i = 0; i < cps_.size(); ++i) {
      const char32_t c = cps_[i];
      if (c == '\\') {
        // Skips the escaped character, so "\(" is not counted as a group and "\]" does not close a
        // class.
        ++i;
        continue;
      }
      // Inside a class "(" and "[" are plain characters; only an unescaped "]" matters.
      if (in_class) {
        if (c == ']') in_class = false;
        continue;
      }
      if (c == '[') {
        in_class = true;
      } else if (c == '(') {
        // Of the "(?" forms only "(?<name>" captures. "(?:", "(?=" and "(?!" are passed over, and
        // the test for "=" or "!" after "<" leaves out lookbehind.
        if (i + 1 < cps_.size() && cps_[i + 1] == '?') {
          if (i + 2 < cps_.size() && cps_[i + 2] == '<' && i + 3 < cps_.size() &&
              cps_[i + 3] != '=' && cps_[i + 3] != '!') {
            ++groups_;
            std::u32string name;
            size_t j = i + 3;
            while (j < cps_.size() && cps_[j] != '>') name.push_back(cps_[j++]);
            // The name is taken raw here, up to ">"; parse_group_name checks its characters later.
            if (!names_.insert(name).second) fail_syntax();
          }
        } else {
          ++groups_;
        }
      }
    }
  }

  void parse_disjunction(size_t depth) {
    // Bounds the recursion, since each group or lookaround adds one level. The whole pattern is
    // depth 0, so 200 nested groups are accepted and the 201st is refused.
    if (depth > kMaxGroupDepth) {
      too_deep_ = true;
      fail_syntax();
      return;
    }
    parse_alternative(depth);
    // An alternative may be empty: "a||b" passes through with its empty middle branch.
    while (!syntax_ && peek() == '|') {
      ++pos_;
      out_ += '|';
      parse_alternative(depth);
    }
  }

  // Stops without consuming "|" or ")", which belong to the caller. Parse_term can therefore rely
  // on a real character being there.
  void parse_alternative(size_t depth) {
    while (!syntax_ && !at_end() && peek() != '|' && peek() != ')') parse_term(depth);
  }

  static bool is_quantifier_start(char32_t c) {
    return c == '*' || c == '+' || c == '?' || c == '{';
  }

  // Assertions are finished here and may not be quantified; everything else goes through
  // parse_atom and then takes at most one quantifier.
  void parse_term(size_t depth) {
    const char32_t c = peek();
    switch (c) {
      case '^':
      case '$':
        ++pos_;
        out_ += static_cast<char>(c);
        if (is_quantifier_start(peek())) fail_syntax();
        return;
      case '\\':
        // Must be caught before parse_atom, because \b outside a class is a word boundary, while
        // parse_class_escape reads it as a backspace.
        if (peek(1) == 'b' || peek(1) == 'B') {
          out_ += '\\';
          out_ += static_cast<char>(peek(1));
          pos_ += 2;
          if (is_quantifier_start(peek())) fail_syntax();
          return;
        }
        break;
      case '(':
        if (peek(1) == '?' && (peek(2) == '=' || peek(2) == '!' ||
                               (peek(2) == '<' && (peek(3) == '=' || peek(3) == '!')))) {
          // Skips four characters for "(?<=" and "(?<!", three for "(?=" and "(?!".
          pos_ += peek(2) == '<' ? 4 : 3;
          unsupported("lookaround assertions are not supported");
          // The body is still parsed to find syntax errors in it; the text written here is
          // discarded because unsupported_ is now set.
          out_ += "(?:";
          parse_disjunction(depth + 1);
          if (peek() != ')') return fail_syntax();
          ++pos_;
          out_ += ')';
          // Quantified lookarounds are an error in Unicode mode.
          if (is_quantifier_start(peek())) fail_syntax();
          return;
        }
        break;
      case '*':
      case '+':
      case '?':
      case '{':
      case '}':
      case ']':
        // A quantifier with nothing before it. This also rejects "a**": parse_quantifier takes the
        // first star, and the second arrives here as a new term.
        return fail_syntax();
      default:
        break;
    }
    parse_atom(depth);
    if (!syntax_) parse_quantifier();
  }

  void parse_atom(size_t depth) {
    const char32_t c = peek();
    if (c == '.') {
      ++pos_;
      out_ += kDot;
      return;
    }
    if (c == '(') {
      ++pos_;
      if (peek() == '?') {
        if (peek(1) == ':') {
          pos_ += 2;
        } else if (peek(1) == '<') {
          pos_ += 2;
          if (!parse_group_name()) return fail_syntax();
        } else {
          // Other "(?" forms are refused, so RE2's inline flags such as "(?i)" can't slip through.
          return fail_syntax();
        }
      }
      // Capturing, named and plain groups all become non-capturing, so the result has no
      // submatches to ask for.
      out_ += "(?:";
      parse_disjunction(depth + 1);
      if (syntax_) return;
      if (peek() != ')') return fail_syntax();
      ++pos_;
      out_ += ')';
      return;
    }
    if (c == '[') return parse_class();
    if (c == '\\') {
      ++pos_;
      return parse_atom_escape();
    }
    ++pos_;
    out_ += cp_escape(c);
  }

  // Called just after "(?<"; consumes the name and the closing ">". A digit can't come first, and
  // an empty or unterminated name fails.
  bool parse_group_name() {
    std::u32string name;
    while (!at_end() && peek() != '>') {
      const char32_t c = peek();
      const bool ok = c == '$' || c == '_' || is_ascii_letter(c) || c >= 0x80 ||
                      (!name.empty() && is_ascii_digit(c));
      if (!ok) return false;
      name.push_back(c);
      ++pos_;
    }
    if (at_end() || name.empty()) return false;
    ++pos_;
    return true;
  }

  // Writes nothing when no quantifier follows. Forms such as {2}, {2,} and {2,5} keep their shape,
  // and {3,3} is shortened to {3}.
  void parse_quantifier() {
    const char32_t c = peek();
    if (c == '*' || c == '+' || c == '?') {
      ++pos_;
      out_ += static_cast<char>(c);
    } else if (c == '{') {
      ++pos_;
      uint64_t min = 0;
      uint64_t max = 0;
      bool has_max = true;
      // A "{" must start a valid count: unlike in looser dialects, "a{" and "a{,5}" are syntax
      // errors, not literal text.
      if (!parse_count(min)) return fail_syntax();
      if (peek() == ',') {
        ++pos_;
        if (peek() == '}') {
          has_max = false;
        } else if (!parse_count(max)) {
          return fail_syntax();
        }
      } else {
        max = min;
      }
      if (peek() != '}') return fail_syntax();
      ++pos_;
      // Order is checked before the RE2 limit, so {5,2} is a syntax error and not merely
      // unsupported.
      if (has_max && max < min) return fail_syntax();
      if (min > kRe2MaxRepeat || (has_max && max > kRe2MaxRepeat)) {
        unsupported("repetition count above 1000");
      }
      if (!has_max) {
        out_ += fmt::format("{{{},}}", min);
      } else if (min == max) {
        out_ += fmt::format("{{{}}}", min);
      } else {
        out_ += fmt::format("{{{},{}}}", min, max);
      }
    } else {
      return;
    }
    // A trailing "?" makes the quantifier lazy, and is written the same way in RE2.
    if (peek() == '?') {
      ++pos_;
      out_ += '?';
    }
  }

  bool parse_count(uint64_t& value) {
    if (!is_ascii_digit(peek())) return false;
    value = 0;
    while (is_ascii_digit(peek())) {
      // The cap keeps a long digit string from overflowing, while the value stays far above the
      // repeat limit.
      value = std::min<uint64_t>(value * 10 + (peek() - '0'), 1'000'000'000);
      ++pos_;
    }
    return true;
  }

  void parse_atom_escape() {
    if (at_end()) return fail_syntax();
    const char32_t c = peek();
    if (c >= '1' && c <= '9') {
      uint64_t n = 0;
      parse_count(n);
      // groups_ covers the whole pattern, so "\1(a)" is valid ECMA and only unsupported, while
      // "(a)\2" is a syntax error.
      if (n > groups_) return fail_syntax();
      unsupported("back-references are not supported");
      return;
    }
    if (c == 'k') {
      ++pos_;
      if (peek() != '<') return fail_syntax();
      ++pos_;
      std::u32string name;
      while (!at_end() && peek() != '>') name.push_back(cps_[pos_++]);
      // The name may belong to a group further on, because prescan has already collected them all.
      if (at_end() || !names_.contains(name)) return fail_syntax();
      ++pos_;
      unsupported("back-references are not supported");
      return;
    }
    ClassItem item;
    if (!parse_class_escape(item, /*in_class=*/false)) return fail_syntax();
    // Tested before is_set because \P{Any} sets both flags.
    if (item.never) {
      out_ += kNever;
    } else if (item.is_set) {
      out_ += item.standalone;
    } else {
      out_ += cp_escape(item.cp);
    }
  }

  // Escapes that stand for a character or a set, after the backslash.
  bool parse_class_escape(ClassItem& item, bool in_class) {
    // The caller must pass a fresh item: the single-character cases set only cp and rely on the
    // defaults for the rest. Returning false means a syntax error.
    if (at_end()) return false;
    const char32_t c = cps_[pos_++];
    switch (c) {
      case 'd':
        item = set_item("0-9", "[0-9]");
        return true;
      case 'D':
        // The class form keeps the escape because a negated set can't be nested in brackets as
        // "[^...]"; the standalone form spells it out.
        item = set_item("\\D", "[^0-9]");
        return true;
      case 'w':
        item = set_item("0-9A-Za-z_", "[0-9A-Za-z_]");
        return true;
      case 'W':
        item = set_item("\\W", "[^0-9A-Za-z_]");
        return true;
      case 's':
        item = set_item(std::string(kSpaceItems), fmt::format("[{}]", kSpaceItems));
        return true;
      case 'S':
        item = set_item(std::string(kNonSpaceItems), fmt::format("[{}]", kNonSpaceItems));
        return true;
      case 'p':
      case 'P':
        return parse_property(item, c == 'P');
      case 'f':
        item.cp = 0x0C;
        return true;
      case 'n':
        item.cp = 0x0A;
        return true;
      case 'r':
        item.cp = 0x0D;
        return true;
      case 't':
        item.cp = 0x09;
        return true;
      case 'v':
        item.cp = 0x0B;
        return true;
      case 'c':
        if (!is_ascii_letter(peek())) return false;
        // Keeps the low five bits, so upper and lower case agree: "J" is 74 and "j" is 106, and
        // both give 10, a line feed.
        item.cp = cps_[pos_++] % 32;
        return true;
      case '0':
        // "\0" must stand alone; "\01" would be a legacy octal escape, which Unicode mode forbids.
        if (is_ascii_digit(peek())) return false;
        item.cp = 0;
        return true;
      case 'x': {
        const int h = text::hex_value(peek());
        const int l = text::hex_value(peek(1));
        if (h < 0 || l < 0) return false;
        pos_ += 2;
        item.cp = static_cast<char32_t>(h * 16 + l);
        return true;
      }
      case 'u':
        return parse_unicode_escape(item);
      case 'b':
        if (!in_class) return false;
        item.cp = 0x08;
        return true;
      case '-':
        if (!in_class) return false;
        item.cp = '-';
        return true;
      case '/':
        item.cp = '/';
        return true;
      default:
        if (is_syntax_char(c)) {
          item.cp = c;
          return true;
        }
        return false;
    }
  }

  static ClassItem set_item(std::string items, std::string standalone) {
    ClassItem item;
    item.is_set = true;
    item.set_items = std::move(items);
    item.standalone = std::move(standalone);
    return item;
  }

  // On failure pos_ stays after the digits already read, so a caller that wants to go on must
  // restore it.
  bool parse_hex4(char32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = text::hex_value(peek());
      if (v < 0) return false;
      out = out * 16 + static_cast<char32_t>(v);
      ++pos_;
    }
    return true;
  }

  bool parse_unicode_escape(ClassItem& item) {
    if (peek() == '{') {
      ++pos_;
      char32_t value = 0;
      size_t digits = 0;
      while (text::hex_value(peek()) >= 0) {
        value = value * 16 + static_cast<char32_t>(text::hex_value(peek()));
        // Checking after each digit keeps value from overflowing, however many digits follow;
        // leading zeros are accepted.
        if (value > 0x10FFFF) return false;
        ++pos_;
        ++digits;
      }
      if (digits == 0 || peek() != '}') return false;
      ++pos_;
      item.cp = value;
    } else {
      char32_t unit = 0;
      if (!parse_hex4(unit)) return false;
      item.cp = unit;
      // A high surrogate joins a low one only if that follows at once as another four-digit
      // escape.
      if (unit >= 0xD800 && unit <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
        const size_t save = pos_;
        pos_ += 2;
        char32_t low = 0;
        if (parse_hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
          item.cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        } else {
          // The second escape was no low surrogate, so it is read again as an atom of its own, and
          // the first one stays alone.
          pos_ = save;
        }
      }
    }
    // A lone surrogate can never occur in UTF-8 text.
    if (item.cp >= 0xD800 && item.cp <= 0xDFFF) item.never = true;
    return true;
  }

  bool parse_property(ClassItem& item, bool negated) {
    if (peek() != '{') return false;
    ++pos_;
    std::string name;
    std::string value;
    bool has_value = false;
    while (!at_end() && peek() != '}') {
      const char32_t c = cps_[pos_++];
      // With only letters, digits and underscores let through, a name can't close the brace early
      // or carry RE2 syntax into the output.
      if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '=')) return false;
      if (c == '=') {
        if (has_value) return false;
        has_value = true;
        continue;
      }
      (has_value ? value : name).push_back(static_cast<char>(c));
    }
    if (at_end() || name.empty() || (has_value && value.empty())) return false;
    ++pos_;
    const std::string p = negated ? "\\P" : "\\p";
    const auto category = [&](std::string_view n) -> const GeneralCategory* {
      for (const auto& gc : kCategories) {
        if (n == gc.short_name || n == gc.long_name || (!gc.alias.empty() && n == gc.alias)) {
          return &gc;
        }
      }
      return nullptr;
    };
    const GeneralCategory* gc = nullptr;
    if (has_value) {
      if (name == "General_Category" || name == "gc") {
        gc = category(value);
        if (gc == nullptr) return false;
      } else if (name == "Script" || name == "sc") {
        if (!is_ascii_letter(value[0])) return false;
        // RE2 knows scripts by their long names only; an unknown name fails
        // at RE2 compile time and the schema is refused.
        const std::string body = fmt::format("{}{{{}}}", p, value);
        item = set_item(body, fmt::format("[{}]", body));
        return true;
      } else if (name == "Script_Extensions" || name == "scx") {
        unsupported("Script_Extensions properties are not supported");
        // The placeholder lets parsing go on; unsupported_ ensures that it is never returned.
        item = set_item("", std::string(kNever));
        return true;
      } else {
        return false;
      }
    } else {
      gc = category(name);
      if (gc == nullptr) {
        if (name == "Any") {
          item = negated ? set_item("", std::string(kNever))
                         : set_item("\\x{0}-\\x{10ffff}", std::string(kAny));
          // Makes \P{Any} an item that matches nothing, which parse_class skips and
          // parse_atom_escape writes as kNever.
          if (negated) item.never = true;
          return true;
        }
        if (name == "ASCII") {
          const std::string body = negated ? "\\x{80}-\\x{10ffff}" : "\\x{0}-\\x{7f}";
          item = set_item(body, fmt::format("[{}]", body));
          return true;
        }
        for (const auto b : kOtherBinaryProperties) {
          if (name == b) {
            unsupported(fmt::format("property {} is not supported", name));
            item = set_item("", std::string(kNever));
            return true;
          }
        }
        return false;
      }
    }
    // RE2 has no table for unassigned code points, and its \p{C} leaves them out.
    if (gc->short_name == "Cn" || gc->short_name == "C") {
      unsupported("unassigned-code-point properties are not supported");
      item = set_item("", std::string(kNever));
      return true;
    }
    if (gc->short_name == "LC") {
      if (negated) {
        // Inside a class the three negated categories would be joined as a union, which nearly
        // every character satisfies, so no item text exists for this set. The flag lets
        // parse_class report it as unsupported.
        item = set_item("", "[^\\p{Lu}\\p{Ll}\\p{Lt}]");
        in_class_negated_union_ = true;
        return true;
      }
      item = set_item("\\p{Lu}\\p{Ll}\\p{Lt}", "[\\p{Lu}\\p{Ll}\\p{Lt}]");
      return true;
    }
    const std::string body = fmt::format("{}{{{}}}", p, gc->short_name);
    item = set_item(body, fmt::format("[{}]", body));
    return true;
  }

  bool parse_class_atom(ClassItem& item) {
    if (at_end()) return false;
    const char32_t c = peek();
    if (c == '\\') {
      ++pos_;
      return parse_class_escape(item, /*in_class=*/true);
    }
    ++pos_;
    item = ClassItem{};
    item.cp = c;
    return true;
  }

  void parse_class() {
    ++pos_;  // '['
    bool negated = false;
    if (peek() == '^') {
      negated = true;
      ++pos_;
    }
    std::string items;
    bool empty = true;
    while (true) {
      if (at_end()) return fail_syntax();
      if (peek() == ']') {
        ++pos_;
        break;
      }
      ClassItem first;
      // Cleared before each atom, because a standalone \P{LC} earlier in the pattern may have left
      // it set.
      in_class_negated_union_ = false;
      if (!parse_class_atom(first)) return fail_syntax();
      if (in_class_negated_union_) unsupported("negated cased-letter property inside a class");
      // A "-" just before "]" is a literal: "[a-]" holds "a" and "-", while "[a-z]" is a range.
      if (peek() == '-' && peek(1) != ']' && pos_ + 1 < cps_.size()) {
        ++pos_;
        ClassItem last;
        if (!parse_class_atom(last)) return fail_syntax();
        // A set can't be the end of a range, so "[\d-z]" is a syntax error.
        if (first.is_set || last.is_set) return fail_syntax();
        if (first.cp > last.cp) return fail_syntax();
        if (first.never || last.never) {
          unsupported("surrogate code points in a class range");
          continue;
        }
        items += cp_escape(first.cp) + "-" + cp_escape(last.cp);
        empty = false;
        continue;
      }
      if (first.never) continue;
      if (first.is_set) {
        if (first.set_items.empty()) continue;
        items += first.set_items;
      } else {
        items += cp_escape(first.cp);
      }
      empty = false;
    }
    // Covers "[]" and "[^]" as well as classes whose items all match nothing; writing bare
    // brackets would make RE2 read the text after them as part of the class.
    if (empty) {
      out_ += negated ? kAny : kNever;
      return;
    }
    out_ += negated ? "[^" : "[";
    out_ += items;
    out_ += ']';
  }

  std::u32string cps_;
  size_t pos_ = 0;
  std::string out_;
  bool syntax_ = false;
  bool too_deep_ = false;
  // Set by parse_property for \P{LC}; only parse_class reads it.
  bool in_class_negated_union_ = false;
  std::string unsupported_;
  uint64_t groups_ = 0;
  std::set<std::u32string> names_;
};

}  // namespace

// Returns RE2 source text without compiling it, so the caller still has to check that RE2 accepts
// it.
std::expected<std::string, RegexError> ecma_to_re2(std::string_view pattern) {
  auto cps = utf8::decode(pattern);
  if (!cps) return std::unexpected(RegexError{RegexFailure::kSyntax, "pattern is not UTF-8"});
  return Translator(std::move(*cps)).run();
}

// Asks about ECMA syntax only: "(?=a)" is a valid regex here even though ecma_to_re2 refuses to
// translate it.
bool is_ecma_regex(std::string_view pattern) {
  const auto translated = ecma_to_re2(pattern);
  return translated.has_value() || translated.error().kind == RegexFailure::kUnsupported;
}

}  // namespace kiv::tools
