// Compilation in two passes. The index pass walks every document through the
// keywords that hold subschemas (and only those: an "$id" inside "enum" or an
// unknown keyword is not an identifier) and records base URIs, resources and
// anchors. The build pass turns schema objects into nodes from a work list,
// so deep reference chains cost no stack.
#include <fmt/format.h>
#include <boost/url.hpp>

#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/json.h"
#include "kiv-core-tools/json_schema.h"
#include "kiv-core-tools/meta_schemas.h"
#include "kiv-core-tools/schema_program.h"
#include "kiv-core-tools/schema_regex.h"
#include "kiv-core-tools/schema_value.h"

namespace kiv::tools {
namespace sd = schema_detail;
namespace {

// Base URI of a schema without "$id": a name that cannot collide with any
// real document, so relative references from it resolve to nothing.
constexpr std::string_view kDefaultBase = "https://kiv.invalid/root.json";

// RE2 program memory per pattern; a larger pattern is refused.
constexpr int64_t kPatternMaxMem = 1 << 20;

// Keywords whose value is one schema. The index pass descends through this table and the two
// below, so a keyword that build_keyword() turns into nodes must appear in one of them; otherwise
// build() can meet a child missing from locations_ and fail with "schema outside any document".
constexpr std::array<std::string_view, 10> kSingleSubschema{"additionalProperties",
                                                            "propertyNames",
                                                            "items",
                                                            "contains",
                                                            "not",
                                                            "if",
                                                            "then",
                                                            "else",
                                                            "unevaluatedItems",
                                                            "unevaluatedProperties"};
// Keywords whose value is an array with a schema in each element.
constexpr std::array<std::string_view, 4> kArraySubschemas{"allOf", "anyOf", "oneOf",
                                                           "prefixItems"};
// Keywords whose value is an object with free member names and a schema as each member value.
constexpr std::array<std::string_view, 4> kMapSubschemas{"properties", "patternProperties", "$defs",
                                                         "dependentSchemas"};

// Resolves a reference against a base that must be absolute, and gives nothing if either fails to
// parse. The result is normalized because it becomes a lookup key in targets_, where equivalent
// spellings of one URI have to meet. With a base path of /a/b.json, the reference c.json leads to
// /a/c.json.
std::optional<std::string> resolve_uri(std::string_view base, std::string_view ref) {
  const auto b = boost::urls::parse_uri(base);
  const auto r = boost::urls::parse_uri_reference(ref);
  if (!b || !r) return std::nullopt;
  boost::urls::url dest;
  if (!boost::urls::resolve(*b, *r, dest)) return std::nullopt;
  dest.normalize();
  return std::string(dest.buffer());
}

struct SplitUri {
  std::string document;
  std::string fragment;  // percent-decoded
};

// Separates the part that names a document from the part that points inside it. A missing fragment
// and an empty one both come out as an empty string, so they lead to the same place; a URI ending
// in "#/a%20b" yields the fragment "/a b".
std::optional<SplitUri> split_fragment(const std::string& uri) {
  const auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  SplitUri out;
  if (u.has_fragment()) out.fragment = u.fragment();
  u.remove_fragment();
  out.document = std::string(u.buffer());
  return out;
}

// Where an indexed schema stands: the base its relative references resolve against, and the index
// of its resource in Program::resources.
struct Location {
  std::string base;
  uint32_t resource = 0;
};

// Holds the state of one compilation and is meant for a single run(). Schema values are identified
// by address throughout, so the root, the embedded documents and the fetched ones must stay in
// place until run() returns.
class Compiler {
 public:
  explicit Compiler(const SchemaOptions& options) : options_(options) {}

