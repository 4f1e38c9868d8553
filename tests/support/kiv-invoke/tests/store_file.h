// The kiv-invoke child's store file read from the test, read-only, while the
// child may hold it open; and the account record of a loopback Dovecot user.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/tests/sync/sync_harness.h"
#include "base/json_value.h"
#include "mail-core/account_config.h"

namespace kiv::testing {

// The first column of every row, joined by "|"; "<none>" without rows and
// "<null>" for a NULL.
inline std::string store_text(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  std::string value = "<none>";
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      for (bool first = true; sqlite3_step(stmt) == SQLITE_ROW; first = false) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        std::string cell = text ? reinterpret_cast<const char*>(text) : "<null>";
        value = first ? cell : value + "|" + cell;
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return value;
}

// The sync suites' loopback account, as `account_add` takes it.
inline json::Value loopback_account_json(std::string id, std::string user, std::uint16_t port) {
  return mail::account_config_to_json(
      app::sync::testing::loopback_account(std::move(id), std::move(user), port));
}

}  // namespace kiv::testing
