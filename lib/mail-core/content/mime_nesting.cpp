#include "mail-core/content/mime_nesting.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "mail-core/content/mime_header.h"
#include "mail-core/content/mime_header_block.h"

namespace kiv::mail {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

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
  for (; i < end && is_token_char(raw[i]) && t.type.size() < 16; ++i)
    t.type += text::ascii_lower_char(raw[i]);
  while (i < end && is_token_char(raw[i])) ++i;
  i = skip_cfws(raw, i, end);
  if (i < end && raw[i] == '/') {
    i = skip_cfws(raw, i + 1, end);
    t.subtype_at = i;
    for (; i < end && is_token_char(raw[i]) && t.subtype.size() < 16; ++i)
      t.subtype += text::ascii_lower_char(raw[i]);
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
  bool stray = false;    // `body` is a line that is no field
};

// A part's header block: up to the empty line, or to a boundary line of an
// open level. Lines that are not header fields do not end it unless
// `end_at_stray` (they are then made the start of the content), so that no
// Content-Type the parser might still read is missed.
HeaderBlock read_header_block(std::string_view raw, std::size_t pos,
                              const std::vector<Level>& stack, bool end_at_stray) {
  HeaderBlock block;
  bool in_content_type = false;
  bool first_line = true;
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
    const bool continuation = first == ' ' || first == '\t';
    if (end_at_stray &&
        (continuation ? first_line
                      : !is_header_field_line(raw.substr(line.begin, end - line.begin)))) {
      block.body = line.begin;
      block.stray = true;
      return block;
    }
    first_line = false;
    if (continuation) {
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

struct Scan {
  std::vector<std::size_t> leaves;       // media types to neutralise
  std::vector<std::size_t> stray_lines;  // parts' lines that are no field
};

// One pass over the structure down to `max_depth`. With `end_at_stray` the
// header block of a multipart's part ends at its first line that is no
// field (where a line break will be put), else such lines are read past.
Scan scan_structure(std::string_view raw, std::size_t max_depth, bool end_at_stray) {
  Scan scan;
  std::vector<Level> stack;  // open levels; the part being read is at stack.size()
  std::size_t pos = 0;
  bool at_headers = true;
  bool digest_part = false;  // the part being read is a part of a digest
  while (pos < raw.size()) {
    if (at_headers) {
      const std::size_t depth = stack.size();
      const bool in_multipart = !stack.empty() && stack.back().multipart;
      const HeaderBlock block =
          read_header_block(raw, pos, stack, end_at_stray && in_multipart && depth <= max_depth);
      if (block.stray) scan.stray_lines.push_back(block.body);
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
        for (const MediaType& t : types) scan.leaves.push_back(t.type_at);
        continue;
      }
      if (depth == max_depth && level.multipart) {
        // Its parts are too deep to be read; in a digest they would be
        // messages by default.
        for (const MediaType& t : types)
          if (t.type == "multipart" && t.subtype == "digest") scan.leaves.push_back(t.subtype_at);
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
  return scan;
}

}  // namespace

std::optional<std::string> flatten_deep_nesting(std::string_view raw, std::size_t max_depth) {
  const Scan scan = scan_structure(raw, max_depth, false);
  std::optional<std::string> out;
  for (const std::size_t at : scan.leaves) {
    if (at >= raw.size()) continue;
    if (!out) out.emplace(raw);
    (*out)[at] = 'x';
  }
  return out;
}

std::optional<std::string> end_part_header_blocks_at_stray_lines(std::string_view raw,
                                                                 std::size_t max_depth) {
  return prepare_for_parser(raw, max_depth).ended;
}

PreparedSource prepare_for_parser(std::string_view raw, std::size_t max_depth) {
  // Reading a block only up to its stray line sees the structure the text
  // has once the line break is in, so one pass finds both.
  const Scan scan = scan_structure(raw, max_depth, true);
  PreparedSource out;
  std::string_view source = raw;
  if (!scan.stray_lines.empty()) {
    std::string ended;
    ended.reserve(raw.size() + 2 * scan.stray_lines.size());
    std::size_t from = 0;
    for (const std::size_t at : scan.stray_lines) {
      ended.append(raw.substr(from, at - from));
      // The line break of the boundary or field line before it, repeated.
      ended.append(at >= 2 && raw[at - 2] == '\r' ? "\r\n" : "\n");
      from = at;
    }
    ended.append(raw.substr(from));
    out.ended = std::move(ended);
    source = *out.ended;
  }
  // Offsets of the scan move by the line breaks put before them.
  std::size_t shift = 0;
  auto next_stray = scan.stray_lines.begin();
  for (const std::size_t at : scan.leaves) {
    while (next_stray != scan.stray_lines.end() && *next_stray <= at) {
      shift += (*next_stray >= 2 && raw[*next_stray - 2] == '\r') ? 2 : 1;
      ++next_stray;
    }
    if (at + shift >= source.size()) continue;
    if (!out.flattened) out.flattened.emplace(source);
    (*out.flattened)[at + shift] = 'x';
  }
  return out;
}

}  // namespace kiv::mail