  // Indexes the root document, then builds queued nodes until none are left. Building a node can
  // queue more nodes and, through a reference, index further documents, so the two passes
  // interleave once references leave the root.
  std::expected<std::shared_ptr<sd::Program>, SchemaError> run(const json::Value& root) {
    const uint32_t resource = load_document(root, std::string(kDefaultBase));
    if (failed()) return std::unexpected(*error_);
    (void)resource;
    program_->root = node_for(&root);
    while (!failed() && !queue_.empty()) {
      const auto [value, id] = queue_.front();
      queue_.pop_front();
      build(*value, id);
    }
    if (failed()) return std::unexpected(*error_);
    // Dynamic anchors of every resource a validation can enter.
    for (size_t r = 0; r < dynamic_anchors_.size(); ++r) {
      // Has to wait for the queue to drain, since ids_ holds just the schemas that were reached.
      // An anchor on a schema that never became a node is left out.
      for (const auto& [name, value] : dynamic_anchors_[r]) {
        const auto it = ids_.find(value);
        if (it != ids_.end()) program_->resources[r].dynamic_anchors.emplace(name, it->second);
      }
    }
    return program_;
  }

 private:
  bool failed() const { return error_.has_value(); }
  void fail(std::string message) {
    // The first error is kept; later ones are often its consequences, and callers may carry on for
    // a few steps before they look at failed().
    if (!error_) error_ = SchemaError{std::move(message)};
  }

  // Both lists grow together, so one index serves for a resource and for its dynamic anchors.
  uint32_t new_resource() {
    program_->resources.emplace_back();
    dynamic_anchors_.emplace_back();
    return static_cast<uint32_t>(program_->resources.size() - 1);
  }

  // Registers the document under the URI it was asked for; walk() adds its "$id" as a second name
  // if that differs.
  uint32_t load_document(const json::Value& doc, const std::string& uri) {
    const uint32_t resource = new_resource();
    targets_.emplace(uri, &doc);
    walk(doc, uri, resource, /*document_root=*/true);
    return resource;
  }

  void walk(const json::Value& v, std::string base, uint32_t resource, bool document_root) {
    // A schema can be reached twice, for example by a pointer reference and again from its parent.
    // The first visit fixes its location.
    if (failed() || locations_.contains(&v)) return;
    if (const std::string* id = json::find_string(v, "$id")) {
      const auto resolved = resolve_uri(base, *id);
      const auto split = resolved ? split_fragment(*resolved) : std::nullopt;
      // An "$id" names a whole resource, so a non-empty fragment is refused; a bare trailing "#"
      // passes.
      if (!split || !split->fragment.empty()) return fail("invalid $id");
      // The root keeps the resource made by load_document(). A nested "$id" starts a new one,
      // which then applies to everything below it.
      if (!document_root) resource = new_resource();
      base = split->document;
      const auto [it, inserted] = targets_.emplace(base, &v);
      // Meeting the same value again is fine: a document loaded by its own "$id" is already
      // registered under that name.
      if (!inserted && it->second != &v) return fail("duplicate $id " + base);
    }
    // Recorded after "$id" is applied, so that a schema's own references already resolve against
    // its new base. Boolean schemas get a location too, because build() requires one.
    locations_.emplace(&v, Location{base, resource});
    if (!v.is_object()) return;
    if (const std::string* anchor = json::find_string(v, "$anchor"))
      add_anchor(base + "#" + *anchor, &v);
    if (const std::string* dynamic = json::find_string(v, "$dynamicAnchor")) {
      // A dynamic anchor is also an ordinary one, so "$ref" can reach it by name. The list by
      // resource serves the table that run() fills at the end.
      add_anchor(base + "#" + *dynamic, &v);
      dynamic_anchors_[resource].emplace_back(*dynamic, &v);
    }
    for (const auto key : kSingleSubschema) {
      if (const json::Value* sub = json::find_member(v, key)) walk(*sub, base, resource, false);
    }
    for (const auto key : kArraySubschemas) {
      if (const json::Value* subs = json::find_array(v, key))
        for (const auto& sub : *subs) walk(sub, base, resource, false);
    }
    for (const auto key : kMapSubschemas) {
      if (const json::Value* subs = json::find_object(v, key))
        for (const auto& sub : *subs) walk(sub, base, resource, false);
    }
  }

