// Strict JSON for the whole system: one reader, two writers, number forms.
//
// Reading text:
//   auto value = kiv::json::parse_strict(text);            // duplicates refused everywhere
//   if (!value) log(value.error().message);               // "... at line 1 column 9"
//
// Reading a record (object form, or array form in declaration order):
//   auto doc = kiv::json::parse_document(text);           // keeps positions for errors
//   kiv::json::RecordReader r(*doc, "ExternalBinary");    // or RecordReader r(value, "X")
//   auto name  = r.required<std::string>("name");
//   auto bytes = r.required<uint64_t>("bytes");           // integer only, range-checked
//   auto note  = r.optional<std::string>("note");         // absent or null -> nullopt
//   auto mode  = r.required_enum("mode", {"json", "sse"});      // index of the name
//   auto scope = r.required_record("scope", "ProductScope",
//                                  [](kiv::json::RecordReader& s) { return read_scope(s); });
//   if (auto done = r.finish(kiv::json::Unknown::refuse); !done) return done.error();
//   // Values are meaningful only once finish() succeeded; before that a failed member
//   // reads as a default so the calls can stay flat.
//
// Looking into a loosely read value:
//   if (const std::string* kind = kiv::json::find_string(reply, "type")) ...
//   std::string id = kiv::json::string_or(call, "id");       // "" when absent or no string
//
// Writing:
//   kiv::json::write_sorted_compact(v)   keys in ascending byte order at every depth
//   kiv::json::write_ordered(v)          members as inserted; both compact, UTF-8 as is
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/json_value.h"

namespace kiv::json {

// A reader's refusal. `message` is what callers pass on: the description,
// followed by " at line L column C" when the position is known.
struct JsonError {
  std::string description;
  size_t line = 0;    // 1-based; 0 when the position is not known
  size_t column = 0;  // 1-based byte column of the last byte read
  std::string message;

  static JsonError at(std::string description, size_t line, size_t column);
  static JsonError plain(std::string description);
};

enum class Duplicates {
  refuse,     // "duplicate field `k`" wherever a key repeats
  defer,      // kept (last one wins) and remembered: RecordReader refuses them in records
  last_wins,  // a repeated member replaces the earlier one, silently
};

struct ParseOptions {
  Duplicates duplicates = Duplicates::refuse;
  // Nesting of arrays and objects, the outermost counting as 1.
  size_t max_depth = 127;
  // Replace invalid UTF-8 by U+FFFD before reading instead of refusing it.
  bool lossy_utf8 = false;
  // When not empty, the members of a root object that a record reads: only
  // they are measured against max_depth. Any other member of the root
  // object is skipped unmeasured and kept as null (a record reader that
  // ignores foreign members never looks at it). Array roots count whole.
  std::vector<std::string_view> measured_members = {};
};

// Exactly one JSON value, JSON white space around it allowed. Integers that
// fit 64 bits stay integers (unsigned when not negative); "-0", fractions,
// exponents and larger integers become doubles.
std::expected<Value, JsonError> parse_strict(std::string_view text,
                                             const ParseOptions& options = {});

// The parsed value plus what record readers need to report positions and
// deferred duplicates. Keep the document alive while readers use it.
class Document {
 public:
  const Value& root() const { return root_; }
  Value& root() { return root_; }
  std::string_view text() const { return text_; }
  bool has_duplicates(const Value& object) const;

