/*
 * Keeps text values by key in ai_settings, one statement per call and without opening a
 * transaction. Both ways of storing end in the same upsert and differ only in where the timestamp
 * comes from.
 */
#include "mail-core/store/settings.h"

#include <algorithm>

#include "base/time.h"

namespace kiv::store {

Result<std::optional<std::string>> store_get_setting(const MailStore& store, std::string_view key) {
  auto stmt = prepare(store, "SELECT value FROM ai_settings WHERE key=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, key);
  return first_row(*stmt, [](Statement& row) { return row.text(0); });
}

Result<void> store_put_setting(const MailStore& store, std::string_view key,
                               std::string_view value) {
  // A clock set before 1970 gives negative seconds, which are stored as 0.
  return store_put_setting_at(store, key, value,
                              std::max<std::int64_t>(0, time::unix_seconds_now()));
}

// The time is stored as given, so an older one replaces a newer one along with the value. ON
// CONFLICT(key) needs the table to keep key unique.
Result<void> store_put_setting_at(const MailStore& store, std::string_view key,
                                  std::string_view value, std::int64_t unix_seconds) {
  auto stmt = prepare(store,
                      "INSERT INTO ai_settings (key, value, updated_at) VALUES (?1,?2,?3) "
                      "ON CONFLICT(key) DO UPDATE SET value=excluded.value, "
                      "updated_at=excluded.updated_at");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, key).bind_text(2, value).bind_int(3, unix_seconds);
  return stmt->run();
}

Result<void> store_delete_setting(const MailStore& store, std::string_view key) {
  return run_with_text(store, "DELETE FROM ai_settings WHERE key=?1", key);
}

Result<std::vector<std::pair<std::string, std::string>>> store_list_settings(
    const MailStore& store) {
  auto stmt = prepare(store, "SELECT key, value FROM ai_settings ORDER BY key");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return collect_rows(*stmt, [](Statement& row) {
    // Taken in its own statement so that column 0 is read before column 1; the order of two call
    // arguments is unspecified.
    std::string key = row.text(0);
    return std::pair(std::move(key), row.text(1));
  });
}

}  // namespace kiv::store
