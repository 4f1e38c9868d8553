/*
 * Wraps one SQLite connection together with its statement cache, its error texts and its
 * transactions. A statement's path starts in prepare, which takes an idle one from the cache or
 * compiles a new one; the caller binds, steps and reads columns, and release hands it back or
 * finalises it. Failures of binds and column reads are held in the Statement until step or
 * row_status reports them. The cache has no lock, so a store and its statements need to be used by
 * one thread at a time. Statements and transactions point into their store and must end before it
 * does.
 */
#include "mail-core/store/mail_store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mail-core/store/fts_rank.h"

namespace kiv::store {

// Idle prepared statements of one connection, by their text.
struct StatementCache {
  // Bounds the distinct texts, not the statements: one text can have several when its users
  // overlap.
  static constexpr std::size_t kMaxTexts = 64;
  // An entry with an empty list is a known text whose statements are all handed out; it still
  // counts towards the bound.
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle;
  std::unordered_map<sqlite3_stmt*, std::string> texts;  // handed out, with their text

  // Finalises idle statements only. One still handed out belongs to its Statement, whose release()
  // calls into this cache, so it must be gone by now.
  ~StatementCache() {
    for (auto& [text, stmts] : idle) {
      for (auto* stmt : stmts) sqlite3_finalize(stmt);
    }
  }

  // Takes a statement back; false when it is not one of the cache's.
  bool give_back(sqlite3_stmt* stmt) {
    auto it = texts.find(stmt);
    if (it == texts.end()) return false;
    // Resetting ends the statement's read and its hold on locks; clearing the bindings frees the
    // copied values, so the next user starts with every parameter NULL.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    idle[std::move(it->second)].push_back(stmt);
    texts.erase(it);
    return true;
  }
};

namespace {

// Names a column's storage class for the message that expect_type builds.
std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Opens with the given flags and a busy timeout; the half-open connection is
// closed on any failure.
Result<sqlite3*> open_with(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and its message must be read
    // before the close. Without a handle only the result code is left, and closing null does
    // nothing.
    MailError error = db ? mail_error_from_sqlite(db) : mail_error_from_sqlite_code(rc);
    sqlite3_close(db);
    return std::unexpected(std::move(error));
  }
  if (sqlite3_busy_timeout(db, kBusyTimeoutMs) != SQLITE_OK) {
    MailError error = mail_error_from_sqlite(db);
    sqlite3_close(db);
    return std::unexpected(std::move(error));
  }
  return db;
}

}  // namespace

