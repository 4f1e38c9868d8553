// One SQLite connection on the private AI store and the few statement
// helpers the journal and the store's set-up need.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace kiv::ai {

struct PrivateDbCloser {
  void operator()(sqlite3* db) const;
};
using PrivateConnection = std::unique_ptr<sqlite3, PrivateDbCloser>;

inline constexpr int kPrivateBusyTimeoutMs = 5000;

// Read-write, created when missing, URI names, no SQLite mutex (each
// connection has a lock of its own) and never through a link at the file
// itself; the directory is resolved to its canonical form first. Errors
// are texts: "private database filename missing", "private database
// directory missing", the file system's or SQLite's.
std::expected<PrivateConnection, std::string> open_private_database(
    const std::filesystem::path& path);

// The connection's last SQLite message.
std::string sqlite_text(sqlite3* db);

// Statements separated by semicolons, none returning rows.
std::expected<void, std::string> run_batch(sqlite3* db, std::string_view sql);

class PrivateStatement {
 public:
  static std::expected<PrivateStatement, std::string> prepare(sqlite3* db, std::string_view sql);
  PrivateStatement(PrivateStatement&& other) noexcept;
  PrivateStatement& operator=(PrivateStatement&&) = delete;
  ~PrivateStatement();

  // Parameters from 1; a failed bind is reported by the next step.
  PrivateStatement& bind_text(int index, std::string_view text);
  // true: a row is ready; false: done.
  std::expected<bool, std::string> step();
  // The column as text; none when it holds another type.
  std::optional<std::string> text(int column) const;
  // Ready for the next use: no row pending, no parameter bound.
  void reset();

 private:
  PrivateStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int bind_error_ = 0;
};

}  // namespace kiv::ai
