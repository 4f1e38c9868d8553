// The strict reader: nlohmann's SAX parser drives our own tree builder so
// that repeated keys, nesting depth, "-0" and the input position are ours
// to judge.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "base/json.h"
#include "base/json_scan.h"
#include "base/text.h"

namespace kiv::json {

JsonError JsonError::at(std::string description, size_t line, size_t column) {
  JsonError e;
  // The message is composed while `description` still holds its text, so the move below has to
  // stay after it.
  e.message =
      description + " at line " + std::to_string(line) + " column " + std::to_string(column);
  e.description = std::move(description);
  e.line = line;
  e.column = column;
  return e;
}

JsonError JsonError::plain(std::string description) {
  JsonError e;
  e.message = description;
  e.description = std::move(description);
  return e;
}

// Compares addresses, not contents: Builder::key recorded where the object's storage lies, so a
// copy of the object answers false even if the original had repeated keys.
bool Document::has_duplicates(const Value& object) const {
  if (duplicated_objects_.empty() || !object.is_object()) return false;
  const void* key = &object.get_ref<const Value::object_t&>();
  for (const void* p : duplicated_objects_)
    if (p == key) return true;
  return false;
}

namespace {

// Input iterator that publishes how far the lexer has read, so the builder
// knows the byte offset of every event without a second pass.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, const char** published) : p_(p), published_(published) {}
  reference operator*() const { return *p_; }
  // Publishes the position after the step, so *published_ stands one past the last byte consumed.
  // Copies share the same slot, and the postfix form goes through here too.
  TrackingIterator& operator++() {
    *published_ = ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const TrackingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_;
  const char** published_;
};

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// Receives the parser's events and grows the tree in `root`. A container is placed and then pushed
// on stack_, a key selects member_, and the next value fills that slot. A handler that returns
// false stops the parse, and fail() records why.
class Builder {
 public:
  Builder(std::string_view text, const ParseOptions& options, const char** read_to)
      : text_(text), options_(options), read_to_(read_to) {}

  Value root;
  std::optional<JsonError> error;
  std::vector<const void*> duplicated_objects;

  bool null() { return skipped() || put(nullptr); }
  bool boolean(bool v) { return skipped() || put(v); }
  // Stored as -0.0, "-0" becomes a floating-point value, which RecordReader's integer conversions
  // refuse as an invalid type.
  bool number_integer(Value::number_integer_t v) {
    if (skipped()) return true;
    // The lexer only gives signed integers for a leading '-', so 0 here was "-0".
    if (v == 0) return put(-0.0);
    return put(v);
  }
  bool number_unsigned(Value::number_unsigned_t v) { return skipped() || put(v); }
  bool number_float(Value::number_float_t v, const std::string&) {
    if (skipped()) return true;
    if (!std::isfinite(v)) return fail("number out of range", number_end());
    return put(v);
  }
  bool string(std::string& v) { return skipped() || put(std::move(v)); }
  bool binary(Value::binary_t&) { return false; }

  bool start_object(size_t) {
    if (skip_container()) return true;
    if (!enter()) return false;
    // The address stays good while it is on stack_: the parent gains no further element until this
    // container is closed.
    Value* v = place(Value::object());
    stack_.push_back(v);
    return true;
  }
  bool key(std::string& k) {
    // Nothing was pushed for a skipped container, so stack_.back() is still the object around it
    // and must not receive this key.
    if (skip_depth_ > 0) return true;
    // With measured_members {"a"}, the text {"a":1,"b":[2,[3]]} becomes {"a":1,"b":null}: key "b"
    // sets skip_next_, the outer array takes skip_depth_ to 1, the inner one to 2, and the two
    // closing brackets bring it back to 0. Keys deeper than the root object are not filtered.
    if (stack_.size() == 1 && !options_.measured_members.empty() &&
        std::find(options_.measured_members.begin(), options_.measured_members.end(), k) ==
            options_.measured_members.end())
      skip_next_ = true;
    auto& object = stack_.back()->get_ref<Value::object_t&>();
    // On a repeat, emplace leaves the first entry in place and member_ points at it, so unless
    // repeats are refused the later value overwrites the earlier: {"a":1,"a":2} ends as one member
    // holding 2.
    auto [it, inserted] = object.emplace(std::move(k), nullptr);
    if (!inserted) {
      switch (options_.duplicates) {
        case Duplicates::refuse:
          return fail("duplicate field `" + it->first + "`", offset());
        case Duplicates::defer:
          duplicated_objects.push_back(&object);
          break;
        case Duplicates::last_wins:
          break;
      }
    }
    member_ = &it->second;
    return true;
  }
  bool end_object() { return leave(); }
  bool start_array(size_t) {
    if (skip_container()) return true;
    if (!enter()) return false;
    Value* v = place(Value::array());
    stack_.push_back(v);
    return true;
  }
  bool end_array() { return leave(); }

  bool parse_error(size_t, const std::string& last_token, const nlohmann::detail::exception& ex) {
    if (error) return false;
    if (root_done_) {
      // For `{} x` root_end_ is 2, the stray byte is at 3, and the end offset passed on is 4.
      size_t at = skip_whitespace(text_, root_end_);
      return fail("trailing characters", at + 1);
    }
    std::string what = ex.what();
    std::string description;
    // 406 is the library's id for a number too large to represent. Running out of input has no id
    // of its own, so that case is read from the message.
    if (ex.id == 406) {
      description = "number out of range";
    } else if (what.find("unexpected end of input") != std::string::npos || last_token.empty()) {
      description = "EOF while parsing a value";
    } else {
      // Drop the library's "[json.exception...] parse error at line 1, column 2: " prefix.
      size_t colon = what.find(": ");
      description = colon == std::string::npos ? what : what.substr(colon + 2);
    }
    return fail(std::move(description), offset());
  }

