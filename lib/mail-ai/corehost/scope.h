// The binding of one AI operation, sent to the core with the session and
// every product call and read back from every callback of the core.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/json.h"

namespace kiv::ai {

struct Scope {
  std::string product;
  std::string environment;
  std::string principal;
  std::string resource;
  std::uint64_t epoch = 0;

  bool operator==(const Scope&) const = default;
};

// Exactly the five keys the core's scope record accepts.
json::Value write_scope(const Scope& scope);

// The five members of an object (others are skipped, so a transport tag
// reads too) or of a five-element array; the error is the reader's text.
std::expected<Scope, std::string> read_scope(const json::Value& value);

}  // namespace kiv::ai