 private:
  friend std::expected<Document, JsonError> parse_document(std::string_view, const ParseOptions&);
  std::string text_;
  Value root_;
  std::vector<const void*> duplicated_objects_;
};

std::expected<Document, JsonError> parse_document(std::string_view text,
                                                  const ParseOptions& options = {});

// How a record treats member names it does not declare.
enum class Unknown { refuse, ignore };

// Where a value sits inside a document: keys and array indices from the root.
using PathStep = std::variant<std::string, size_t>;
using Path = std::vector<PathStep>;

// The words errors use for a value: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_found(const Value& value);

// Reads one record from an object (members by name, any order) or from an
// array (members in the order they are asked for). Ask for members in
// declaration order. Errors follow the usual wording: "missing field `id`",
// "duplicate field `id`", "unknown field `x`, expected one of ...",
// "invalid type: string \"7\", expected u64", "invalid value: integer `256`,
// expected u8", "invalid length 1, expected struct Request with 4 elements".
// The reader keeps a reference to the value (and document): both must
// outlive it.
class RecordReader {
 public:
  // `name` is the record's type name ("Request" is described as "struct Request").
  RecordReader(const Value& value, std::string_view name);
  RecordReader(const Document& document, std::string_view name);
  RecordReader(const Value& value, std::string_view name, const Document* document, Path path);

  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  bool is_array_form() const { return array_; }

  // Supported T: std::string, bool, double, every integer type (integer
  // literals only, range-checked), Value (anything; null counts as present),
  // std::vector<std::string>.
  template <class T>
  T required(std::string_view key) {
    T out{};
    if (const Value* v = take(key, Presence::required)) convert(*v, out);
    return out;
  }

  // Absent or null: nullopt. In array form the element may be left off the end.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    const Value* v = take(key, Presence::optional);
    if (!v || v->is_null()) return std::nullopt;
    T out{};
    convert(*v, out);
    return out;
  }

  // Like optional, but in array form the element must be there (it may be null).
  template <class T>
  std::optional<T> nullable(std::string_view key) {
    const Value* v = take(key, Presence::nullable);
    if (!v || v->is_null()) return std::nullopt;
    T out{};
    convert(*v, out);
    return out;
  }

  // Absent (or missing from the end of the array form): `fallback`. Null is
  // a type error like any other wrong value.
  template <class T>
  T defaulted(std::string_view key, T fallback) {
    const Value* v = take(key, Presence::optional);
    if (!v) return fallback;
    T out{};
    convert(*v, out);
    return out;
  }

  // An enumeration given as a name string or as {"name": null}; returns the
  // index of the name in `names` (0 on failure).
  size_t required_enum(std::string_view key, std::initializer_list<std::string_view> names);
  std::optional<size_t> optional_enum(std::string_view key,
                                      std::initializer_list<std::string_view> names);
  // Absent: `fallback`; null is refused.
  size_t defaulted_enum(std::string_view key, std::initializer_list<std::string_view> names,
                        size_t fallback);

  // The object or array being read.
  const Value& value() const { return value_; }

  // A nested record read by `read(RecordReader&)`; its own finish() is run
  // with `unknown` after `read` returns.
  template <class F>
  auto required_record(std::string_view key, std::string_view name, F&& read,
                       Unknown unknown = Unknown::refuse) {
    using T = std::invoke_result_t<F&, RecordReader&>;
    T out{};
    if (const Value* v = take(key, Presence::required)) nested(*v, name, read, unknown, out);
    return out;
  }

  template <class F>
  auto optional_record(std::string_view key, std::string_view name, F&& read,
                       Unknown unknown = Unknown::refuse) {
    return maybe_record(key, name, read, unknown, Presence::optional);
  }

  // Like optional_record, but in array form the element must be there (it
  // may be null).
  template <class F>
  auto nullable_record(std::string_view key, std::string_view name, F&& read,
                       Unknown unknown = Unknown::refuse) {
    return maybe_record(key, name, read, unknown, Presence::nullable);
  }

  // Absent: `fallback`; null is refused like any other value that is no record.
  template <class F, class T = std::invoke_result_t<F&, RecordReader&>>
  T defaulted_record(std::string_view key, std::string_view name, F&& read, T fallback,
                     Unknown unknown = Unknown::refuse) {
    const Value* v = take(key, Presence::optional);
    if (!v) return fallback;
    T out{};
    nested(*v, name, read, unknown, out);
    return out;
  }

  // A JSON array of records.
  template <class F>
  auto required_list(std::string_view key, std::string_view name, F&& read,
                     Unknown unknown = Unknown::refuse) {
    using T = std::invoke_result_t<F&, RecordReader&>;
    std::vector<T> out;
    if (const Value* v = take(key, Presence::required)) list(*v, name, read, unknown, out);
    return out;
  }

