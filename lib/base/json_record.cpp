/*
 * Reads a JSON object, or an array taken by position, field by field into C++ values and turns
 * whatever went wrong into one error. Requests go through take(), which records the name asked for
 * and finds the member; a value that does not convert is noted as a fault. finish() has to come
 * last, because it treats the names asked so far as the full set of declared fields, and it picks
 * the fault to report. With a Document behind it the reader finds line and column by searching the
 * source text again; without one, its own errors have no position.
 */
#include <algorithm>

#include "base/json.h"
#include "base/json_scan.h"

namespace kiv::json {

namespace {

// The string as a debug form shows it: quoted, with escapes for quotes,
// backslashes and control characters.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes of 0x80 and above are not taken for negative values below 0x20 and
  // pass through unescaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xf];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string names_list(const std::vector<std::string>& names) {
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return "expected `" + names[0] + "`";
  if (names.size() == 2) return "expected `" + names[0] + "` or `" + names[1] + "`";
  std::string out = "expected one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + names[i] + "`";
  }
  return out;
}

std::string variants_list(std::initializer_list<std::string_view> names) {
  std::vector<std::string> v(names.begin(), names.end());
  if (v.empty()) return "there are no variants";
  return names_list(v);
}

}  // namespace

std::string describe_found(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case Value::value_t::number_float: {
      double d = value.get<double>();
      std::string s = format_double_display(d);
      // Keeps a whole floating-point number distinct from an integer: if the display form of 3.0
      // is `3`, the message shows `3.0`. Infinities and NaN are left alone.
      if (std::isfinite(d) && s.find('.') == std::string::npos) s += ".0";
      return "floating point `" + s + "`";
    }
    case Value::value_t::string:
      return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "binary";
  }
}

RecordReader::RecordReader(const Value& value, std::string_view name)
    : RecordReader(value, name, nullptr, Path{}) {}

RecordReader::RecordReader(const Document& document, std::string_view name)
    : RecordReader(document.root(), name, &document, Path{}) {}

// An unsuitable value is not reported here: take() then finds nothing, and finish() returns the
// shape error before looking at anything else.
RecordReader::RecordReader(const Value& value, std::string_view name, const Document* document,
                           Path path)
    : value_(value), name_(name), document_(document), path_(std::move(path)) {
  if (value.is_array()) {
    array_ = true;
  } else if (!value.is_object()) {
    wrong_shape_ = true;
  }
  asked_.reserve(8);
}

// The parent is kept by pointer and asked for its path later, so it has to outlive this reader and
// must not take another field before this one is finished.
RecordReader::RecordReader(const Value& value, std::string_view name, const RecordReader* parent,
                           std::optional<size_t> list_index)
    : RecordReader(value, name, parent->document_, Path{}) {
  parent_ = parent;
  list_index_ = list_index;
}

const Value* RecordReader::take(std::string_view key, Presence presence) {
  // Recorded even when the field is absent, since finish() uses the list for unknown fields, the
  // expected names and the expected array length.
  asked_.emplace_back(key);
  if (wrong_shape_) return nullptr;
  if (!array_) {
    // Members usually come in the order they are asked for: start after the last hit.
    const auto& object = value_.get_ref<const Value::object_t&>();
    size_t n = object.size();
    for (size_t step = 0; step < n; ++step) {
      // Wraps round once: with three members and hint_ at 2 it tries 2, 0, 1. A hint_ of 3, left
      // by a hit on the last member, starts again at 0.
      size_t at = hint_ + step < n ? hint_ + step : hint_ + step - n;
      const auto& [k, v] = *(object.begin() + static_cast<std::ptrdiff_t>(at));
      if (k == key) {
        current_key_ = k;
        hint_ = at + 1;
        ++found_;
        return &v;
      }
    }
    if (presence == Presence::required) missing_.emplace_back(std::string(key), 0);
    return nullptr;
  }
  size_t index = next_index_++;
  const auto& array = value_.get_ref<const Value::array_t&>();
  if (index < array.size()) {
    current_index_ = index;
    return &array[index];
  }
  // Stricter than the object branch, where a field counts as missing just when it is
  // Presence::required: here whatever is not Presence::optional does.
  if (presence != Presence::optional) missing_.emplace_back(std::string(key), index);
  return nullptr;
}

// The fault is filed under the field the last take() found, so it has to be raised before the next
// take().
void RecordReader::fault(const Value& v, std::string description, FaultAt at) {
  (void)v;
  Fault f;
  f.key = array_ ? std::string() : std::string(current_key_);
  f.index = current_index_;
  f.description = std::move(description);
  f.at = at;
  faults_.push_back(std::move(f));
}

// Containers are pointed at by their opening bracket, scalars by their end.
void RecordReader::type_fault(const Value& v, std::string_view expected) {
  fault(v, "invalid type: " + describe_found(v) + ", expected " + std::string(expected),
        v.is_structured() ? FaultAt::value_start : FaultAt::value_end);
}

void RecordReader::nested_fault(JsonError error) {
  Fault f;
  f.key = array_ ? std::string() : std::string(current_key_);
  f.index = current_index_;
  // Copied before the next line moves the error away. finish() returns a nested error as it is,
  // position included.
  f.description = error.description;
  f.nested = std::move(error);
  faults_.push_back(std::move(f));
}

// A mismatch leaves `out` as it was and notes a type fault, as in the bool and double conversions;
// the caller learns of it from finish().
void RecordReader::convert(const Value& v, std::string& out) {
  if (v.is_string()) {
    out = v.get_ref<const std::string&>();
  } else {
    type_fault(v, "a string");
  }
}

void RecordReader::convert(const Value& v, bool& out) {
  if (v.is_boolean()) {
    out = v.get<bool>();
  } else {
    type_fault(v, "a boolean");
  }
}

void RecordReader::convert(const Value& v, double& out) {
  if (v.is_number()) {
    // Integers are accepted too; beyond 2^53 they may be rounded.
    out = v.get<double>();
  } else {
    type_fault(v, "f64");
  }
}

void RecordReader::convert(const Value& v, Value& out) { out = v; }

void RecordReader::convert(const Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) {
    type_fault(v, "a sequence");
    return;
  }
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const Value& item = v[i];
    // Reading stops at the first item that is not a string: `["a",5]` leaves "a" in `out` and a
    // fault with element 1, which finish() adds to the path.
    if (!item.is_string()) {
      type_fault(item, "a string");
      faults_.back().element = i;
      return;
    }
    out.push_back(item.get_ref<const std::string&>());
  }
}

bool RecordReader::signed_integer(const Value& v, int64_t lo, int64_t hi, std::string_view name,
                                  int64_t& out) {
  // Tested first because is_number_integer() is true for unsigned numbers as well, and
  // 9223372036854775808 read as int64_t would turn negative. This branch does not look at lo; it
  // relies on lo being at most 0 and hi at least 0.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) {
      fault(v, "invalid value: " + describe_found(v) + ", expected " + std::string(name));
      return false;
    }
    out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    int64_t s = v.get<int64_t>();
    if (s < lo || s > hi) {
      fault(v, "invalid value: " + describe_found(v) + ", expected " + std::string(name));
      return false;
    }
    out = s;
    return true;
  }
  type_fault(v, name);
  return false;
}

bool RecordReader::unsigned_integer(const Value& v, uint64_t hi, std::string_view name,
                                    uint64_t& out) {
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    uint64_t u = v.get<uint64_t>();
    if (u > hi) {
      fault(v, "invalid value: " + describe_found(v) + ", expected " + std::string(name));
      return false;
    }
    out = u;
    return true;
  }
  // A negative integer has the right type, so it is called an invalid value, not an invalid type.
  if (v.is_number_integer()) {
    fault(v, "invalid value: " + describe_found(v) + ", expected " + std::string(name));
    return false;
  }
  type_fault(v, name);
  return false;
}

// Accepts a name as a string or as the one key of a map whose value is null, and returns its index
// in `names`: with names a and b, both "b" and {"b":null} give 1, while {"b":1} is a fault.
std::optional<size_t> RecordReader::enum_value(const Value& v,
                                               std::initializer_list<std::string_view> names) {
  auto find = [&](std::string_view s) -> std::optional<size_t> {
    size_t i = 0;
    for (std::string_view n : names) {
      if (n == s) return i;
      ++i;
    }
    return std::nullopt;
  };
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (auto i = find(s)) return i;
    fault(v, "unknown variant `" + s + "`, " + variants_list(names));
    return std::nullopt;
  }
  if (v.is_object()) {
    if (v.size() != 1) {
      fault(v, "invalid value: map, expected map with a single key", FaultAt::value_start);
      return std::nullopt;
    }
    const auto& [k, inner] = *v.get_ref<const Value::object_t&>().begin();
    auto i = find(k);
    if (!i) {
      fault(v, "unknown variant `" + k + "`, " + variants_list(names), FaultAt::value_start);
      return std::nullopt;
    }
    if (!inner.is_null()) {
      fault(v, "invalid type: " + describe_found(inner) + ", expected unit", FaultAt::value_start);
      return std::nullopt;
    }
    return i;
  }
  type_fault(v, "string or map");
  return std::nullopt;
}

// The 0 returned for a missing or unknown name is a placeholder; finish() fails in those cases, so
// use the result after it succeeds.
size_t RecordReader::required_enum(std::string_view key,
                                   std::initializer_list<std::string_view> names) {
  const Value* v = take(key, Presence::required);
  if (!v) return 0;
  return enum_value(*v, names).value_or(0);
}

size_t RecordReader::defaulted_enum(std::string_view key,
                                    std::initializer_list<std::string_view> names,
                                    size_t fallback) {
  const Value* v = take(key, Presence::optional);
  // A null member is present, so it goes on to enum_value() and becomes a fault; optional_enum
  // treats null as absent.
  if (!v) return fallback;
  return enum_value(*v, names).value_or(fallback);
}

std::optional<size_t> RecordReader::optional_enum(std::string_view key,
                                                  std::initializer_list<std::string_view> names) {
  const Value* v = take(key, Presence::optional);
  if (!v || v->is_null()) return std::nullopt;
  return enum_value(*v, names);
}

PathStep RecordReader::current_step() const {
  if (array_) return current_index_;
  return std::string(current_key_);
}

// Built on demand through the chain of parents: the third entry of a list under "items" in the
// root has the path "items", 2. A reader with no parent uses path_.
Path RecordReader::path() const {
  if (!parent_) return path_;
  Path p = parent_->path();
  p.push_back(parent_->current_step());
  if (list_index_) p.emplace_back(*list_index_);
  return p;
}

JsonError RecordReader::positioned(std::string description, const Path& path, FaultAt at) const {
  if (!document_) return JsonError::plain(std::move(description));
  auto span = locate(document_->text(), path);
  if (!span) return JsonError::plain(std::move(description));
  // line_column() is given an end offset: a value spanning bytes 5 to 12 is reported through 6 for
  // its start or 12 for its end.
  size_t end = at == FaultAt::value_start ? span->start + 1 : span->end;
  auto [line, column] = line_column(document_->text(), end);
  return JsonError::at(std::move(description), line, column);
}

std::expected<void, JsonError> RecordReader::finish(Unknown unknown) {
  std::string_view text = document_ ? document_->text() : std::string_view();
  auto here = [&] { return document_ ? path() : Path{}; };
  auto at_offset = [&](std::string description, size_t end) {
    if (!document_) return JsonError::plain(std::move(description));
    auto [line, column] = line_column(text, end);
    return JsonError::at(std::move(description), line, column);
  };

  if (wrong_shape_) {
    return std::unexpected(
        positioned("invalid type: " + describe_found(value_) + ", expected struct " + name_, here(),
                   value_.is_structured() ? FaultAt::value_start : FaultAt::value_end));
  }

  auto positioned_fault = [&](const Fault& f, Path p) {
    if (f.nested) return *f.nested;
    if (f.element) p.emplace_back(*f.element);
    return positioned(f.description, p, f.at);
  };

  if (array_) {
    if (!faults_.empty())
      return std::unexpected(positioned_fault(faults_.front(), [&] {
        Path p = here();
        p.emplace_back(faults_.front().index);
        return p;
      }()));
    size_t count = asked_.size();
    if (!missing_.empty()) {
      // The number is the position of the first missing field: asking for a, b and c of `[1,2]`
      // gives "invalid length 2" with 3 elements expected.
      std::string d = "invalid length " + std::to_string(missing_.front().second) +
                      ", expected struct " + name_ + " with " + std::to_string(count) +
                      (count == 1 ? " element" : " elements");
      return std::unexpected(positioned(d, here(), FaultAt::value_end));
    }
    size_t size = value_.size();
    if (size > count) {
      if (!document_) {
        return std::unexpected(JsonError::plain("invalid length " + std::to_string(size) +
                                                ", expected fewer elements in array"));
      }
      auto span = locate(text, here());
      if (span) {
        auto elements = array_elements(text, span->start);
        if (count < elements.size()) {
          // elements[count] is the first surplus one: with two fields asked for, `[1,2,3]` is
          // faulted at the `3`.
          return std::unexpected(at_offset("trailing characters", elements[count].start + 1));
        }
      }
      return std::unexpected(JsonError::plain("trailing characters"));
    }
    return {};
  }

  const auto& object = value_.get_ref<const Value::object_t&>();
  auto declared = [&](std::string_view k) {
    return std::find(asked_.begin(), asked_.end(), k) != asked_.end();
  };
  bool has_duplicates = document_ && document_->has_duplicates(value_);
  bool clean = faults_.empty() && missing_.empty() && !has_duplicates;
  // Keys of an object are unique, so finding as many members as it has means
  // every one was declared (unless a name was asked twice: then check).
  if (clean && unknown == Unknown::refuse && found_ != object.size()) {
    for (const auto& [k, v] : object) {
      if (!declared(k)) {
        clean = false;
        break;
      }
    }
  }
  if (clean) return {};

  // Walk the members in reading order and report the first fault met.
  auto fault_for = [&](std::string_view k) -> const Fault* {
    for (const Fault& f : faults_)
      if (f.key == k) return &f;
    return nullptr;
  };
  auto member_path = [&](const std::string& k) {
    Path p = here();
    p.emplace_back(k);
    return p;
  };
  std::optional<Span> self;
  if (document_) self = locate(text, here());
  if (self) {
    std::vector<std::string_view> seen;
    // Walks the text because the tree has already merged repeated keys, while the entries here
    // still show them.
    for (const Entry& e : object_entries(text, self->start)) {
      bool known = declared(e.key);
      if (!known && unknown == Unknown::refuse) {
        return std::unexpected(
            at_offset("unknown field `" + e.key + "`, " + names_list(asked_), e.key_end));
      }
      // When undeclared fields are allowed, repeats among them pass; on this walk a repeated
      // declared field is refused.
      if (known || unknown == Unknown::refuse) {
        if (std::find(seen.begin(), seen.end(), e.key) != seen.end()) {
          return std::unexpected(at_offset("duplicate field `" + e.key + "`", e.key_end));
        }
        seen.push_back(e.key);
      }
      if (const Fault* f = known ? fault_for(e.key) : nullptr) {
        if (f->nested || f->element)
          return std::unexpected(positioned_fault(*f, member_path(e.key)));
        size_t end = f->at == FaultAt::value_start ? e.value.start + 1 : e.value.end;
        return std::unexpected(at_offset(f->description, end));
      }
    }
  } else {
    std::vector<const std::string*> keys;
    keys.reserve(object.size());
    for (const auto& [k, v] : object) keys.push_back(&k);
    // Without text there is no reading order to follow, so sorting by name makes the choice of
    // error repeatable.
    std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return *a < *b; });
    for (const std::string* k : keys) {
      bool known = declared(*k);
      if (!known && unknown == Unknown::refuse) {
        return std::unexpected(positioned("unknown field `" + *k + "`, " + names_list(asked_),
                                          here(), FaultAt::value_start));
      }
      if (const Fault* f = known ? fault_for(*k) : nullptr) {
        return std::unexpected(positioned_fault(*f, member_path(*k)));
      }
    }
  }
  if (!faults_.empty())
    return std::unexpected(positioned_fault(faults_.front(), member_path(faults_.front().key)));
  // Reported last, at the end of the object, so a fault in a member that is present comes first.
  if (!missing_.empty()) {
    return std::unexpected(
        positioned("missing field `" + missing_.front().first + "`", here(), FaultAt::value_end));
  }
  // Reached when the one irregularity was a repeat of an undeclared field while such fields are
  // allowed.
  return {};
}

}  // namespace kiv::json
