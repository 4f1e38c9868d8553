#include "base/json_scan.h"

#include <algorithm>

namespace kiv::json {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_string(std::string_view text, size_t i) {
  ++i;  // opening quote
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return std::min(i + 1, text.size());
}

size_t skip_value(std::string_view text, size_t i) {
  if (i >= text.size()) return i;
  char c = text[i];
  if (c == '"') return skip_string(text, i);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    while (i < text.size()) {
      char d = text[i];
      if (d == '"') {
        i = skip_string(text, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < text.size() && !is_ws(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']')
    ++i;
  return i;
}

std::string decode_key(std::string_view quoted) {
  if (quoted.find('\\') == std::string_view::npos) {
    return std::string(quoted.substr(1, quoted.size() >= 2 ? quoted.size() - 2 : 0));
  }
  auto v = parse_strict(quoted);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

size_t skip_whitespace(std::string_view text, size_t i) {
  while (i < text.size() && is_ws(text[i])) ++i;
  return i;
}

std::pair<size_t, size_t> line_column(std::string_view text, size_t end_offset) {
  end_offset = std::min(end_offset, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i + 1 < end_offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // A newline that is itself the last byte read still belongs to its line.
  return {line, end_offset - line_start};
}

std::vector<Entry> object_entries(std::string_view text, size_t start) {
  std::vector<Entry> out;
  size_t i = skip_whitespace(text, start + 1);
  while (i < text.size() && text[i] == '"') {
    Entry e;
    size_t key_end = skip_string(text, i);
    e.key = decode_key(text.substr(i, key_end - i));
    e.key_end = key_end;
    i = skip_whitespace(text, key_end);
    if (i < text.size() && text[i] == ':') ++i;
    i = skip_whitespace(text, i);
    e.value.start = i;
    e.value.end = skip_value(text, i);
    out.push_back(std::move(e));
    i = skip_whitespace(text, out.back().value.end);
    if (i < text.size() && text[i] == ',') i = skip_whitespace(text, i + 1);
  }
  return out;
}

std::vector<Span> array_elements(std::string_view text, size_t start) {
  std::vector<Span> out;
  size_t i = skip_whitespace(text, start + 1);
  while (i < text.size() && text[i] != ']') {
    Span s{i, skip_value(text, i)};
    out.push_back(s);
    i = skip_whitespace(text, s.end);
    if (i < text.size() && text[i] == ',') i = skip_whitespace(text, i + 1);
  }
  return out;
}

std::optional<Span> locate(std::string_view text, const Path& path) {
  size_t i = skip_whitespace(text, 0);
  Span span{i, skip_value(text, i)};
  for (const PathStep& step : path) {
    if (const std::string* key = std::get_if<std::string>(&step)) {
      if (span.start >= text.size() || text[span.start] != '{') return std::nullopt;
      std::optional<Span> found;
      for (const Entry& e : object_entries(text, span.start))
        if (e.key == *key) found = e.value;
      if (!found) return std::nullopt;
      span = *found;
    } else {
      size_t index = std::get<size_t>(step);
      if (span.start >= text.size() || text[span.start] != '[') return std::nullopt;
      auto elements = array_elements(text, span.start);
      if (index >= elements.size()) return std::nullopt;
      span = elements[index];
    }
  }
  return span;
}

}  // namespace kiv::json