  // Anchors share targets_ with documents under the key "document#name". Document keys carry no
  // fragment, so the two kinds cannot clash.
  void add_anchor(const std::string& uri, const json::Value* v) {
    const auto [it, inserted] = targets_.emplace(uri, v);
    if (!inserted && it->second != v) fail("duplicate anchor " + uri);
  }

  // Gives each schema value one node. The id is handed out and remembered before the node is
  // built, so a schema that refers to itself gets the existing id back and the compilation ends.
  sd::NodeId node_for(const json::Value* v) {
    const auto it = ids_.find(v);
    if (it != ids_.end()) return it->second;
    const auto id = static_cast<sd::NodeId>(program_->nodes.size());
    program_->nodes.emplace_back();
    ids_.emplace(v, id);
    queue_.emplace_back(v, id);
    return id;
  }

  // Finds the document for an absolute URI: one of the schema's own, an
  // embedded meta-schema, or whatever the fetcher supplies.
  const json::Value* document(const std::string& uri) {
    if (const auto it = targets_.find(uri); it != targets_.end()) return it->second;
    for (const auto& meta : sd::meta_schemas()) {
      if (meta.uri == uri) {
        // Indexed on first use; the next lookup finds it in targets_.
        load_document(*meta.document, uri);
        return failed() ? nullptr : meta.document;
      }
    }
    if (!options_.fetch) {
      fail(std::string(kExternalRefsDisabled));
      return nullptr;
    }
    auto fetched = options_.fetch(uri);
    if (!fetched) {
      fail(fetched.error());
      return nullptr;
    }
    // walk() recurses once per level, so a fetched document needs the same depth limit that
    // compile_schema() applies to the root.
    if (!depth_within(*fetched, kMaxSchemaDepth)) {
      fail("referenced schema nests too deeply");
      return nullptr;
    }
    // fetched_ is a deque because push_back leaves the addresses of its elements unchanged, and
    // the maps and the queue hold pointers into them.
    fetched_.push_back(std::move(*fetched));
    load_document(fetched_.back(), uri);
    return failed() ? nullptr : &fetched_.back();
  }

  // Turns a reference into the schema it names: resolve against the base, find the document, then
  // follow the fragment, which is empty, an anchor name or a JSON Pointer. Returns null once an
  // error is recorded.
  const json::Value* resolve_ref(const Location& at, const std::string& ref) {
    const auto resolved = resolve_uri(at.base, ref);
    const auto split = resolved ? split_fragment(*resolved) : std::nullopt;
    if (!split) {
      fail("invalid reference " + ref);
      return nullptr;
    }
    const json::Value* root = document(split->document);
    if (root == nullptr) return nullptr;
    const std::string& fragment = split->fragment;
    if (fragment.empty()) return root;
    // A pointer starts with a slash, so anything else is an anchor name.
    if (fragment[0] != '/') {
      const auto it = targets_.find(split->document + "#" + fragment);
      if (it == targets_.end()) {
        fail("unresolvable reference " + ref);
        return nullptr;
      }
      return it->second;
    }
    // JSON Pointer; the target takes the base URI of the nearest indexed
    // schema on the way down.
    const json::Value* current = root;
    Location location = locations_.at(root);
    size_t pos = 1;
    while (true) {
      // The last token has no slash after it; the minimum turns npos into the end of the fragment.
      const size_t end = std::min(fragment.find('/', pos), fragment.size());
      std::string token;
      // Undoes the pointer escapes in one pass, "~1" for a slash and "~0" for a tilde:
      // "/$defs/a~1b" gives the tokens "$defs" and "a/b". A tilde followed by anything else is an
      // error.
      for (size_t i = pos; i < end; ++i) {
        if (fragment[i] != '~') {
          token.push_back(fragment[i]);
        } else if (i + 1 < end && (fragment[i + 1] == '0' || fragment[i + 1] == '1')) {
          token.push_back(fragment[++i] == '0' ? '~' : '/');
        } else {
          fail("invalid JSON pointer in " + ref);
          return nullptr;
        }
      }
      current = step(*current, token);
      if (current == nullptr) {
        fail("unresolvable reference " + ref);
        return nullptr;
      }
      if (const auto it = locations_.find(current); it != locations_.end()) location = it->second;
      if (end == fragment.size()) break;
      pos = end + 1;
    }
    // A pointer may lead into a place the index pass does not enter, such as an unknown keyword.
    // The target is indexed now, under the location found on the way, or build() would refuse it.
    if (!locations_.contains(current)) walk(*current, location.base, location.resource, false);
    return failed() ? nullptr : current;
  }

