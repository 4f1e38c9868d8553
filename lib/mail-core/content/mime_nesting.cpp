#include "mail-core/content/mime_nesting.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "mail-core/content/mime_header.h"

namespace kiv::mail {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// RFC 2045 token characters.
bool is_token_char(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > ' ' && b < 0x7F && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

struct Line {
  std::size_t begin;
  std::size_t end;   // before the line feed
  std::size_t next;  // where the next line begins
};

Line line_at(std::string_view raw, std::size_t pos) {
  const void* nl = std::memchr(raw.data() + pos, '\n', raw.size() - pos);
  if (nl == nullptr) return {pos, raw.size(), raw.size()};
  const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - raw.data());
  return {pos, end, end + 1};
}

// White space, folding and comments, as they may stand around a media type.
std::size_t skip_cfws(std::string_view s, std::size_t i, std::size_t end) {
  while (i < end) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c != '(') break;
    int depth = 0;
    for (; i < end; ++i) {
      if (s[i] == '\\') {
        if (i + 1 < end) ++i;
      } else if (s[i] == '(') {
        ++depth;
      } else if (s[i] == ')' && --depth == 0) {
        ++i;
        break;
      }
    }
  }
  return i;
}

struct MediaType {
  std::string type;  // lower case
  std::string subtype;
  std::size_t type_at = kNone;  // offsets in the raw message
  std::size_t subtype_at = kNone;
};

MediaType media_type(std::string_view raw, std::size_t begin, std::size_t end) {
  MediaType t;
  std::size_t i = skip_cfws(raw, begin, end);
  t.type_at = i;
  for (; i < end && is_token_char(raw[i]) && t.type.size() < 16; ++i) t.type += lower(raw[i]);
  while (i < end && is_token_char(raw[i])) ++i;
  i = skip_cfws(raw, i, end);
  if (i < end && raw[i] == '/') {
    i = skip_cfws(raw, i + 1, end);
    t.subtype_at = i;
    for (; i < end && is_token_char(raw[i]) && t.subtype.size() < 16; ++i)
      t.subtype += lower(raw[i]);
  }
  return t;
}

struct Level {
  bool multipart = false;  // else a message
  bool digest = false;     // parts without a Content-Type are messages
  std::string boundary;    // empty: none that could be read
};

// The open level whose boundary line `line` is, innermost first as the
// parser looks; `final` tells a closing line. Only exact lines count (the
// boundary, "--" for a closing one, then nothing but white space), so that
// a level is never closed where the parser would keep it open.
std::size_t boundary_level(std::string_view raw, const Line& line, const std::vector<Level>& stack,
                           bool& final) {
  if (line.end - line.begin < 2 || raw[line.begin] != '-' || raw[line.begin + 1] != '-') {
    return kNone;
  }
  std::string_view text = raw.substr(line.begin + 2, line.end - line.begin - 2);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  for (std::size_t k = stack.size(); k-- > 0;) {
    const Level& level = stack[k];
    if (!level.multipart || level.boundary.empty() || !text.starts_with(level.boundary)) continue;
    const std::string_view rest = text.substr(level.boundary.size());
    if (rest == "--" || rest.empty()) {
      final = !rest.empty();
      return k;
    }
  }
  return kNone;
}

bool any_boundary(const std::vector<Level>& stack) {
  return std::any_of(stack.begin(), stack.end(),
                     [](const Level& l) { return l.multipart && !l.boundary.empty(); });
}

// The start of the next line at or after `pos` (a line start) that begins
// with "--". Boundaries are rare and "-" is rare in encoded content, so the
// search runs on memchr.
std::size_t next_dash_line(std::string_view raw, std::size_t pos) {
  const char* base = raw.data();
  while (pos + 1 < raw.size()) {
    if (base[pos] == '-' && base[pos + 1] == '-') return pos;
    const void* dash = std::memchr(base + pos + 1, '-', raw.size() - pos - 1);
    if (dash == nullptr) return kNone;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(dash) - base);
    if (base[at - 1] == '\n') {
      pos = at;
      continue;
    }
    const void* nl = std::memchr(base + at, '\n', raw.size() - at);
    if (nl == nullptr) return kNone;
    pos = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
  }
  return kNone;
}