  // Absent: an empty list; null is refused.
  template <class F>
  auto defaulted_list(std::string_view key, std::string_view name, F&& read,
                      Unknown unknown = Unknown::refuse) {
    using T = std::invoke_result_t<F&, RecordReader&>;
    std::vector<T> out;
    if (const Value* v = take(key, Presence::optional)) list(*v, name, read, unknown, out);
    return out;
  }

  // Ends the record: reports the first fault in reading order (document
  // order for text, ascending key order for a plain value; missing members
  // after that, in declaration order), or too many array elements.
  std::expected<void, JsonError> finish(Unknown unknown = Unknown::refuse);

  // The record is refused unless it is an object or an array; known at once.
  bool failed() const { return !faults_.empty() || wrong_shape_; }

 private:
  enum class Presence { required, optional, nullable };
  enum class FaultAt { value_start, value_end };

  template <class F>
  auto maybe_record(std::string_view key, std::string_view name, F& read, Unknown unknown,
                    Presence presence) {
    using T = std::invoke_result_t<F&, RecordReader&>;
    std::optional<T> out;
    const Value* v = take(key, presence);
    if (!v || v->is_null()) return out;
    T item{};
    if (nested(*v, name, read, unknown, item)) out = std::move(item);
    return out;
  }

  struct Fault {
    std::string key;   // object form: the member; array form: empty
    size_t index = 0;  // array form: the element
    std::string description;
    FaultAt at = FaultAt::value_end;
    std::optional<JsonError> nested;  // already positioned by a nested reader
    std::optional<size_t> element;    // a bad element inside a list of strings
  };

  const Value* take(std::string_view key, Presence presence);
  void fault(const Value& v, std::string description, FaultAt at = FaultAt::value_end);
  void type_fault(const Value& v, std::string_view expected);

  void convert(const Value& v, std::string& out);
  void convert(const Value& v, bool& out);
  void convert(const Value& v, double& out);
  void convert(const Value& v, Value& out);
  void convert(const Value& v, std::vector<std::string>& out);
  template <class I>
  requires std::is_integral_v<I>
  void convert(const Value& v, I& out) {
    if constexpr (std::is_signed_v<I>) {
      int64_t wide = 0;
      if (signed_integer(v, int64_t(std::numeric_limits<I>::min()),
                         int64_t(std::numeric_limits<I>::max()), integer_name<I>(), wide))
        out = static_cast<I>(wide);
    } else {
      uint64_t wide = 0;
      if (unsigned_integer(v, uint64_t(std::numeric_limits<I>::max()), integer_name<I>(), wide))
        out = static_cast<I>(wide);
    }
  }
  template <class I>
  static constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<I, bool>)
      return "a boolean";
    else if constexpr (std::is_signed_v<I>) {
      return sizeof(I) == 1 ? "i8" : sizeof(I) == 2 ? "i16" : sizeof(I) == 4 ? "i32" : "i64";
    } else {
      return sizeof(I) == 1 ? "u8" : sizeof(I) == 2 ? "u16" : sizeof(I) == 4 ? "u32" : "u64";
    }
  }
  bool signed_integer(const Value& v, int64_t lo, int64_t hi, std::string_view name, int64_t& out);
  bool unsigned_integer(const Value& v, uint64_t hi, std::string_view name, uint64_t& out);
  std::optional<size_t> enum_value(const Value& v, std::initializer_list<std::string_view> names);

  // Nested readers know their place through their parent, so a path is only
  // built when an error needs a position.
  RecordReader(const Value& value, std::string_view name, const RecordReader* parent,
               std::optional<size_t> list_index);
  Path path() const;
  PathStep current_step() const;

  template <class F, class T>
  bool nested(const Value& v, std::string_view name, F& read, Unknown unknown, T& out) {
    RecordReader sub(v, name, this, std::nullopt);
    out = read(sub);
    auto done = sub.finish(unknown);
    if (done) return true;
    nested_fault(std::move(done.error()));
    return false;
  }

  template <class F, class T>
  void list(const Value& v, std::string_view name, F& read, Unknown unknown, std::vector<T>& out) {
    if (!v.is_array()) {
      type_fault(v, "a sequence");
      return;
    }
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      RecordReader sub(v[i], name, this, i);
      out.push_back(read(sub));
      auto done = sub.finish(unknown);
      if (!done) {
        nested_fault(std::move(done.error()));
        return;
      }
    }
  }

  void nested_fault(JsonError error);
  JsonError positioned(std::string description, const Path& path, FaultAt at) const;

  const Value& value_;
  std::string name_;
  const Document* document_ = nullptr;
  Path path_;
  bool array_ = false;
  bool wrong_shape_ = false;
  size_t next_index_ = 0;  // array form: next element
  const RecordReader* parent_ = nullptr;
  std::optional<size_t> list_index_;  // element of the parent's current member
  std::string_view current_key_;      // object form: member being read (a key of value_)
  size_t hint_ = 0;                   // object form: where the next lookup starts
  size_t found_ = 0;                  // object form: members found so far
  size_t current_index_ = 0;          // array form: element being read
  std::vector<std::string> asked_;    // declared names, in the order asked
  std::vector<std::pair<std::string, size_t>> missing_;  // object: name; array: index
  std::vector<Fault> faults_;
};