  // Takes one pointer token down. In an array it must be a plain decimal index: "0" and "12"
  // qualify, "01" and "-" do not. At most nine digits keeps std::stoul within range.
  static const json::Value* step(const json::Value& v, const std::string& token) {
    if (v.is_object()) return json::find_member(v, token);
    if (!v.is_array()) return nullptr;
    const bool index = !token.empty() && token.size() < 10 &&
                       token.find_first_not_of("0123456789") == std::string::npos &&
                       (token.size() == 1 || token[0] != '0');
    if (!index || std::stoul(token) >= v.size()) return nullptr;
    return &v[std::stoul(token)];
  }

  // Reads a non-negative integer in whichever form the JSON parser stored it, including a double
  // with an integral value.
  static std::optional<uint64_t> count(const json::Value& v) {
    if (!v.is_number() || !is_integer_value(v)) return std::nullopt;
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) {
      const auto i = v.get<int64_t>();
      if (i < 0) return std::nullopt;
      return static_cast<uint64_t>(i);
    }
    const double d = v.get<double>();
    if (d < 0) return std::nullopt;
    // The literal rounds to 2^64 as a double. Casting such a value to uint64_t would be undefined,
    // so it is capped; a limit that large behaves as no limit.
    if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
  }

  // A pattern must pass twice: the translation from ECMA-262 syntax, then RE2's own compilation,
  // which can still refuse it, for instance for exceeding the memory limit.
  std::optional<sd::Pattern> pattern(const json::Value& v) {
    if (!v.is_string()) {
      fail("pattern must be a string");
      return std::nullopt;
    }
    const auto translated = ecma_to_re2(v.get_ref<const std::string&>());
    if (!translated) {
      fail("pattern refused: " + translated.error().message);
      return std::nullopt;
    }
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingUTF8);
    // Validation needs just a yes or no, so groups are not captured. Logging is off because errors
    // travel through fail().
    options.set_never_capture(true);
    options.set_log_errors(false);
    options.set_max_mem(kPatternMaxMem);
    // RE2 objects can be neither copied nor moved, so the node shares a pointer.
    auto re = std::make_shared<const re2::RE2>(*translated, options);
    if (!re->ok()) {
      fail("pattern refused: " + re->error());
      return std::nullopt;
    }
    return sd::Pattern{std::move(re)};
  }

  // An absent keyword gives kNoNode. Returning an id does not mean the node is built yet; it may
  // still be waiting in the queue.
  sd::NodeId subschema(const json::Value& v, std::string_view key) {
    const json::Value* sub = json::find_member(v, key);
    if (!sub) return sd::kNoNode;
    if (!sub->is_object() && !sub->is_boolean()) {
      fail(fmt::format("{} must be a schema", key));
      return sd::kNoNode;
    }
    return node_for(sub);
  }

  std::vector<sd::NodeId> subschema_list(const json::Value& v, std::string_view key) {
    std::vector<sd::NodeId> out;
    const json::Value* subs = json::find_member(v, key);
    if (!subs) return out;
    // An empty prefixItems is accepted, while allOf, anyOf and oneOf need at least one schema.
    if (!subs->is_array() || (subs->empty() && key != "prefixItems")) {
      fail(fmt::format("{} must be a non-empty array", key));
      return out;
    }
    for (const auto& sub : *subs) {
      if (!sub.is_object() && !sub.is_boolean()) {
        fail(fmt::format("{} must hold schemas", key));
        return out;
      }
      out.push_back(node_for(&sub));
    }
    return out;
  }

