/*
 * Converts a scope to the JSON record the core receives and back, using the same five member names
 * both ways so that a returned scope can be compared for equality.
 */
#include "mail-ai/corehost/scope.h"

namespace kiv::ai {

json::Value write_scope(const Scope& scope) {
  return json::Value{{"environment", scope.environment},
                     {"epoch", scope.epoch},
                     {"principal", scope.principal},
                     {"product", scope.product},
                     {"resource", scope.resource}};
}

std::expected<Scope, std::string> read_scope(const json::Value& value) {
  auto scope = json::read_record(
      value, "Scope",
      [](json::RecordReader& r) {
        Scope s;
        s.product = r.required<std::string>("product");
        s.environment = r.required<std::string>("environment");
        s.principal = r.required<std::string>("principal");
        s.resource = r.required<std::string>("resource");
        s.epoch = r.required<std::uint64_t>("epoch");
        return s;
      },
      json::Unknown::ignore);
  // A record that fails to read gives only an error text, so callers do not see a half-filled
  // scope.
  if (!scope) return std::unexpected(scope.error().message);
  return *scope;
}

}  // namespace kiv::ai
