/*
 * Turns a mail-center sign-in into JSON and back, and fetches a stored one from the settings.
 * load_center_connection reads the text under the store lock and passes it to parse_connection
 * once the lock is released. connection_to_json writes the same three members the parser requires,
 * so a member renamed on one side must be renamed on the other.
 */
#include "app/center/connection.h"

#include "app/center/transport.h"
#include "base/log.h"
#include "mail-core/store/settings.h"

namespace kiv::center {

json::Value connection_to_json(const Connection& connection) {
  json::Value v = json::Value::object();
  v["id"] = connection.id;
  v["origin"] = connection.origin;
  v["subject"] = connection.subject;
  return v;
}

std::expected<Connection, json::JsonError> parse_connection(std::string_view text) {
  auto doc = json::parse_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // Checked ahead of the record reader, so a bare array or string is refused with a message naming
  // what was found.
  if (!doc->root().is_object()) {
    return std::unexpected(json::JsonError::plain(
        "invalid type: " + json::describe_found(doc->root()) + ", expected struct Connection"));
  }
  json::RecordReader r(*doc, "Connection");
  Connection connection;
  connection.id = r.required<std::string>("id");
  connection.origin = r.required<std::string>("origin");
  connection.subject = r.required<std::string>("subject");
  if (auto done = r.finish(json::Unknown::ignore); !done) return std::unexpected(done.error());
  return connection;
}

std::expected<std::optional<Connection>, app::AppError> load_center_connection(
    app::AppState& state, std::string_view connection_id) {
  // Declared outside the block so that the text outlives the guard and is decoded without holding
  // the lock.
  std::optional<std::string> stored;
  {
    auto guard = state.store.lock();
    if (!guard) return std::unexpected(center_error(CenterCode::storage));
    auto read = store::store_get_setting(
        **guard, std::string(kCenterConnectionPrefix) + std::string(connection_id));
    if (!read) {
      log::line("mail-center", "connection read failed: " + mail::format_mail_error(read.error()));
      return std::unexpected(center_error(CenterCode::storage));
    }
    stored = std::move(*read);
  }
  // A missing row is a success holding nothing, so callers must test both the expected and the
  // optional inside it.
  if (!stored) return std::optional<Connection>{};
  auto connection = parse_connection(*stored);
  if (!connection) {
    log::line("mail-center", "stored connection does not decode: " + connection.error().message);
    return std::unexpected(center_error(CenterCode::storage));
  }
  return std::optional<Connection>(std::move(*connection));
}

}  // namespace kiv::center
