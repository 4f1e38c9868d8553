/*
 * Parses JSON text into a value tree and reads typed members from it, with errors that give line
 * and column. parse_tree runs the library's event parser with a Builder, which stores the tree and
 * the set of repeated keys; parse_value keeps the tree alone, while a Document keeps both and a
 * copy of the text. A Node pairs a value with its JSON Pointer, and when a read fails,
 * Document::where parses the text again with a Locator to find that pointer's offset. Builder and
 * Locator must therefore form pointers in the same way. A separate writer prints a value with its
 * keys sorted.
 */
#include "kiv-core-model/wire_json.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <vector>

namespace kiv::model::wire_json {
namespace {

using json::Value;

// Provider replies are read with the same nesting bound as the usual Rust
// and C readers, so that nothing downstream recurses without limit.
constexpr std::size_t kMaxDepth = 128;

// Counts the bytes that the parser has taken, to place events in the text.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The counter lives outside the iterator because the parser works on its own copy, and each copy
  // has to add to the same number. A null counter, as on the end iterator, counts nothing.
  CountingIterator(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (consumed_ != nullptr) ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Only positions are compared, since the end iterator carries no counter.
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const CountingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_;
  std::size_t* consumed_;
};

// Works one character at a time, so a key's own ~1 becomes ~01 and cannot be taken for an escaped
// slash. The key a/b~c gives a~1b~0c.
std::string escape_pointer_token(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string strip_exception_prefix(std::string text) {
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

// Builds the value tree and notes repeated keys by the pointer of their object.
class Builder {
 public:
  Builder(std::size_t* consumed, std::string_view text) : consumed_(consumed), text_(text) {}

  bool null() { return add(Value(nullptr)); }
  bool boolean(bool v) { return add(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return add(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return add(Value(v)); }
  bool number_float(Value::number_float_t v, const std::string&) { return add(Value(v)); }
  bool string(std::string& v) { return add(Value(std::move(v))); }
  // JSON text has no binary values; the parser's handler interface asks for this method all the
  // same.
  bool binary(Value::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // A key is a repeat when the object already holds it, which works because each value is stored
  // before the next key arrives. In {"a":1,"a":2} the second key records the root's empty pointer
  // together with a. The key is moved last because the test and the record still read it.
  bool key(std::string& k) {
    Frame& top = stack_.back();
    if (top.value->contains(k)) repeated.emplace(top.pointer, k);
    top.key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = strip_exception_prefix(ex.what());
    return false;
  }

  Value root;
  std::set<std::pair<std::string, std::string>> repeated;
  std::string error;

 private:
  // Frames point into root. Only the innermost open container grows, and by then its earlier
  // children have left the stack, so a reallocation there cannot leave a frame with a dangling
  // pointer.
  struct Frame {
    Value* value;
    std::string pointer;
    std::string key;
  };

  // Places `v` in the current container; answers where it went.
  std::pair<Value*, std::string> place(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return {&root, ""};
    }
    Frame& top = stack_.back();
    if (top.value->is_array()) {
      // The size is read before push_back because it is the index of the new element: the third
      // element of /a gets /a/2.
      std::string pointer = top.pointer + "/" + std::to_string(top.value->size());
      top.value->push_back(std::move(v));
      return {&top.value->back(), std::move(pointer)};
    }
    // Finds the slot or creates it, so a repeated key overwrites the earlier value and the last
    // one stays.
    Value& slot = (*top.value)[top.key];
    slot = std::move(v);
    return {&slot, top.pointer + "/" + escape_pointer_token(top.key)};
  }
  bool add(Value v) {
    place(std::move(v));
    return true;
  }
  bool open(Value v) {
    // Tested before anything is placed: 128 open containers pass and the 129th fails. Its bracket
    // is already counted, so 129 opening brackets on one line fail at column 129.
    if (stack_.size() >= kMaxDepth) {
      error = "recursion limit exceeded " + position_text(text_, *consumed_);
      return false;
    }
    auto [slot, pointer] = place(std::move(v));
    stack_.push_back(Frame{slot, std::move(pointer), {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
  std::size_t* consumed_;
  std::string_view text_;
};

// Finds the offset just past the last occurrence of the value at a pointer.
class Locator {
 public:
  Locator(std::string target, std::size_t* consumed)
      : target_(std::move(target)), consumed_(consumed) {}

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Value::number_integer_t) { return scalar(); }
  bool number_unsigned(Value::number_unsigned_t) { return scalar(); }
  bool number_float(Value::number_float_t, const std::string&) { return scalar(); }
  bool string(std::string&) { return scalar(); }
  bool binary(Value::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // The key is escaped at once because it serves only to build pointers here, while Builder needs
  // the raw key to store the value.
  bool key(std::string& k) {
    stack_.back().key = escape_pointer_token(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  // Overwritten at each match, so with repeated keys the last value wins, the same one that
  // Builder keeps. It stays 0 when nothing matches.
  std::size_t found = 0;

 private:
  struct Frame {
    std::string pointer;
    bool array;
    std::size_t index = 0;
    std::string key;
  };
  // Building an element's pointer also advances the array index, so this must run exactly once for
  // each value, as scalar and open do.
  std::string next_pointer() {
    if (stack_.empty()) return "";
    Frame& top = stack_.back();
    if (top.array) return top.pointer + "/" + std::to_string(top.index++);
    return top.pointer + "/" + top.key;
  }
  bool scalar() {
    if (next_pointer() == target_) found = *consumed_;
    return true;
  }
  bool open(bool array) {
    std::string pointer = next_pointer();
    // For a container the offset lies just past its opening bracket, not at its end.
    if (pointer == target_) found = *consumed_;
    stack_.push_back(Frame{std::move(pointer), array, 0, {}});
    // Same bound as Builder::open. The push comes first here, so a size of 128 still passes.
    return stack_.size() <= kMaxDepth;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::string target_;
  std::size_t* consumed_;
  std::vector<Frame> stack_;
};

struct Parsed {
  Value root;
  std::set<std::pair<std::string, std::string>> repeated;
};

std::expected<Parsed, std::string> parse_tree(std::string_view text) {
  std::size_t consumed = 0;
  Builder builder(&consumed, text);
  CountingIterator first(text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), nullptr);
  bool ok = Value::sax_parse(first, last, &builder);
  if (!ok) {
    // A stop that left no text of its own gets a general one, placed at the last byte taken.
    if (builder.error.empty()) builder.error = "invalid JSON " + position_text(text, consumed);
    return std::unexpected(builder.error);
  }
  return Parsed{std::move(builder.root), std::move(builder.repeated)};
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Value::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Value::value_t::string:
      // Replacing malformed UTF-8 keeps dump from throwing while an error text is being built.
      return "string " + v.dump(-1, ' ', false, Value::error_handler_t::replace);
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Sorts pointers to the members, so no subtree is copied; arrays keep their order.
// {"b":1,"a":[2,null]} is written as {"a":[2,null],"b":1}.
void write_sorted_to(const Value& v, std::string& out) {
  if (v.is_object()) {
    std::vector<const std::pair<const std::string, Value>*> members;
    members.reserve(v.size());
    for (const auto& member : v.get_ref<const Value::object_t&>()) members.push_back(&member);
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    out += '{';
    bool first = true;
    for (const auto* member : members) {
      if (!first) out += ',';
      first = false;
      // The key goes through a string Value to get its quotes and escapes.
      out += Value(member->first).dump(-1, ' ', false, Value::error_handler_t::replace);
      out += ':';
      write_sorted_to(member->second, out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : v) {
      if (!first) out += ',';
      first = false;
      write_sorted_to(element, out);
    }
    out += ']';
  } else {
    out += v.dump(-1, ' ', false, Value::error_handler_t::replace);
  }
}

}  // namespace

std::expected<json::Value, std::string> parse_value(std::string_view text) {
  auto parsed = parse_tree(text);
  if (!parsed) return std::unexpected(parsed.error());
  // The root is a member of parsed, so a plain return would copy the whole tree. The set of
  // repeated keys is dropped here, which is why a repeat is no error for this reader.
  return std::move(parsed->root);
}

std::string write_sorted(const json::Value& value) {
  std::string out;
  write_sorted_to(value, out);
  return out;
}

// The text is copied because where reads it again. The tree sits behind a unique_ptr, so its
// address survives a move of the Document; a Node also points at the Document itself, however, so
// that must stay in place while nodes are in use.
std::expected<Document, std::string> Document::parse(std::string_view text) {
  auto parsed = parse_tree(text);
  if (!parsed) return std::unexpected(parsed.error());
  Document doc;
  doc.text_ = std::string(text);
  doc.root_ = std::make_unique<json::Value>(std::move(parsed->root));
  doc.repeated_ = std::move(parsed->repeated);
  return doc;
}

bool Document::repeated(const std::string& pointer, std::string_view key) const {
  if (repeated_.empty()) return false;
  return repeated_.contains({pointer, std::string(key)});
}

std::string Document::where(const std::string& pointer) const {
  std::size_t consumed = 0;
  Locator locator(pointer, &consumed);
  CountingIterator first(text_.data(), &consumed);
  CountingIterator last(text_.data() + text_.size(), nullptr);
  Value::sax_parse(first, last, &locator);
  return position_text(text_, locator.found);
}

std::string Node::error(std::string_view what) const {
  return std::string(what) + " " + doc_->where(pointer_);
}

std::string Node::type_error(std::string_view expected) const {
  return error("invalid type: " + describe(*value_) + ", expected " + std::string(expected));
}

std::expected<void, std::string> Node::require_object(std::string_view expected) const {
  if (!value_->is_object()) return std::unexpected(type_error(expected));
  return {};
}

std::expected<void, std::string> Node::require_array(std::string_view expected) const {
  if (!value_->is_array()) return std::unexpected(type_error(expected));
  return {};
}

// A node that is not an object yields nothing, just like a missing key, so a caller that must tell
// the two apart calls require_object first.
std::expected<std::optional<Node>, std::string> Node::member(std::string_view key) const {
  if (!value_->is_object()) return std::optional<Node>();
  auto it = value_->find(key);
  if (it == value_->end()) return std::optional<Node>();
  Node child(*doc_, *it, pointer_ + "/" + escape_pointer_token(key));
  // The child is built before this test so that the error points at the value that was kept:
  // {"a":null,"a":null} reports column 18.
  if (doc_->repeated(pointer_, key)) {
    return std::unexpected(child.error("duplicate field `" + std::string(key) + "`"));
  }
  return std::optional<Node>(std::move(child));
}

std::expected<std::optional<Node>, std::string> Node::present(std::string_view key) const {
  auto m = member(key);
  // A repeated key fails before null is looked at, so two nulls under one key are still refused.
  if (!m) return m;
  if (*m && (*m)->value().is_null()) return std::optional<Node>();
  return m;
}

// The index is not checked here: this node must be an array and the index below size().
Node Node::element(std::size_t index) const {
  return Node(*doc_, (*value_)[index], pointer_ + "/" + std::to_string(index));
}

std::expected<std::string, std::string> Node::as_string() const {
  if (!value_->is_string()) return std::unexpected(type_error("a string"));
  return value_->get<std::string>();
}

// The parser stores non-negative integers as unsigned, and is_number_integer holds for both kinds,
// so the unsigned test has to come first. 4294967295 is returned, 4294967296 and -1 are invalid
// values, and 1.5 is an invalid type.
std::expected<std::uint32_t, std::string> Node::as_u32() const {
  if (value_->is_number_unsigned()) {
    auto v = value_->get<std::uint64_t>();
    if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
    return std::unexpected(error("invalid value: integer `" + value_->dump() + "`, expected u32"));
  }
  if (value_->is_number_integer()) {
    return std::unexpected(error("invalid value: integer `" + value_->dump() + "`, expected u32"));
  }
  return std::unexpected(type_error("u32"));
}

std::expected<std::optional<std::string>, std::string> Node::optional_string(
    std::string_view key) const {
  auto m = present(key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::optional<std::string>();
  auto s = (*m)->as_string();
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

std::expected<std::string, std::string> Node::string_or_empty(std::string_view key) const {
  // Uses member rather than present, so a null reaches as_string and is refused as a mistyped
  // value.
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::string();
  return (*m)->as_string();
}

std::expected<std::string, std::string> Node::required_string(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  // There is no child to point at, so the error carries the position of this node, which for an
  // object is just past its opening brace.
  if (!*m) return std::unexpected(error("missing field `" + std::string(key) + "`"));
  return (*m)->as_string();
}

std::expected<std::optional<std::uint32_t>, std::string> Node::optional_u32(
    std::string_view key) const {
  auto m = present(key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::optional<std::uint32_t>();
  auto v = (*m)->as_u32();
  if (!v) return std::unexpected(v.error());
  return std::optional<std::uint32_t>(*v);
}

std::expected<std::uint32_t, std::string> Node::required_u32(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::unexpected(error("missing field `" + std::string(key) + "`"));
  return (*m)->as_u32();
}

std::expected<std::uint32_t, std::string> Node::u32_or_zero(std::string_view key) const {
  // Only absence becomes 0; a value of the wrong type or range still fails in optional_u32.
  auto v = optional_u32(key);
  if (!v) return std::unexpected(v.error());
  return v->value_or(0);
}

}  // namespace kiv::model::wire_json
