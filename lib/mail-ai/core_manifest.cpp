/*
 * Turns the bytes of a core manifest into a pin, or into a text naming the first fault. A JSON
 * parse builds the tree while a callback watches for repeated members; then one Record per
 * manifest object is laid over the tree and copies its values into the pin. The records share one
 * error string, where empty means no fault so far. Once it is filled, later reads do nothing, so
 * the calls run on unchecked and the string is tested at the end.
 */
#include "mail-ai/core_manifest.h"

#include <fmt/format.h>

#include <initializer_list>
#include <set>
#include <vector>

#include "base/json_value.h"

namespace kiv::ai {
namespace {

using json::Value;

// Words a value for the error texts, such as "integer `-3`". Strings go through dump(), which
// keeps the quotes and escapes control characters; objects fall to the default as "map".
std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Value::value_t::string: return "string " + v.dump();
    case Value::value_t::array: return "sequence";
    default: return "map";
  }
}

// Reads one record in object or array form; members are asked for in
// declaration order. The first fault wins.
class Record {
 public:
  Record(const Value& v, std::string_view name, std::initializer_list<std::string_view> members,
         std::string& error)
      : value_(v), members_(members), error_(error) {
    if (!error_.empty()) return;
    if (v.is_array()) {
      // In array form positions stand for names, so the length must match exactly; member() relies
      // on this when it indexes without a check.
      if (v.size() != members_.size()) {
        error_ = fmt::format("invalid length {}, expected struct {} with {} elements", v.size(),
                             name, members_.size());
      }
    } else if (v.is_object()) {
      for (const auto& [key, _] : v.items()) {
        bool known = false;
        for (auto m : members_) known = known || m == key;
        // Unknown names are reported ahead of absent ones, which only show up once member() asks
        // for them.
        if (!known && error_.empty()) {
          std::string expected;
          for (std::size_t i = 0; i < members_.size(); ++i) {
            expected += fmt::format("{}`{}`", i ? ", " : "", members_[i]);
          }
          error_ = fmt::format("unknown field `{}`, expected one of {}", key, expected);
        }
      }
    } else {
      error_ = fmt::format("invalid type: {}, expected struct {}", describe(v), name);
    }
  }

  // Null means that error_ is set, here or earlier. The pointer leads into the parsed tree and is
  // good only as long as that lives.
  const Value* member(std::size_t index) {
    if (!error_.empty()) return nullptr;
    if (value_.is_array()) return &value_[index];
    auto it = value_.find(members_[index]);
    if (it == value_.end()) {
      error_ = fmt::format("missing field `{}`", members_[index]);
      return nullptr;
    }
    return &*it;
  }

  void text(std::size_t index, std::string& out) {
    const Value* v = member(index);
    if (!v) return;
    if (!v->is_string()) {
      error_ = fmt::format("invalid type: {}, expected a string", describe(*v));
      return;
    }
    out = v->get<std::string>();
  }

  void count(std::size_t index, std::uint64_t& out) {
    const Value* v = member(index);
    if (!v) return;
    // The parser stores integers without a minus sign as unsigned. So -5 is an "invalid value",
    // while 1.5, or an integer too large for 64 bits that was read as a float, is an "invalid
    // type".
    if (v->is_number_unsigned()) {
      out = v->get<std::uint64_t>();
    } else if (v->is_number_integer()) {
      error_ = fmt::format("invalid value: {}, expected u64", describe(*v));
    } else {
      error_ = fmt::format("invalid type: {}, expected u64", describe(*v));
    }
  }

 private:
  // Borrowed: the tree and the error string must outlive the record.
  const Value& value_;
  std::vector<std::string_view> members_;
  std::string& error_;
};

}  // namespace

std::expected<TrustedCorePin, std::string> parse_core_manifest(std::string_view bytes) {
  std::string error;
  // One set of names per object still open, innermost last. {"a":1,"b":{"a":2}} passes because
  // each "a" goes into its own set; a second "a" in the same object is a duplicate.
  std::vector<std::set<std::string>> open_objects;
  Value root;
  try {
    root = Value::parse(bytes, [&](int, Value::parse_event_t event, Value& parsed) {
      if (event == Value::parse_event_t::object_start) open_objects.emplace_back();
      if (event == Value::parse_event_t::object_end && !open_objects.empty()) {
        open_objects.pop_back();
      }
      // Must be caught during the parse, since the finished tree holds one value per name.
      if (event == Value::parse_event_t::key && !open_objects.empty() &&
          !open_objects.back().insert(parsed.get<std::string>()).second && error.empty()) {
        error = fmt::format("duplicate field `{}`", parsed.get<std::string>());
      }
      return true;
    });
  } catch (const Value::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!error.empty()) return std::unexpected(error);

  TrustedCorePin m;
  Record manifest(root, "ExternalManifest", {"core_commit", "binary", "binding"}, error);
  manifest.text(0, m.core_commit);
  if (const Value* b = manifest.member(1)) {
    Record binary(*b, "ExternalBinary", {"name", "bytes", "sha256"}, error);
    binary.text(0, m.binary_name);
    binary.count(1, m.binary_bytes);
    binary.text(2, m.binary_sha256);
  }
  if (const Value* b = manifest.member(2)) {
    Record binding(*b, "ExternalBinding", {"contract", "profile", "pack"}, error);
    binding.text(0, m.binding_contract);
    binding.text(1, m.binding_profile);
    if (const Value* p = binding.member(2)) {
      Record pack(*p, "ExternalPack",
                  {"profile", "pack_id", "version", "content_sha256", "core_contract",
                   "tool_contract"},
                  error);
      pack.text(0, m.pack_profile);
      pack.text(1, m.pack_id);
      pack.text(2, m.pack_version);
      pack.text(3, m.pack_content_sha256);
      pack.text(4, m.pack_core_contract);
      pack.text(5, m.pack_tool_contract);
    }
  }
  if (!error.empty()) return std::unexpected(error);
  return m;
}

}  // namespace kiv::ai
