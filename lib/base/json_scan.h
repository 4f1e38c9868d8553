// Internal to the JSON layer: walks text that already parsed, to find where
// a value sits when an error has to name its line and column. Only runs on
// the error path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace kiv::json {

// First offset at or after `i` that is not JSON white space.
size_t skip_whitespace(std::string_view text, size_t i);

// Line and column of the byte before `end_offset` (the last byte read);
// column 0 when nothing of the line was read.
std::pair<size_t, size_t> line_column(std::string_view text, size_t end_offset);

struct Span {
  size_t start = 0;  // first byte
  size_t end = 0;    // one past the last byte
};

struct Entry {
  std::string key;
  size_t key_end = 0;  // one past the closing quote
  Span value;
};

// The span of the value at `path`; for repeated keys the last one counts.
std::optional<Span> locate(std::string_view text, const Path& path);

// Members of the object that starts at `start`, in document order, repeats included.
std::vector<Entry> object_entries(std::string_view text, size_t start);

// Spans of the elements of the array that starts at `start`.
std::vector<Span> array_elements(std::string_view text, size_t start);

}  // namespace kiv::json
