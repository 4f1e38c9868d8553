/*
 * Wraps the SQLite C interface so that handles and statements free themselves and failures come
 * back as texts. A connection is opened first, and statements are then prepared on it. Each use
 * binds, steps and reads columns, and ends with a reset if the statement is to run again.
 */
#include "mail-ai/send/journal/private_db.h"

#include <sqlite3.h>

#include <system_error>

namespace kiv::ai {

// close_v2 tolerates statements that are still alive: the connection is then freed with the last
// of them.
void PrivateDbCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

std::string sqlite_text(sqlite3* db) {
  const char* message = db ? sqlite3_errmsg(db) : nullptr;
  return message ? message : "out of memory";
}

std::expected<PrivateConnection, std::string> open_private_database(
    const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (name.empty()) return std::unexpected("private database filename missing");
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected("private database directory missing");
  std::error_code ec;
  // NOFOLLOW makes SQLite refuse a path with a link in it. Resolving the directory first keeps a
  // linked directory usable, while a link at the file itself is still refused.
  const std::filesystem::path dir = std::filesystem::canonical(parent, ec);
  if (ec) return std::unexpected(ec.message());
  const std::string file = (dir / name).string();
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  // SQLite can hand back a handle even when opening fails, so it is owned before the result is
  // checked. The message is copied out before the handle closes.
  PrivateConnection db(raw);
  if (rc != SQLITE_OK) return std::unexpected(raw ? sqlite_text(raw) : sqlite3_errstr(rc));
  return db;
}

std::expected<void, std::string> run_batch(sqlite3* db, std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  const std::string text(sql);
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(sqlite_text(db));
  }
  return {};
}

std::expected<PrivateStatement, std::string> PrivateStatement::prepare(sqlite3* db,
                                                                       std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(sqlite_text(db));
  }
  return PrivateStatement(db, stmt);
}

PrivateStatement::PrivateStatement(PrivateStatement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), bind_error_(other.bind_error_) {
  // Finalizing null does nothing, so the moved-from object no longer touches the statement.
  other.stmt_ = nullptr;
}

PrivateStatement::~PrivateStatement() { sqlite3_finalize(stmt_); }

PrivateStatement& PrivateStatement::bind_text(int index, std::string_view text) {
  const int rc =
      sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  // The first failure is kept, so a chain of binds needs one check, in step.
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

std::expected<bool, std::string> PrivateStatement::step() {
  if (bind_error_ != 0) return std::unexpected(sqlite3_errstr(bind_error_));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_text(db_));
}

void PrivateStatement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset alone keeps the old parameters bound.
  sqlite3_clear_bindings(stmt_);
  bind_error_ = 0;
}

std::optional<std::string> PrivateStatement::text(int column) const {
  // The type is tested first because sqlite3_column_text would convert a number instead of
  // refusing it.
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

}  // namespace kiv::ai
