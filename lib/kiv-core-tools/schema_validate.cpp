// Evaluation of a compiled schema. Annotations are tracked only where an
// unevaluatedItems/unevaluatedProperties keyword needs them: such a node
// collects, per member or item position of its instance, what its adjacent
// keywords and in-place subschemas evaluated; a failed subschema contributes
// nothing.
#include <unordered_map>

#include "kiv-core-tools/json_schema.h"
#include "kiv-core-tools/schema_program.h"
#include "kiv-core-tools/schema_utf8.h"
#include "kiv-core-tools/schema_value.h"

namespace kiv::tools {
namespace sd = schema_detail;
namespace {

// Frames of nested evaluation; a schema that recurses without consuming the
// instance ends here instead of exhausting the stack.
constexpr size_t kMaxEvalDepth = 1024;

// One flag per item or member position; scalars have no positions. An object position is the
// member's index in items() order, so code that sets or reads flags must walk the object in that
// same order.
struct Marks {
  std::vector<char> seen;

  explicit Marks(const json::Value& instance)
      : seen(instance.is_structured() ? instance.size() : 0, 0) {}
  void merge(const Marks& other) {
    for (size_t i = 0; i < seen.size() && i < other.seen.size(); ++i) seen[i] |= other.seen[i];
  }
};

class Evaluator {
 public:
  explicit Evaluator(const sd::Program& program) : program_(program) { scope_.reserve(16); }

  bool overflowed() const { return overflow_; }

  // Counts a frame and maintains the dynamic scope around eval_node. A null out means that no
  // caller needs marks. When the result is false, out may already hold some marks, so a caller
  // that goes on after a failure must pass a Marks of its own and drop it.
  bool eval(sd::NodeId id, const json::Value& instance, Marks* out) {
    const sd::Node& node = program_.nodes[id];
    if (node.boolean) return *node.boolean;
    if (overflow_) return false;
    if (++depth_ > kMaxEvalDepth) {
      overflow_ = true;
      --depth_;
      return false;
    }
    // Staying inside the same resource adds no entry. dynamic_target takes the first match from
    // the outside, so repeated neighbours would not change its answer.
    const bool enter = scope_.empty() || scope_.back() != node.resource;
    if (enter) scope_.push_back(node.resource);
    const bool ok = eval_node(node, instance, out);
    if (enter) scope_.pop_back();
    --depth_;
    // The overflow test keeps an aborted evaluation from turning into a pass. With a "not" that
    // refers to itself, the frame past the limit returns false, the "not" above it would read that
    // as success, and this line makes it false again at each level.
    return ok && !overflow_;
  }

 private:
  // types is a bit set. A float such as 1.0 satisfies kTypeInteger as well as kTypeNumber, while
  // 2.5 satisfies just kTypeNumber.
  static bool type_matches(uint8_t types, const json::Value& v) {
    switch (v.type()) {
      case json::Value::value_t::null:
        return types & sd::kTypeNull;
      case json::Value::value_t::boolean:
        return types & sd::kTypeBoolean;
      case json::Value::value_t::object:
        return types & sd::kTypeObject;
      case json::Value::value_t::array:
        return types & sd::kTypeArray;
      case json::Value::value_t::string:
        return types & sd::kTypeString;
      case json::Value::value_t::number_integer:
      case json::Value::value_t::number_unsigned:
      case json::Value::value_t::number_float:
        return (types & sd::kTypeNumber) || ((types & sd::kTypeInteger) && is_integer_value(v));
      default:
        return false;
    }
  }