struct Field {
  std::size_t begin;  // after the colon
  std::size_t end;    // end of the last line of the (folded) field
};

struct HeaderBlock {
  std::vector<Field> content_types;
  std::size_t body = 0;  // where the part's content begins
};

// A part's header block: up to the empty line, or to a boundary line of an
// open level. Lines that are not header fields do not end it here, so that
// no Content-Type the parser might still read is missed.
HeaderBlock read_header_block(std::string_view raw, std::size_t pos,
                              const std::vector<Level>& stack) {
  HeaderBlock block;
  bool in_content_type = false;
  while (pos < raw.size()) {
    const Line line = line_at(raw, pos);
    std::size_t end = line.end;
    if (end > line.begin && raw[end - 1] == '\r') --end;
    bool final = false;
    if (end == line.begin) {
      block.body = line.next;
      return block;
    }
    if (boundary_level(raw, line, stack, final) != kNone) {
      block.body = line.begin;
      return block;
    }
    const char first = raw[line.begin];
    if (first == ' ' || first == '\t') {
      if (in_content_type) block.content_types.back().end = line.end;
    } else {
      in_content_type = false;
      const void* colon = std::memchr(raw.data() + line.begin, ':', end - line.begin);
      if (colon != nullptr) {
        const auto at = static_cast<std::size_t>(static_cast<const char*>(colon) - raw.data());
        std::string_view name = raw.substr(line.begin, at - line.begin);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        if (text::equals_ignore_ascii_case(name, "content-type")) {
          block.content_types.push_back({at + 1, line.end});
          in_content_type = true;
        }
      }
    }
    pos = line.next;
  }
  block.body = raw.size();
  return block;
}

}  // namespace

std::optional<std::string> flatten_deep_nesting(std::string_view raw, std::size_t max_depth) {
  std::optional<std::string> out;
  auto neutralise = [&](std::size_t at) {
    if (at >= raw.size()) return;
    if (!out) out.emplace(raw);
    (*out)[at] = 'x';
  };

  std::vector<Level> stack;  // open levels; the part being read is at stack.size()
  std::size_t pos = 0;
  bool at_headers = true;
  bool digest_part = false;  // the part being read is a part of a digest
  while (pos < raw.size()) {
    if (at_headers) {
      const HeaderBlock block = read_header_block(raw, pos, stack);
      const std::size_t depth = stack.size();
      pos = block.body;
      at_headers = false;

      // Any Content-Type that names a container makes the part one.
      Level level;
      bool container = digest_part && block.content_types.empty();
      std::vector<MediaType> types;
      for (const Field& f : block.content_types) {
        MediaType t = media_type(raw, f.begin, f.end);
        if (t.type == "multipart") {
          level.multipart = true;
          level.digest = t.subtype == "digest";
          const HeaderParameters params =
              parse_header_parameters(raw.substr(f.begin, f.end - f.begin));
          const std::string* boundary = params.find("boundary");
          level.boundary = boundary != nullptr ? *boundary : std::string();
        }
        if (t.type == "multipart" || t.type == "message") {
          container = true;
          types.push_back(std::move(t));
        }
      }
      if (!container) continue;

      if (depth > max_depth) {
        // Too deep to be read: a leaf to the parser.
        for (const MediaType& t : types) neutralise(t.type_at);
        continue;
      }
      if (depth == max_depth && level.multipart) {
        // Its parts are too deep to be read; in a digest they would be
        // messages by default.
        for (const MediaType& t : types)
          if (t.type == "multipart" && t.subtype == "digest") neutralise(t.subtype_at);
        level.digest = false;
      }
      digest_part = false;
      stack.push_back(std::move(level));
      // A message's own header block follows at once.
      at_headers = !stack.back().multipart;
      continue;
    }

    if (!any_boundary(stack)) break;  // nothing can end the current content
    const std::size_t at = next_dash_line(raw, pos);
    if (at == kNone) break;
    const Line line = line_at(raw, at);
    pos = line.next;
    bool final = false;
    const std::size_t k = boundary_level(raw, line, stack, final);
    if (k == kNone) continue;
    if (final) {
      stack.resize(k);
    } else {
      stack.resize(k + 1);
      digest_part = stack.back().digest;
      at_headers = true;
    }
  }
  return out;
}

}  // namespace kiv::mail
