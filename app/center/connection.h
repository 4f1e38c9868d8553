// `Connection`: one sign-in to the mail center, stored under
// "mail-center:connection:" + id as {"id","origin","subject"}. Its bearer
// token is not part of it; the credential store holds that.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/error.h"
#include "base/json.h"

namespace kiv::center {

inline constexpr std::string_view kCenterConnectionPrefix = "mail-center:connection:";

struct Connection {
  std::string id;
  std::string origin;
  std::string subject;

  bool operator==(const Connection&) const = default;
};

json::Value connection_to_json(const Connection& connection);
// The three members are required strings; others are ignored.
std::expected<Connection, json::JsonError> parse_connection(std::string_view text);

// The stored connection, none when there is none under the id; a poisoned
// store lock, a failed read or a value that does not read is STORAGE.
std::expected<std::optional<Connection>, app::AppError> load_center_connection(
    app::AppState& state, std::string_view connection_id);

}  // namespace kiv::center