void configure_sqlite_library() {
  // Refused once SQLite has been initialised; the defaults then stay.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

// The v2 close waits for statements not yet finalised instead of refusing to close.
void MailStore::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void MailStore::CacheDeleter::operator()(StatementCache* cache) const { delete cache; }

// Takes ownership of `db`. The ranking function is registered per connection, so this happens for
// writer and reader alike.
MailStore::MailStore(std::string path, sqlite3* db)
    : path_(std::move(path)),
      db_(db),
      cache_(new StatementCache),
      top_rank_(register_top_rank_function(db)) {}

Result<MailStore> open_main_store(const std::string& path) {
  auto db = open_with(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::unexpected(std::move(db.error()));
  MailStore store(path, *db);
  // The journal mode SQLite reports back is not examined.
  if (auto wal = execute_batch(store, "PRAGMA journal_mode=WAL"); !wal) {
    return std::unexpected(std::move(wal.error()));
  }
  // Foreign key enforcement is a setting of the connection, not of the file, so it has to be made
  // at each open; ON DELETE CASCADE depends on it.
  if (auto fk = execute_batch(store, "PRAGMA foreign_keys=ON"); !fk) {
    return std::unexpected(std::move(fk.error()));
  }
  return store;
}

Result<MailStore> open_store_connection(const std::string& path) {
  auto db = open_with(path, SQLITE_OPEN_READONLY);
  if (!db) return std::unexpected(std::move(db.error()));
  return MailStore(path, *db);
}

// The message lasts only until the next call on the connection, so build the error before doing
// anything else with it.
MailError mail_error_from_sqlite(sqlite3* db) { return MailError::storage(sqlite3_errmsg(db)); }

MailError mail_error_from_sqlite_code(int code) { return MailError::storage(sqlite3_errstr(code)); }

std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The backslash is escaped too, or it would act on the character after it: 50%_a becomes
    // 50\%\_a.
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Stops at the first statement that fails. Those before it keep their effect unless the caller has
// a transaction open around the batch.
Result<void> execute_batch(const MailStore& store, std::string_view sql) {
  // sqlite3_exec needs a terminated text; batches are short.
  std::string text(sql);
  // Rows (PRAGMA journal_mode answers one) are ignored by the null callback.
  if (sqlite3_exec(store.db(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(mail_error_from_sqlite(store.db()));
  }
  return {};
}

Result<bool> schema_has(const MailStore& store, std::string_view sql) {
  auto stmt = prepare(store, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = first_row(*stmt, [](Statement& r) { return r.flag(0); });
  if (!row) return std::unexpected(std::move(row.error()));
  return row->value_or(false);
}

Result<void> run_with_text(const MailStore& store, std::string_view sql, std::string_view text) {
  auto stmt = prepare(store, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, text);
  return stmt->run();
}

Result<Statement> prepare(const MailStore& store, std::string_view sql) {
  StatementCache* cache = store.cache();
  std::string text(sql);
  // A statement leaves the idle list while in use, so two live users of the same text never share
  // a cursor or bindings.
  if (auto it = cache->idle.find(text); it != cache->idle.end() && !it->second.empty()) {
    sqlite3_stmt* stmt = it->second.back();
    it->second.pop_back();
    cache->texts.emplace(stmt, std::move(text));
    return Statement(store.db(), stmt, cache);
  }
  sqlite3_stmt* stmt = nullptr;
  // Compiles only the first statement in `sql`; the tail pointer is null, so further text is
  // ignored. The persistent flag tells SQLite that the statement will be kept for long.
  int rc = sqlite3_prepare_v3(store.db(), sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(mail_error_from_sqlite(store.db()));
  }
  // SQLite reports success with no statement for blank or comment-only text.
  if (!stmt) return std::unexpected(MailError::storage("statement is empty"));
  // Texts built from search filters vary without end; only a bounded set
  // of texts is kept.
  bool keep = cache->idle.contains(text) || cache->idle.size() < StatementCache::kMaxTexts;
  // With no cache set, release() finalises the statement. With 64 texts known, a 65th is compiled
  // at every use, while the known ones are still reused.
  if (!keep) return Statement(store.db(), stmt, nullptr);
  // The entry is made now, before the statement comes back, so that the text counts towards the
  // bound at once.
  cache->idle.try_emplace(text);
  cache->texts.emplace(stmt, std::move(text));
  return Statement(store.db(), stmt, cache);
}

// A statement the cache does not know is finalised here. Clearing the pointer makes a second call,
// or one on a moved-from object, do nothing.
void Statement::release() {
  if (stmt_ && !(cache_ && cache_->give_back(stmt_))) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(other.cache_),
      error_(std::move(other.error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far goes back first, or it would be lost when the pointer is
    // overwritten.
    release();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = other.cache_;
    error_ = std::move(other.error_);
  }
  return *this;
}

Statement::~Statement() { release(); }

// The message is taken right away because later calls replace it. Only the first failure is kept,
// and step() reports it.
void Statement::bound(int rc) {
  if (rc != SQLITE_OK && !error_) error_ = mail_error_from_sqlite(db_);
}

Statement& Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away before the
  // statement runs.
  bound(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  return text ? bind_text(index, *text) : bind_null(index);
}

Statement& Statement::bind_int(int index, std::int64_t value) {
  bound(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_null(int index) {
  bound(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob still binds as a blob, not as NULL.
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  bound(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

// A kept failure is returned before SQLite is called, so a statement with a failed bind does not
// run. Reporting the failure also clears it.
Result<bool> Statement::step() {
  if (error_) return std::unexpected(*std::exchange(error_, std::nullopt));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(mail_error_from_sqlite(db_));
}

Result<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

Statement& Statement::reset() {
  // The return code is ignored: it only repeats the failure of the last step.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  error_.reset();
  return *this;
}

// The type is checked before the value is fetched, since SQLite would otherwise convert it
// silently. Once a failure is kept, later reads return their defaults, and the first message
// survives.
bool Statement::expect_type(int column, int type) {
  if (error_) return false;
  int actual = sqlite3_column_type(stmt_, column);
  if (actual == type) return true;
  const char* name = sqlite3_column_name(stmt_, column);
  error_ = MailError::storage(fmt::format("Invalid column type {} at index: {}, name: {}",
                                          type_name(actual), column, name ? name : ""));
  return false;
}

void Statement::out_of_range(int column, std::int64_t value) {
  if (!error_) {
    error_ = MailError::storage(fmt::format("Integer {} out of range at index {}", value, column));
  }
}

std::string Statement::text(int column) {
  if (!expect_type(column, SQLITE_TEXT)) return {};
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // Copied because SQLite's buffer lasts only until the next step. The length comes from SQLite,
  // so embedded zero bytes are kept.
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// Only NULL counts as absent; another wrong type still fails the row through text().
std::optional<std::string> Statement::optional_text(int column) {
  if (error_ || sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

// A 0 can also mean a failed read, so a value is to be trusted only after row_status() succeeds.
std::int64_t Statement::integer(int column) {
  if (!expect_type(column, SQLITE_INTEGER)) return 0;
  return sqlite3_column_int64(stmt_, column);
}

bool Statement::flag(int column) { return integer(column) != 0; }

// Accepts 0 to 4294967295; -1 or 4294967296 fails the row instead of wrapping.
std::uint32_t Statement::u32(int column) { return integer_in<std::uint32_t>(column); }

double Statement::real(int column) {
  if (!error_ && sqlite3_column_type(stmt_, column) == SQLITE_INTEGER) {
    return static_cast<double>(sqlite3_column_int64(stmt_, column));
  }
  if (!expect_type(column, SQLITE_FLOAT)) return 0;
  return sqlite3_column_double(stmt_, column);
}

std::vector<std::uint8_t> Statement::blob(int column) {
  if (!expect_type(column, SQLITE_BLOB)) return {};
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  // SQLite gives a null pointer for a zero-length blob, which is read as an empty vector and not
  // as a failure.
  return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>{};
}

std::optional<std::vector<std::uint8_t>> Statement::optional_blob(int column) {
  if (error_ || sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return blob(column);
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

void Statement::fail_row(std::string text) {
  if (!error_) error_ = MailError::storage(std::move(text));
}

// Taking the failure also clears it, so the caller may skip a bad row and step on to the next.
Result<void> Statement::row_status() {
  if (error_) return std::unexpected(*std::exchange(error_, std::nullopt));
  return {};
}

// One name serves nested savepoints, because SQLite applies RELEASE and ROLLBACK TO to the newest
// of that name. They must therefore end in reverse order of opening.
constexpr std::string_view kSavepoint = "kiv_store_write";

Result<Transaction> Transaction::begin(const MailStore& store, std::string_view begin) {
  if (auto started = execute_batch(store, begin); !started) {
    return std::unexpected(std::move(started.error()));
  }
  // Keeps the store's address, so the store must not be moved while the transaction is open.
  return Transaction(&store, false);
}

Result<Transaction> Transaction::savepoint(const MailStore& store) {
  if (auto started = execute_batch(store, fmt::format("SAVEPOINT {}", kSavepoint)); !started) {
    return std::unexpected(std::move(started.error()));
  }
  return Transaction(&store, true);
}

Transaction::Transaction(Transaction&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)), savepoint_(other.savepoint_) {}

void Transaction::roll_back() {
  if (savepoint_) {
    // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then removes it.
    std::string sql = fmt::format("ROLLBACK TO {0}; RELEASE {0}", kSavepoint);
    sqlite3_exec(store_->db(), sql.c_str(), nullptr, nullptr, nullptr);
  } else if (!sqlite3_get_autocommit(store_->db())) {
    // Reached only while a transaction is open: SQLite ends one by itself after some errors, and a
    // ROLLBACK would then fail.
    sqlite3_exec(store_->db(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

Transaction::~Transaction() {
  if (store_) roll_back();
}

Result<void> Transaction::commit() {
  if (!store_) return std::unexpected(MailError::internal("transaction already ended"));
  auto done = execute_batch(
      *store_, savepoint_ ? fmt::format("RELEASE {}", kSavepoint) : std::string("COMMIT"));
  // A failed COMMIT can leave the transaction open; end it here.
  if (!done) roll_back();
  // Ended on success and failure alike, so the destructor does not roll back again and a second
  // commit gets the error above.
  store_ = nullptr;
  return done;
}

}  // namespace kiv::store