  std::vector<std::string> string_list(const json::Value& v) {
    std::vector<std::string> out;
    if (!v.is_array()) {
      fail("expected an array of strings");
      return out;
    }
    for (const auto& s : v) {
      if (!s.is_string()) {
        fail("expected an array of strings");
        return out;
      }
      out.push_back(s.get<std::string>());
    }
    return out;
  }

  // Fills one node from its schema. The node is assembled locally and stored by id at the end,
  // because node_for() appends to program_->nodes meanwhile and no reference into that growing
  // list should be held.
  void build(const json::Value& v, sd::NodeId id) {
    if (!locations_.contains(&v)) {
      fail("schema outside any document");
      return;
    }
    const Location location = locations_.at(&v);
    sd::Node node;
    node.resource = location.resource;
    if (v.is_boolean()) {
      node.boolean = v.get<bool>();
      program_->nodes[id] = std::move(node);
      return;
    }
    if (!v.is_object()) return fail("a schema must be an object or a boolean");

    for (const auto& [key, value] : v.items()) {
      if (failed()) return;
      build_keyword(node, location, v, key, value);
    }
    if (failed()) return;
    program_->nodes[id] = std::move(node);
  }

  void set_number(std::optional<json::Value>& slot, const json::Value& value,
                  std::string_view key) {
    if (!value.is_number()) return fail(fmt::format("{} must be a number", key));
    // Keeps the JSON number itself, so a large integer bound is not rounded to a double.
    slot = value;
  }

  void set_count(std::optional<uint64_t>& slot, const json::Value& value, std::string_view key) {
    slot = count(value);
    if (!slot) fail(fmt::format("{} must be a non-negative integer", key));
  }

