/*
 * Turns raw header bytes into UTF-8, for free text, for address lists and for values with
 * parameters. Text is first unfolded and, if not valid UTF-8, converted by a charset guess;
 * encoded words are then found and decoded as runs, so that a character split between words
 * survives. Address headers take the same path while tracking quotes and comments, so decoded text
 * cannot change the list's structure. Parameter parsing splits the header first and decodes each
 * value last, joining numbered sections before conversion. No state is kept between calls.
 */
#include "mail-core/content/mime_header.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <map>

#include "base/text.h"
#include "mail-core/content/charset.h"

namespace kiv::mail {
namespace {

bool is_lwsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result is a view into the caller's storage, so it must not outlive that string.
std::string_view trim_lwsp(std::string_view s) {
  while (!s.empty() && is_lwsp(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_lwsp(s.back())) s.remove_suffix(1);
  return s;
}

// `end` is an offset into the whole scanned string, not into the word, so a caller can go on
// reading from it directly.
struct EncodedWord {
  std::size_t end = 0;  // one past "?="
  std::string charset;
  std::string bytes;  // transfer-decoded, still in `charset`
};

std::string decode_base64(std::string_view text) {
  // Sized above what the input can decode to, then cut to the count the decoder reports: 8 input
  // characters reserve 10 bytes and yield at most 6.
  std::string out(text.size() * 3 / 4 + 4, '\0');
  // Fresh state on each call: every encoded word is decoded by itself, and leftover bits never
  // carry into the next one.
  int state = 0;
  guint32 save = 0;
  const std::size_t n = g_mime_encoding_base64_decode_step(
      reinterpret_cast<const unsigned char*>(text.data()), text.size(),
      reinterpret_cast<unsigned char*>(out.data()), &state, &save);
  out.resize(n);
  return out;
}

std::string decode_q(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // In Q encoding "_" stands for a space whatever the charset; a literal underscore arrives as
    // "=5F".
    if (c == '_') {
      // An escape needs two hex digits after "=", so "=C3" gives 12 * 16 + 3 = 195. An incomplete
      // or malformed one is copied as it stands.
      out.push_back(' ');
    } else if (c == '=' && i + 2 < text.size() && text::hex_value(text[i + 1]) >= 0 &&
               text::hex_value(text[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(text::hex_value(text[i + 1]) * 16 + text::hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Reads "=?charset?E?text?=" at `pos`. Encoded text may not hold white space
// (so a stray "=?" cannot swallow the rest of a header).
std::optional<EncodedWord> read_encoded_word(std::string_view s, std::size_t pos) {
  // `pos` may equal the size, as when a run ends the header: substr then gives an empty view and
  // the match simply fails.
  if (s.substr(pos, 2) != "=?") return std::nullopt;
  std::size_t i = pos + 2;
  const std::size_t charset_begin = i;
  while (i < s.size() && s[i] != '?' && !is_lwsp(s[i])) ++i;
  if (i >= s.size() || s[i] != '?' || i == charset_begin) return std::nullopt;
  std::string charset(s.substr(charset_begin, i - charset_begin));
  // RFC 2231 allows a language after "*".
  if (const auto star = charset.find('*'); star != std::string::npos) charset.resize(star);
  ++i;
  // `i` is now at the encoding letter, which must be exactly one character followed by "?".
  if (i + 1 >= s.size() || s[i + 1] != '?') return std::nullopt;
  const char enc = text::ascii_lower_char(s[i]);
  if (enc != 'b' && enc != 'q') return std::nullopt;
  i += 2;
  const std::size_t text_begin = i;
  while (i + 1 < s.size() && !(s[i] == '?' && s[i + 1] == '=') && !is_lwsp(s[i])) ++i;
  if (i + 1 >= s.size() || s[i] != '?' || s[i + 1] != '=') return std::nullopt;
  const std::string_view text = s.substr(text_begin, i - text_begin);
  EncodedWord word;
  word.end = i + 2;
  word.charset = std::move(charset);
  word.bytes = enc == 'b' ? decode_base64(text) : decode_q(text);
  return word;
}

bool same_charset(std::string_view a, std::string_view b) {
  return text::equals_ignore_ascii_case(a, b);
}

// Reads a run of encoded words separated only by white space starting at
// `pos`; returns the decoded UTF-8 text and sets `end`. Consecutive words in
// one charset are joined before conversion.
std::optional<std::string> read_encoded_run(std::string_view s, std::size_t pos, std::size_t& end) {
  auto first = read_encoded_word(s, pos);
  if (!first) return std::nullopt;
  std::string out;
  std::string charset = first->charset;
  std::string pending = std::move(first->bytes);
  end = first->end;
  while (true) {
    // White space is skipped on a copy of the position. If no word follows, `end` still points
    // before that space and the caller keeps it; between two words it is dropped.
    std::size_t next = end;
    while (next < s.size() && is_lwsp(s[next])) ++next;
    auto word = read_encoded_word(s, next);
    if (!word) break;
    if (same_charset(word->charset, charset)) {
      // Bytes are joined, not converted text: a two-byte UTF-8 character may have C3 in one word
      // and A9 in the next, and neither converts alone.
      pending += word->bytes;
    } else {
      // A new charset closes the pending bytes, which must be converted under the old name before
      // `charset` is replaced.
      out += decode_charset(std::move(pending), charset);
      charset = word->charset;
      pending = std::move(word->bytes);
    }
    end = word->end;
  }
  out += decode_charset(std::move(pending), charset);
  return out;
}

// Header bytes as UTF-8: raw 8-bit text in an unknown charset is guessed.
std::string header_text(std::string_view raw) {
  const std::string unfolded = unfold_header(raw);
  if (kiv::text::is_valid_utf8(unfolded)) return unfolded;
  return decode_unlabelled(unfolded);
}

// Where the address scanner stands in the source text. This decides whether decoded text needs its
// own quotes and which characters must be escaped.
enum class Context { kPlain, kQuoted, kComment };

// Backslashes are escaped in every context, double quotes outside comments, and parentheses inside
// them, where they would otherwise alter the nesting depth.
void append_escaped(std::string& out, std::string_view text, Context ctx) {
  for (char c : text) {
    if (c == '\\' || (ctx != Context::kComment && c == '"') ||
        (ctx == Context::kComment && (c == '(' || c == ')'))) {
      out.push_back('\\');
    }
    // A decoded line break would end the header for a later reader.
    out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
}

}  // namespace

// Only the line breaks go; the white space that starts a continuation line stays and keeps the
// words apart. Leading blanks are removed, trailing ones kept.
std::string unfold_header(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == '\r' || c == '\n') continue;
    out.push_back(c);
  }
  std::size_t lead = 0;
  while (lead < out.size() && (out[lead] == ' ' || out[lead] == '\t')) ++lead;
  out.erase(0, lead);
  return out;
}

// Decoded text goes straight to the output and is not scanned again, so a result that itself looks
// like an encoded word stays literal. A "=?" that starts no valid word is copied through
// unchanged.
std::string decode_unstructured(std::string_view raw) {
  const std::string text = header_text(raw);
  if (text.find("=?") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = 0;
    if (text[i] == '=' && i + 1 < text.size() && text[i + 1] == '?') {
      if (auto decoded = read_encoded_run(text, i, end)) {
        out += *decoded;
        i = end;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// Yields address syntax still to be parsed, not display text. A plain `=?utf-8?Q?Sales,_East?=`
// becomes `"Sales, East"` with the quotes, so its comma does not separate two mailboxes.
std::string decode_address_source(std::string_view raw) {
  const std::string text = header_text(raw);
  if (text.find("=?") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  Context ctx = Context::kPlain;
  int depth = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    std::size_t end = 0;
    if (c == '=' && i + 1 < text.size() && text[i + 1] == '?') {
      if (auto decoded = read_encoded_run(text, i, end)) {
        // These quotes exist only in the output. `ctx` follows the source text, so it stays kPlain
        // after the run.
        if (ctx == Context::kPlain) out.push_back('"');
        append_escaped(out, *decoded, ctx);
        if (ctx == Context::kPlain) out.push_back('"');
        i = end;
        continue;
      }
    }
    out.push_back(c);
    ++i;
    // Copies the escaped character along with its backslash, so that `\"` or `\)` does not end the
    // quoted string or comment.
    if (c == '\\' && ctx != Context::kPlain && i < text.size()) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    switch (ctx) {
      case Context::kPlain:
        if (c == '"') ctx = Context::kQuoted;
        if (c == '(') {
          ctx = Context::kComment;
          depth = 1;
        }
        break;
      case Context::kQuoted:
        if (c == '"') ctx = Context::kPlain;
        break;
      case Context::kComment:
        if (c == '(') ++depth;
        // Comments nest: "(a (b) c)" takes `depth` through 1, 2, 1, 0, and only the last step
        // returns to plain text.
        if (c == ')' && --depth == 0) ctx = Context::kPlain;
        break;
    }
  }
  return out;
}

// The match is exact and the stored names are lower case, so pass `name` in lower case. The
// pointer refers into `params` and lasts only as long as that entry.
const std::string* HeaderParameters::find(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return &value;
  return nullptr;
}

// The first piece is the main value and the rest are parameters. Pieces are views into `text`,
// which must stay alive and unchanged while they are used.
HeaderParameters parse_header_parameters(std::string_view raw) {
  const std::string text = unfold_header(raw);
  // Split at ";" outside quoted strings.
  std::vector<std::string_view> pieces;
  {
    std::size_t start = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (quoted && c == '\\') {
        // Steps over the escaped character, so `\"` inside a quoted string does not close it.
        ++i;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (c == ';' && !quoted) {
        pieces.push_back(std::string_view(text).substr(start, i - start));
        start = i + 1;
      }
    }
    // The tail is added even when empty, so `pieces` has at least one element and front() below is
    // valid for an empty header.
    pieces.push_back(std::string_view(text).substr(start));
  }

  HeaderParameters result;
  result.value = std::string(trim_lwsp(pieces.front()));

  struct Section {
    bool extended = false;
    std::string value;
  };
  struct Rfc2231 {
    // Keyed by number, so sections are joined in numeric order however they arrive, with 10 after
    // 2.
    std::map<unsigned, Section> sections;
  };
  std::vector<std::string> order;  // base names in first-seen order
  std::map<std::string, std::string> plain;
  std::map<std::string, Rfc2231> extended;

  for (std::size_t p = 1; p < pieces.size(); ++p) {
    const std::string_view piece = trim_lwsp(pieces[p]);
    const auto eq = piece.find('=');
    // Also skips the empty piece left by a trailing ";".
    if (eq == std::string_view::npos) continue;
    std::string name = text::ascii_lower(trim_lwsp(piece.substr(0, eq)));
    std::string_view value = trim_lwsp(piece.substr(eq + 1));
    if (name.empty()) continue;
    std::string unquoted;
    if (!value.empty() && value.front() == '"') {
      for (std::size_t i = 1; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
          unquoted.push_back(value[++i]);
        } else if (value[i] == '"') {
          break;
        } else {
          unquoted.push_back(value[i]);
        }
      }
    } else {
      unquoted = std::string(value);
    }
    // name*, name*N, name*N*
    const auto star = name.find('*');
    if (star == std::string::npos) {
      // The first of duplicate plain parameters wins. A name enters `order` once, even if it comes
      // in both plain and starred forms.
      if (!plain.contains(name)) {
        if (!extended.contains(name)) order.push_back(name);
        plain.emplace(name, std::move(unquoted));
      }
      continue;
    }
    const std::string base = name.substr(0, star);
    std::string_view rest = std::string_view(name).substr(star + 1);
    Section section;
    unsigned index = 0;
    if (rest.empty()) {
      section.extended = true;
    } else {
      const bool trailing_star = rest.back() == '*';
      if (trailing_star) rest.remove_suffix(1);
      // At most four digits, which keeps std::stoul within range; a name with any other suffix is
      // ignored.
      if (rest.empty() || rest.size() > 4 ||
          !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      index = static_cast<unsigned>(std::stoul(std::string(rest)));
      section.extended = trailing_star;
    }
    section.value = std::move(unquoted);
    if (!plain.contains(base) && !extended.contains(base)) order.push_back(base);
    // emplace keeps the first section with a given index. "name*" and "name*0*" both use index 0,
    // so the earlier one stands.
    extended[base].sections.emplace(index, std::move(section));
  }

  for (const std::string& name : order) {
    // The starred form takes precedence over a plain value of the same name, wherever each stood
    // in the header.
    if (auto it = extended.find(name); it != extended.end()) {
      std::string charset;
      std::string bytes;
      bool first = true;
      for (auto& [index, section] : it->second.sections) {
        std::string_view v = section.value;
        if (section.extended) {
          // Only the lowest-numbered section can carry the charset prefix.
          // `filename*0*=utf-8''a%20` with `filename*1=b.txt` gives charset "utf-8" and bytes "a
          // b.txt"; the second section has no star, so it is not percent-decoded.
          if (first) {
            // charset'language'value
            const auto q1 = v.find('\'');
            const auto q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
            if (q2 != std::string_view::npos) {
              charset = std::string(v.substr(0, q1));
              v.remove_prefix(q2 + 1);
            }
          }
          bytes += text::percent_decode(v);
        } else {
          bytes.append(v);
        }
        first = false;
      }
      // Conversion waits until all sections are joined, since a multi-byte character may be split
      // between two of them.
      result.params.emplace_back(name, charset.empty() ? decode_unlabelled(bytes)
                                                       : decode_charset(std::move(bytes), charset));
    } else {
      // Plain values: raw 8-bit text is guessed, and encoded words (which
      // many senders put in file names) are decoded.
      result.params.emplace_back(name, decode_unstructured(plain[name]));
    }
  }
  return result;
}

}  // namespace kiv::mail
