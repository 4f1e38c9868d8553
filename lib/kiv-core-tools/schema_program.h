// The compiled form of a schema: a graph of nodes, one per schema object or
// boolean, with references resolved to node indices (cycles allowed).
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_value.h"
#include "kiv-core-tools/schema_formats.h"

namespace kiv::tools::schema_detail {

using NodeId = uint32_t;
inline constexpr NodeId kNoNode = UINT32_MAX;

enum TypeBit : uint8_t {
  kTypeNull = 1,
  kTypeBoolean = 2,
  kTypeObject = 4,
  kTypeArray = 8,
  kTypeNumber = 16,
  kTypeString = 32,
  kTypeInteger = 64,
};

struct Pattern {
  std::shared_ptr<const re2::RE2> re;
};

struct Node {
  // Boolean schemas: true accepts everything, false nothing.
  std::optional<bool> boolean;
  // The schema resource (nearest "$id" or document) the node belongs to.
  uint32_t resource = 0;

  uint8_t types = 0;  // 0: no "type" keyword
  std::optional<json::Value> const_value;
  std::optional<std::vector<json::Value>> enum_values;
  std::optional<json::Value> minimum, maximum, exclusive_minimum, exclusive_maximum, multiple_of;
  std::optional<uint64_t> min_length, max_length;
  std::optional<Pattern> pattern;
  std::optional<Format> format;

  std::optional<uint64_t> min_items, max_items, min_contains, max_contains;
  bool unique_items = false;
  std::optional<uint64_t> min_properties, max_properties;
  std::vector<std::string> required;
  std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;

  NodeId ref = kNoNode;
  NodeId dynamic_ref = kNoNode;
  std::string dynamic_anchor;  // non-empty: $dynamicRef resolves through the dynamic scope

  std::vector<NodeId> all_of, any_of, one_of;
  NodeId not_ = kNoNode, if_ = kNoNode, then_ = kNoNode, else_ = kNoNode;
  std::vector<std::pair<std::string, NodeId>> dependent_schemas;

  std::vector<NodeId> prefix_items;
  NodeId items = kNoNode;
  NodeId contains = kNoNode;
  NodeId unevaluated_items = kNoNode;

  std::unordered_map<std::string, NodeId> properties;
  std::vector<std::pair<Pattern, NodeId>> pattern_properties;
  NodeId additional_properties = kNoNode;
  NodeId property_names = kNoNode;
  NodeId unevaluated_properties = kNoNode;
};

struct Resource {
  std::unordered_map<std::string, NodeId> dynamic_anchors;
};

struct Program {
  std::vector<Node> nodes;
  std::vector<Resource> resources;
  NodeId root = kNoNode;
};

}  // namespace kiv::tools::schema_detail
