// The mail store's SQLite connections: the one writing connection the setup
// hook opens, read-only reader connections, the mapping of SQLite failures
// into `MailError`, and the small statement and transaction wrappers every
// store operation is written with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "mail-core/mail_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kiv::store {

struct StatementCache;

using mail::MailError;

template <class T>
using Result = std::expected<T, MailError>;

inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr std::string_view kStoreFileName = "kiv-mail.db";

// The store handle: the database file's path and one connection. Moving it
// moves the connection; dropping it closes the connection.
class MailStore {
 public:
  MailStore(MailStore&&) noexcept = default;
  MailStore& operator=(MailStore&&) noexcept = default;

  const std::string& path() const { return path_; }
  sqlite3* db() const { return db_.get(); }
  StatementCache* cache() const { return cache_.get(); }
  // Whether the connection has the top-N ranking function (fts_rank.h).
  bool has_top_rank() const { return top_rank_; }

 private:
  friend Result<MailStore> open_main_store(const std::string& path);
  friend Result<MailStore> open_store_connection(const std::string& path);
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  struct CacheDeleter {
    void operator()(StatementCache* cache) const;
  };
  MailStore(std::string path, sqlite3* db);

  std::string path_;
  std::unique_ptr<sqlite3, Closer> db_;
  // Declared after the connection: its statements are finalised first.
  std::unique_ptr<StatementCache, CacheDeleter> cache_;
  bool top_rank_ = false;
};

// Process-wide SQLite settings, for a program's main() before it starts a
// thread or opens a store (SQLite takes them only before its first use, and
// the call is not thread-safe). Memory statistics go off: nothing here reads
// them, and keeping them takes a global mutex at every allocation, which a
// ranked full-text search makes per match.
void configure_sqlite_library();

// The writing connection: read-write, created when missing, URI names
// allowed, no SQLite-level mutex (the store lock serialises its use), busy
// timeout 5000 ms, write-ahead logging and foreign keys on. The schema is
// not touched here (see storage_schema.h).
Result<MailStore> open_main_store(const std::string& path);

// A reader connection: read-only, never creates the file, busy timeout
// 5000 ms, no pragma changes.
Result<MailStore> open_store_connection(const std::string& path);

// A `Storage` error carrying the connection's last SQLite message.
MailError mail_error_from_sqlite(sqlite3* db);
// A `Storage` error for a result code when no connection message applies.
MailError mail_error_from_sqlite_code(int code);

// `text` as a LIKE pattern that matches only itself under ESCAPE '\':
// '%', '_' and '\' are each preceded by a backslash.
std::string escape_like(std::string_view text);

// Runs statements separated by semicolons, none of which return rows.
Result<void> execute_batch(const MailStore& store, std::string_view sql);

// A prepared statement. Binding and column reads keep the first failure
// and report it from `step`/`run` (binds) or `row_status` (columns), so a
// row can be read field by field without a check after each call.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in "?1".
  Statement& bind_text(int index, std::string_view text);
  Statement& bind_optional_text(int index, const std::optional<std::string>& text);
  Statement& bind_int(int index, std::int64_t value);
  Statement& bind_null(int index);
  Statement& bind_blob(int index, std::span<const std::uint8_t> bytes);

  // true: a row is ready to be read; false: the statement is done.
  Result<bool> step();
  // Steps until done, ignoring any rows.
  Result<void> run();
  // Ready to run again with new bindings; also clears a kept failure.
  Statement& reset();

  // Columns are numbered from 0. A value of the wrong type, a NULL where a
  // value is needed, or an integer out of range is a failure of the row.
  std::string text(int column);
  std::optional<std::string> optional_text(int column);
  std::int64_t integer(int column);
  bool flag(int column);  // an integer; anything but 0 is true
  std::uint32_t u32(int column);
  template <class I>
  I integer_in(int column, I lo = std::numeric_limits<I>::min(),
               I hi = std::numeric_limits<I>::max()) {
    std::int64_t v = integer(column);
    if (!error_ && (v < static_cast<std::int64_t>(lo) || v > static_cast<std::int64_t>(hi))) {
      out_of_range(column, v);
      return I{};
    }
    return static_cast<I>(v);
  }
  // An integer moved into [lo, hi] when it lies outside.
  template <class I>
  I integer_clamped(int column, I lo = std::numeric_limits<I>::min(),
                    I hi = std::numeric_limits<I>::max()) {
    return static_cast<I>(std::clamp<std::int64_t>(integer(column), static_cast<std::int64_t>(lo),
                                                   static_cast<std::int64_t>(hi)));
  }
  double real(int column);  // REAL as it is, INTEGER converted
  std::optional<std::vector<std::uint8_t>> optional_blob(int column);
  std::vector<std::uint8_t> blob(int column);
  bool is_null(int column) const;

  // Marks the current row as failed with a text of the caller's.
  void fail_row(std::string text);
  // The first failure since the last call (or reset), which it clears.
  Result<void> row_status();

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend Result<Statement> prepare(const MailStore& store, std::string_view sql);

  Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache)
      : db_(db), stmt_(stmt), cache_(cache) {}
  void bound(int rc);
  void release();
  bool expect_type(int column, int type);
  void out_of_range(int column, std::int64_t value);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* cache_ = nullptr;  // where the statement goes back when done
  std::optional<MailError> error_;
};

// Statements are kept per connection once done and handed out again for
// the same text (up to a bound on distinct texts), reset and unbound.
Result<Statement> prepare(const MailStore& store, std::string_view sql);

// The first column of `sql`'s first row as a flag (false for no row), for
// the open step's questions of the schema ("SELECT EXISTS(... sqlite_master
// ...)"). The statement is done on return, so a drop may follow.
Result<bool> schema_has(const MailStore& store, std::string_view sql);

// Runs one statement whose only parameter, ?1, is `text`, ignoring any rows.
Result<void> run_with_text(const MailStore& store, std::string_view sql, std::string_view text);

// Every row mapped by `read(statement)`, in result order; the first row
// that cannot be stepped or read ends it with no partial list.
template <class F>
auto collect_rows(Statement& stmt, F&& read)
    -> Result<std::vector<std::invoke_result_t<F&, Statement&>>> {
  std::vector<std::invoke_result_t<F&, Statement&>> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto item = read(stmt);
    if (auto ok = stmt.row_status(); !ok) return std::unexpected(std::move(ok.error()));
    out.push_back(std::move(item));
  }
}

// The first row mapped by `read(statement)`, or nothing when there is none.
template <class F>
auto first_row(Statement& stmt, F&& read)
    -> Result<std::optional<std::invoke_result_t<F&, Statement&>>> {
  using T = std::invoke_result_t<F&, Statement&>;
  auto row = stmt.step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<T>();
  auto item = read(stmt);
  if (auto ok = stmt.row_status(); !ok) return std::unexpected(std::move(ok.error()));
  return std::optional<T>(std::move(item));
}

// One transaction on a connection. Rolled back when dropped without a
// successful `commit`.
class Transaction {
 public:
  // `begin` is the statement that opens it ("BEGIN", "BEGIN DEFERRED", …).
  static Result<Transaction> begin(const MailStore& store, std::string_view begin = "BEGIN");
  // A savepoint: atomic on its own, and nested inside a transaction the
  // caller already holds (committed or rolled back with it).
  static Result<Transaction> savepoint(const MailStore& store);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  Transaction(const MailStore* store, bool savepoint) : store_(store), savepoint_(savepoint) {}
  void roll_back();
  const MailStore* store_;
  bool savepoint_ = false;
};

}  // namespace kiv::store