 private:
  // Strings, literals and brackets end on the last byte read, so this is their exact end; numbers
  // need number_end().
  size_t offset() const { return static_cast<size_t>(*read_to_ - text_.data()); }

  // A number's end: the lexer may have read one byte past it.
  size_t number_end() const {
    // For `12,` three bytes have been read and the comma is dropped, giving 2; `12` at the end of
    // the text has no byte after it and stays 2.
    size_t end = offset();
    if (end > 0 && end <= text_.size() && !is_number_byte(text_[end - 1])) --end;
    return end;
  }

  bool fail(std::string description, size_t end_offset) {
    auto [line, column] = line_column(text_, end_offset);
    error = JsonError::at(std::move(description), line, column);
    return false;
  }

  bool enter() {
    // Counting first means a max_depth of 1 admits one container and refuses another inside it.
    // Skipped containers do not come through here.
    if (++depth_ > options_.max_depth) return fail("recursion limit exceeded", offset());
    return true;
  }

  // A scalar inside a skipped member, or a skipped member's scalar value
  // (kept as null).
  bool skipped() {
    if (skip_depth_ > 0) return true;
    if (!skip_next_) return false;
    // Cleared with the value it was meant for; key() does not reset it, so the next member would
    // be lost too.
    skip_next_ = false;
    return true;
  }

  // A container that opens or lies inside a skipped member.
  bool skip_container() {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (!skip_next_) return false;
    skip_next_ = false;
    skip_depth_ = 1;
    return true;
  }

  bool leave() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    stack_.pop_back();
    --depth_;
    if (stack_.empty()) finish_root(offset());
    return true;
  }

  void finish_root(size_t end) {
    root_done_ = true;
    root_end_ = end;
  }

  template <class V>
  Value* place(V&& v) {
    if (stack_.empty()) {
      root = Value(std::forward<V>(v));
      return &root;
    }
    Value* top = stack_.back();
    if (top->is_array()) {
      auto& array = top->get_ref<Value::array_t&>();
      array.emplace_back(std::forward<V>(v));
      return &array.back();
    }
    *member_ = Value(std::forward<V>(v));
    return member_;
  }

  template <class V>
  bool put(V&& v) {
    bool top_level = stack_.empty();
    place(std::forward<V>(v));
    // bool counts as arithmetic too, but number_end() leaves `true` and `false` whole, since their
    // final `e` passes is_number_byte.
    if (top_level) finish_root(std::is_arithmetic_v<std::decay_t<V>> ? number_end() : offset());
    return true;
  }

  std::string_view text_;
  const ParseOptions& options_;
  const char** read_to_;
  std::vector<Value*> stack_;
  Value* member_ = nullptr;
  size_t depth_ = 0;
  // Nesting inside a skipped member; skip_next_: the next value is one.
  size_t skip_depth_ = 0;
  bool skip_next_ = false;
  bool root_done_ = false;
  size_t root_end_ = 0;
};

// Moving root keeps the recorded addresses good, because a Value holds its object on the heap and
// a move hands over that pointer.
struct Parsed {
  Value root;
  std::vector<const void*> duplicated_objects;
};

std::expected<Parsed, JsonError> parse(std::string_view text, const ParseOptions& options) {
  std::string repaired;
  if (options.lossy_utf8 && !text::is_valid_utf8(text)) {
    repaired = text::utf8_lossy(text);
    text = repaired;
  }
  // The library would skip a byte-order mark; JSON text does not start with one.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(JsonError::at("expected value", 1, 1));
  const char* read_to = text.data();
  Builder builder(text, options, &read_to);
  TrackingIterator first(text.data(), &read_to);
  TrackingIterator last(text.data() + text.size(), &read_to);
  bool ok = false;
  try {
    ok = Value::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& ex) {
    return std::unexpected(JsonError::plain(ex.what()));
  }
  if (!ok || builder.error) {
    if (builder.error) return std::unexpected(std::move(*builder.error));
    return std::unexpected(JsonError::plain("invalid JSON"));
  }
  // The library stops at a NUL byte as if the input ended there; a NUL is
  // never valid JSON text, so whatever stands from it on is refused.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    auto [line, column] = line_column(text, nul + 1);
    return std::unexpected(JsonError::at("trailing characters", line, column));
  }
  return Parsed{std::move(builder.root), std::move(builder.duplicated_objects)};
}

}  // namespace

// Drops the list of objects with repeated keys, so under Duplicates::defer a repeat passes
// unreported here; parse_document keeps the list.
std::expected<Value, JsonError> parse_strict(std::string_view text, const ParseOptions& options) {
  auto parsed = parse(text, options);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(parsed->root);
}

std::expected<Document, JsonError> parse_document(std::string_view text,
                                                  const ParseOptions& options) {
  Document doc;
  if (options.lossy_utf8 && !text::is_valid_utf8(text)) {
    doc.text_ = text::utf8_lossy(text);
  } else {
    doc.text_.assign(text);
  }
  ParseOptions exact = options;
  // The stored text is already repaired, and parsing that same text keeps later positions in step
  // with what text_ holds.
  exact.lossy_utf8 = false;
  auto parsed = parse(doc.text_, exact);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  doc.root_ = std::move(parsed->root);
  doc.duplicated_objects_ = std::move(parsed->duplicated_objects);
  return doc;
}

}  // namespace kiv::json