  // Translates one keyword into the node. The shape checks are needed although compile_schema()
  // validates the root first: fetched documents and targets inside unknown keywords come here
  // without that validation.
  void build_keyword(sd::Node& node, const Location& location, const json::Value& v,
                     const std::string& key, const json::Value& value) {
    if (key == "type") {
      // Maps a type name to its bit, with 0 for a name that is unknown or not a string.
      const auto bit = [&](const json::Value& name) -> uint8_t {
        static const std::unordered_map<std::string, uint8_t> kTypes{
            {"null", sd::kTypeNull},      {"boolean", sd::kTypeBoolean},
            {"object", sd::kTypeObject},  {"array", sd::kTypeArray},
            {"number", sd::kTypeNumber},  {"string", sd::kTypeString},
            {"integer", sd::kTypeInteger}};
        if (!name.is_string()) return 0;
        const auto it = kTypes.find(name.get<std::string>());
        return it == kTypes.end() ? 0 : it->second;
      };
      if (value.is_array()) {
        for (const auto& name : value) {
          const uint8_t b = bit(name);
          if (b == 0) return fail("unknown type");
          // Bits accumulate, so ["string", "null"] admits either type.
          node.types |= b;
        }
        // An empty list admits no type; keep that distinct from "no keyword".
        if (value.empty()) node.types = 0x80;
      } else {
        node.types = bit(value);
        if (node.types == 0) return fail("unknown type");
      }
    } else if (key == "const") {
      node.const_value = value;
    } else if (key == "enum") {
      if (!value.is_array()) return fail("enum must be an array");
      node.enum_values = std::vector<json::Value>(value.begin(), value.end());
    } else if (key == "minimum") {
      set_number(node.minimum, value, key);
    } else if (key == "maximum") {
      set_number(node.maximum, value, key);
    } else if (key == "exclusiveMinimum") {
      set_number(node.exclusive_minimum, value, key);
    } else if (key == "exclusiveMaximum") {
      set_number(node.exclusive_maximum, value, key);
    } else if (key == "multipleOf") {
      set_number(node.multiple_of, value, key);
      // Compared only if set_number() accepted the value, since compare_numbers() is meant for
      // numbers.
      if (node.multiple_of && compare_numbers(value, json::Value(0)) <= 0) {
        fail("multipleOf must be positive");
      }
    } else if (key == "minLength") {
      set_count(node.min_length, value, key);
    } else if (key == "maxLength") {
      set_count(node.max_length, value, key);
    } else if (key == "pattern") {
      node.pattern = pattern(value);
    } else if (key == "format") {
      if (!value.is_string()) return fail("format must be a string");
      node.format = format_by_name(value.get_ref<const std::string&>());
      if (!node.format) fail("unknown format " + value.get<std::string>());
    } else if (key == "minItems") {
      set_count(node.min_items, value, key);
    } else if (key == "maxItems") {
      set_count(node.max_items, value, key);
    } else if (key == "minContains") {
      set_count(node.min_contains, value, key);
    } else if (key == "maxContains") {
      set_count(node.max_contains, value, key);
    } else if (key == "uniqueItems") {
      if (!value.is_boolean()) return fail("uniqueItems must be a boolean");
      node.unique_items = value.get<bool>();
    } else if (key == "minProperties") {
      set_count(node.min_properties, value, key);
    } else if (key == "maxProperties") {
      set_count(node.max_properties, value, key);
    } else if (key == "required") {
      node.required = string_list(value);
    } else if (key == "dependentRequired") {
      if (!value.is_object()) return fail("dependentRequired must be an object");
      for (const auto& [name, list] : value.items()) {
        node.dependent_required.emplace_back(name, string_list(list));
      }
    } else if (key == "$ref" || key == "$dynamicRef") {
      if (!value.is_string()) return fail(key + " must be a string");
      const std::string& ref = value.get_ref<const std::string&>();
      // May load another document. References are followed as their schemas are built, so a
      // document is fetched only when a schema that gets built refers to it.
      const json::Value* target = resolve_ref(location, ref);
      if (target == nullptr) return;
      const sd::NodeId target_id = node_for(target);
      if (key == "$ref") {
        // Ends this keyword alone; the loop in build() still handles the keywords beside "$ref",
        // which apply together with it in this dialect.
        node.ref = target_id;
        return;
      }
      node.dynamic_ref = target_id;
      // Dynamic only when the fragment is a plain name that the statically
      // found target declares as a $dynamicAnchor.
      const auto hash = ref.find('#');
      // A reference such as "#node" can be dynamic. One without a fragment, or with a pointer such
      // as "#/$defs/a", keeps just its static target.
      if (hash == std::string::npos) return;
      const std::string name = ref.substr(hash + 1);
      if (name.empty() || name[0] == '/') return;
      const std::string* anchor = json::find_string(*target, "$dynamicAnchor");
      if (anchor != nullptr && *anchor == name) node.dynamic_anchor = name;
    } else if (key == "allOf") {
      node.all_of = subschema_list(v, key);
    } else if (key == "anyOf") {
      node.any_of = subschema_list(v, key);
    } else if (key == "oneOf") {
      node.one_of = subschema_list(v, key);
    } else if (key == "prefixItems") {
      node.prefix_items = subschema_list(v, key);
    } else if (key == "not") {
      node.not_ = subschema(v, key);
    } else if (key == "if") {
      node.if_ = subschema(v, key);
    } else if (key == "then") {
      node.then_ = subschema(v, key);
    } else if (key == "else") {
      node.else_ = subschema(v, key);
    } else if (key == "items") {
      node.items = subschema(v, key);
    } else if (key == "contains") {
      node.contains = subschema(v, key);
    } else if (key == "additionalProperties") {
      node.additional_properties = subschema(v, key);
    } else if (key == "propertyNames") {
      node.property_names = subschema(v, key);
    } else if (key == "unevaluatedItems") {
      node.unevaluated_items = subschema(v, key);
    } else if (key == "unevaluatedProperties") {
      node.unevaluated_properties = subschema(v, key);
    } else if (key == "properties" || key == "patternProperties" || key == "dependentSchemas" ||
               key == "$defs") {
      if (!value.is_object()) return fail(key + " must be an object");
      for (const auto& [name, sub] : value.items()) {
        if (failed()) return;
        if (!sub.is_object() && !sub.is_boolean()) return fail(key + " must hold schemas");
        const sd::NodeId sub_id = node_for(&sub);
        if (key == "properties") {
          node.properties.emplace(name, sub_id);
        } else if (key == "patternProperties") {
          // The member name is itself the regular expression, so it goes through the same checks
          // as "pattern".
          auto re = pattern(json::Value(name));
          if (re) node.pattern_properties.emplace_back(std::move(*re), sub_id);
        } else if (key == "dependentSchemas") {
          node.dependent_schemas.emplace_back(name, sub_id);
        }
        // $defs entries are built only so that their errors surface here.
      }
    }
    // Every other keyword is an annotation or unknown, and is ignored.
  }