// One record from text or from a value, in one call:
//   auto scope = read_record(text, "ProductScope", read_scope);   // expected<Scope, JsonError>
template <class F>
auto read_record(const Value& value, std::string_view name, F&& read,
                 Unknown unknown = Unknown::refuse)
    -> std::expected<std::invoke_result_t<F&, RecordReader&>, JsonError> {
  RecordReader r(value, name);
  auto out = read(r);
  if (auto done = r.finish(unknown); !done) return std::unexpected(std::move(done.error()));
  return out;
}

template <class F>
auto read_record(std::string_view text, std::string_view name, F&& read,
                 Unknown unknown = Unknown::refuse, const ParseOptions& options = {})
    -> std::expected<std::invoke_result_t<F&, RecordReader&>, JsonError> {
  auto doc = parse_document(text, options);
  if (!doc) return std::unexpected(std::move(doc.error()));
  RecordReader r(*doc, name);
  auto out = read(r);
  if (auto done = r.finish(unknown); !done) return std::unexpected(std::move(done.error()));
  return out;
}

// Member look-ups for values read loosely (provider replies, host results):
// nullptr unless `value` is an object that has `key`, and for the typed
// forms unless the member is of that type. A repeated key is whatever the
// parse kept.
const Value* find_member(const Value& value, std::string_view key);
const std::string* find_string(const Value& value, std::string_view key);
const Value* find_object(const Value& value, std::string_view key);
const Value* find_array(const Value& value, std::string_view key);
// The string member `key`, or `fallback` when find_string finds none.
std::string string_or(const Value& value, std::string_view key, std::string_view fallback = {});

// Compact JSON, no white space. Strings: \" \\ \b \t \n \f \r, other
// controls as \u00xx (lower-case hex), everything else as UTF-8 (invalid
// bytes become U+FFFD). Numbers: integers as read, doubles by format_double;
// NaN and infinities as null.
std::string write_ordered(const Value& value);
std::string write_sorted_compact(const Value& value);
void append_ordered(std::string& out, const Value& value);
void append_sorted_compact(std::string& out, const Value& value);
// One JSON string literal, with the escaping above.
void append_string(std::string& out, std::string_view text);

// Shortest text that reads back to the same double, JSON form: "1.0",
// "0.1", "1e21", "1.5e-7", "-0.0" (integral values keep ".0"; exponents
// from 17 digits up and below 1e-5).
std::string format_double(double value);
// Shortest text that reads back to the same double, display form: never an
// exponent, no fraction for integral values ("3", "2.5", "1e21" as
// "1000000000000000000000"), "NaN", "inf", "-inf".
std::string format_double_display(double value);

}  // namespace kiv::json