  // Runs the checks on the value itself first, then the subschemas applied to the same instance,
  // then those for children. The unevaluated keywords must stay last, because they read the marks
  // that the earlier steps leave.
  bool eval_node(const sd::Node& n, const json::Value& v, Marks* out) {
    if (n.types != 0 && !type_matches(n.types, v)) return false;
    if (n.const_value && !values_equal(*n.const_value, v)) return false;
    if (n.enum_values) {
      bool found = false;
      for (const auto& candidate : *n.enum_values) {
        if (values_equal(candidate, v)) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    if (v.is_number() && !number_checks(n, v)) return false;
    if (v.is_string() && !string_checks(n, v.get_ref<const std::string&>())) return false;

    const bool unevaluated =
        n.unevaluated_items != sd::kNoNode || n.unevaluated_properties != sd::kNoNode;
    // A node with an unevaluated keyword starts from empty marks, so it sees what its own keywords
    // evaluated and not what a sibling did. With allOf of {"properties": {"a": true}} and
    // {"unevaluatedProperties": false}, the instance {"a": 1} fails: the second branch has no mark
    // for "a".
    std::optional<Marks> local;
    Marks* track = out;
    if (unevaluated) {
      local.emplace(v);
      track = &*local;
    }

    if (n.ref != sd::kNoNode && !eval(n.ref, v, track)) return false;
    if (n.dynamic_ref != sd::kNoNode && !eval(dynamic_target(n), v, track)) return false;
    for (const auto sub : n.all_of) {
      if (!eval(sub, v, track)) return false;
    }
    if (!n.any_of.empty() && !any_of(n, v, track)) return false;
    if (!n.one_of.empty() && !one_of(n, v, track)) return false;
    // No marks are collected: if the subschema passes, this node fails, and if it fails, its marks
    // do not count.
    if (n.not_ != sd::kNoNode && eval(n.not_, v, nullptr)) return false;
    if (n.if_ != sd::kNoNode && !if_then_else(n, v, track)) return false;

    if (v.is_array() && !array_checks(n, v, track)) return false;
    if (v.is_object() && !object_checks(n, v, track)) return false;

    if (unevaluated) {
      if (v.is_array() && n.unevaluated_items != sd::kNoNode) {
        for (size_t i = 0; i < v.size(); ++i) {
          if (local->seen[i]) continue;
          if (!eval(n.unevaluated_items, v[i], nullptr)) return false;
          // Marking the item lets the merge below report it to an enclosing node, whose own
          // unevaluated keyword then skips it.
          local->seen[i] = 1;
        }
      }
      if (v.is_object() && n.unevaluated_properties != sd::kNoNode) {
        size_t i = 0;
        for (const auto& [key, value] : v.items()) {
          if (!local->seen[i]) {
            if (!eval(n.unevaluated_properties, value, nullptr)) return false;
            local->seen[i] = 1;
          }
          // The index advances for members already seen too, or later flags would belong to the
          // wrong member.
          ++i;
        }
      }
      if (out != nullptr) out->merge(*local);
    }
    return true;
  }

  // With an empty dynamic_anchor the target is fixed. Otherwise it depends on the resources
  // entered on the way to this node, so the result must not be cached per node.
  sd::NodeId dynamic_target(const sd::Node& n) const {
    if (n.dynamic_anchor.empty()) return n.dynamic_ref;
    // The outermost resource in the dynamic scope that declares the anchor.
    for (const auto resource : scope_) {
      const auto& anchors = program_.resources[resource].dynamic_anchors;
      const auto it = anchors.find(n.dynamic_anchor);
      if (it != anchors.end()) return it->second;
    }
    return n.dynamic_ref;
  }

  bool any_of(const sd::Node& n, const json::Value& v, Marks* track) {
    bool any = false;
    for (const auto sub : n.any_of) {
      if (track == nullptr) {
        if (eval(sub, v, nullptr)) return true;
        continue;
      }
      // Every passing branch contributes annotations, so none is skipped.
      Marks branch(v);
      // A branch can mark some members and then fail on a later one. Collecting into its own Marks
      // keeps those leftovers out of track.
      if (eval(sub, v, &branch)) {
        any = true;
        track->merge(branch);
      }
    }
    return any;
  }

  // Later branches still run after the first pass, since a second pass makes the whole keyword
  // fail. The marks of the passing branch are held in kept until it is known to be the only one.
  bool one_of(const sd::Node& n, const json::Value& v, Marks* track) {
    size_t passed = 0;
    std::optional<Marks> kept;
    for (const auto sub : n.one_of) {
      if (track == nullptr) {
        if (eval(sub, v, nullptr) && ++passed > 1) return false;
        continue;
      }
      Marks branch(v);
      if (eval(sub, v, &branch)) {
        if (++passed > 1) return false;
        kept = std::move(branch);
      }
    }
    if (passed != 1) return false;
    if (track != nullptr && kept) track->merge(*kept);
    return true;
  }

  // The condition never fails the node by itself; it picks the branch. Its marks count only when
  // it passes, even if there is no then_, and they are dropped before else_ runs.
  bool if_then_else(const sd::Node& n, const json::Value& v, Marks* track) {
    std::optional<Marks> condition;
    if (track != nullptr) condition.emplace(v);
    if (eval(n.if_, v, condition ? &*condition : nullptr)) {
      if (track != nullptr) track->merge(*condition);
      return n.then_ == sd::kNoNode || eval(n.then_, v, track);
    }
    return n.else_ == sd::kNoNode || eval(n.else_, v, track);
  }

  static bool number_checks(const sd::Node& n, const json::Value& v) {
    if (n.minimum && compare_numbers(v, *n.minimum) < 0) return false;
    if (n.maximum && compare_numbers(v, *n.maximum) > 0) return false;
    if (n.exclusive_minimum && compare_numbers(v, *n.exclusive_minimum) <= 0) return false;
    if (n.exclusive_maximum && compare_numbers(v, *n.exclusive_maximum) >= 0) return false;
    if (n.multiple_of && !is_multiple_of(v, *n.multiple_of)) return false;
    return true;
  }

  // The length is counted only if a limit asks for it. PartialMatch searches anywhere in the text,
  // so the pattern "b" accepts "abc" unless the pattern itself has anchors.
  static bool string_checks(const sd::Node& n, const std::string& s) {
    if (n.min_length || n.max_length) {
      const size_t length = utf8::length(s);
      if (n.min_length && length < *n.min_length) return false;
      if (n.max_length && length > *n.max_length) return false;
    }
    if (n.pattern && !re2::RE2::PartialMatch(s, *n.pattern->re)) return false;
    if (n.format && !matches_format(*n.format, s)) return false;
    return true;
  }

  // Compares an item only with earlier items of equal hash, which avoids testing each pair. It
  // relies on value_hash giving equal values equal hashes: in [1, 1.0] both land on one hash and
  // values_equal finds the duplicate. Different values may share a hash, hence the multimap and
  // the full comparison.
  static bool unique(const json::Value& v) {
    std::unordered_multimap<size_t, size_t> seen;
    seen.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      const size_t h = value_hash(v[i]);
      const auto [begin, end] = seen.equal_range(h);
      for (auto it = begin; it != end; ++it) {
        if (values_equal(v[it->second], v[i])) return false;
      }
      seen.emplace(h, i);
    }
    return true;
  }

  bool array_checks(const sd::Node& n, const json::Value& v, Marks* track) {
    const size_t size = v.size();
    if (n.min_items && size < *n.min_items) return false;
    if (n.max_items && size > *n.max_items) return false;
    if (n.unique_items && !unique(v)) return false;
    // An array shorter than prefix_items is checked only as far as it goes, and items takes over
    // from the position after the prefix.
    const size_t prefix = std::min(n.prefix_items.size(), size);
    for (size_t i = 0; i < prefix; ++i) {
      if (!eval(n.prefix_items[i], v[i], nullptr)) return false;
      if (track) track->seen[i] = 1;
    }
    if (n.items != sd::kNoNode) {
      for (size_t i = prefix; i < size; ++i) {
        if (!eval(n.items, v[i], nullptr)) return false;
        if (track) track->seen[i] = 1;
      }
    }
    if (n.contains != sd::kNoNode) {
      const uint64_t min = n.min_contains.value_or(1);
      // Stopping at min matches is allowed only when nobody needs the rest: max_contains needs the
      // full count and track needs each matching item marked. For integers with a minimum of 2 and
      // neither of those, [1, "a", 2, 3] stops at index 2.
      const bool need_all = track != nullptr || n.max_contains.has_value();
      uint64_t matched = 0;
      for (size_t i = 0; i < size; ++i) {
        if (eval(n.contains, v[i], nullptr)) {
          ++matched;
          if (track) track->seen[i] = 1;
          if (!need_all && matched >= min) break;
        }
        if (overflow_) return false;
      }
      // With min_contains 0 this cannot fail, so an array without a match passes.
      if (matched < min) return false;
      if (n.max_contains && matched > *n.max_contains) return false;
    }
    return true;
  }

  bool object_checks(const sd::Node& n, const json::Value& v, Marks* track) {
    const size_t size = v.size();
    if (n.min_properties && size < *n.min_properties) return false;
    if (n.max_properties && size > *n.max_properties) return false;
    for (const auto& name : n.required) {
      if (!v.contains(name)) return false;
    }
    for (const auto& [name, names] : n.dependent_required) {
      if (!v.contains(name)) continue;
      for (const auto& other : names) {
        if (!v.contains(other)) return false;
      }
    }
    // These subschemas apply to the whole object, so they share its track. Subschemas for member
    // values get a null one, as their positions belong to a different instance.
    for (const auto& [name, sub] : n.dependent_schemas) {
      if (v.contains(name) && !eval(sub, v, track)) return false;
    }
    const bool per_member = !n.properties.empty() || !n.pattern_properties.empty() ||
                            n.additional_properties != sd::kNoNode ||
                            n.property_names != sd::kNoNode;
    if (!per_member) return true;
    size_t i = 0;
    for (const auto& [key, value] : v.items()) {
      bool matched = false;
      if (const auto it = n.properties.find(key); it != n.properties.end()) {
        matched = true;
        if (!eval(it->second, value, nullptr)) return false;
      }
      // A key may match an entry in properties and several patterns, and each matching subschema
      // has to pass. additional_properties applies only if none matched.
      for (const auto& [pattern, sub] : n.pattern_properties) {
        if (re2::RE2::PartialMatch(key, *pattern.re)) {
          matched = true;
          if (!eval(sub, value, nullptr)) return false;
        }
      }
      if (!matched && n.additional_properties != sd::kNoNode) {
        if (!eval(n.additional_properties, value, nullptr)) return false;
        matched = true;
      }
      // The name is checked as a string value of its own. This does not set matched, so a member
      // touched by property_names alone stays unevaluated.
      if (n.property_names != sd::kNoNode && !eval(n.property_names, json::Value(key), nullptr)) {
        return false;
      }
      if (matched && track) track->seen[i] = 1;
      ++i;
    }
    return true;
  }

  const sd::Program& program_;
  // Indexes into program_.resources, outermost first; dynamic_target depends on this order.
  std::vector<uint32_t> scope_;
  size_t depth_ = 0;
  // Once set it is not cleared, so an Evaluator serves a single evaluation.
  bool overflow_ = false;
};

}  // namespace

// Each call builds its own Evaluator, which holds the changing state, and the program is reached
// through a const reference. The depth check comes first because values_equal and value_hash
// recurse over the instance without a limit of their own. A schema object without a program
// accepts nothing.
bool CompiledSchema::is_valid(const json::Value& instance) const {
  if (!program_ || !depth_within(instance, kMaxInstanceDepth)) return false;
  try {
    Evaluator evaluator(*program_);
    const bool ok = evaluator.eval(program_->root, instance, nullptr);
    return ok && !evaluator.overflowed();
  } catch (const std::exception&) {
    // Only allocation can throw here; an instance that cannot be checked is
    // not valid.
    return false;
  }
}

}  // namespace kiv::tools