  // A reference, so the options must outlive the compiler; compile_program() uses it within a
  // single expression.
  const SchemaOptions& options_;
  std::shared_ptr<sd::Program> program_ = std::make_shared<sd::Program>();
  // Absolute URI, with "#name" added for an anchor, to the schema it names.
  std::unordered_map<std::string, const json::Value*> targets_;
  // Each indexed schema with its base and resource; presence here also marks it as visited.
  std::unordered_map<const json::Value*, Location> locations_;
  // Indexed by resource, in step with program_->resources.
  std::vector<std::vector<std::pair<std::string, const json::Value*>>> dynamic_anchors_;
  std::unordered_map<const json::Value*, sd::NodeId> ids_;
  // Nodes that have an id but are still empty.
  std::deque<std::pair<const json::Value*, sd::NodeId>> queue_;
  std::deque<json::Value> fetched_;
  std::optional<SchemaError> error_;
};

// Compiles without checking against the meta-schema, which is what lets meta_validator() compile
// the meta-schema itself.
std::expected<CompiledSchema, SchemaError> compile_program(const json::Value& schema,
                                                           const SchemaOptions& options) {
  auto program = Compiler(options).run(schema);
  if (!program) return std::unexpected(program.error());
  return CompiledSchema(std::move(*program));
}

// Compiled on first use and kept for the process, a failure included; initialization of a local
// static is thread-safe. It must not go through compile_schema(), which calls back here and would
// re-enter the unfinished initialization.
const std::expected<CompiledSchema, SchemaError>& meta_validator() {
  static const auto validator = [] {
    const auto schemas = sd::meta_schemas();
    for (const auto& meta : schemas) {
      // Empty options mean no fetcher, so each document the meta-schema refers to has to be among
      // the embedded ones.
      if (meta.uri == sd::kMetaSchemaUri) return compile_program(*meta.document, {});
    }
    return std::expected<CompiledSchema, SchemaError>(
        std::unexpected(SchemaError{"meta-schema missing"}));
  }();
  return validator;
}

}  // namespace

std::expected<CompiledSchema, SchemaError> compile_schema(const json::Value& schema,
                                                          const SchemaOptions& options) {
  try {
    if (!schema.is_object() && !schema.is_boolean()) {
      return std::unexpected(SchemaError{"a schema must be an object or a boolean"});
    }
    // Comes first because the later steps recurse into the value. The limit of 128 also lies below
    // kMaxInstanceDepth, so a schema that is too deep is reported as such and not as an invalid
    // one.
    if (!depth_within(schema, kMaxSchemaDepth)) {
      return std::unexpected(SchemaError{"schema nests too deeply"});
    }
    const auto& meta = meta_validator();
    if (!meta) return std::unexpected(meta.error());
    // Here the schema is the instance: the compiled meta-schema judges it like any other value.
    if (!meta->is_valid(schema)) {
      return std::unexpected(SchemaError{"not a valid draft 2020-12 schema"});
    }
    return compile_program(schema, options);
  } catch (const std::exception& e) {
    // Allocation failure or a library throwing on input we did not foresee:
    // the schema is refused rather than the caller unwound.
    return std::unexpected(SchemaError{std::string("schema compilation failed: ") + e.what()});
  }
}

}  // namespace kiv::tools
