// Real store files in a temporary directory for the store's tests, and a
// small writer of message rows (the sync pass writes them in production).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "mail-core/store/fts.h"
#include "mail-core/store/mail_store.h"
#include "mail-core/store/schema.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::store::testing {

// A migrated store on a fresh file.
class StoreTest : public ::testing::Test {
 protected:
  // The directory has to exist before the store is opened in it. A derived fixture that overrides
  // this must call it first, as store() has nothing to return until then.
  void SetUp() override {
    auto dir = kiv::testing::TempDir::create("kiv-store");
    ASSERT_TRUE(dir) << dir.error();
    dir_.emplace(std::move(*dir));
    // Takes the directory, not the file; db_path adds the file name for tests that need the full
    // path.
    auto opened = open_and_migrate_store(dir_->path().string());
    ASSERT_TRUE(opened) << format_mail_error(opened.error());
    store_.emplace(std::move(*opened));
  }

  // Valid only while store_ is filled, so not between a reset and the next emplace when a test
  // reopens the store.
  const MailStore& store() const { return *store_; }
  std::string db_path() const { return (dir_->path() / std::string(kStoreFileName)).string(); }

  // Runs statements that must succeed.
  void exec(std::string_view sql) {
    // The text may hold several statements separated by semicolons. A failed ASSERT returns from
    // exec only, and the calling test goes on with the failure recorded.
    auto done = execute_batch(store(), sql);
    ASSERT_TRUE(done) << format_mail_error(done.error()) << "\n" << sql;
  }

  // Gives the first column of the first row. EXPECT is used because ASSERT needs a function
  // returning void; after a recorded failure the result is -1.
  std::int64_t query_int(std::string_view sql) {
    auto stmt = prepare(store(), sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt) return -1;
    auto v = first_row(*stmt, [](Statement& r) { return r.integer(0); });
    // The outer check is for a failed query, the inner one for a query that gave no row.
    EXPECT_TRUE(v && *v) << sql;
    return v && *v ? **v : -1;
  }

  // Declared before store_ because members are destroyed in reverse order: the store goes first,
  // then the directory that holds its file.
  std::optional<kiv::testing::TempDir> dir_;
  std::optional<MailStore> store_;
};

// Inserts an account row with the defaults of the late columns.
inline void add_account(const MailStore& store, std::string_view id,
                        std::string_view email = "me@example.test") {
  auto stmt = prepare(store,
                      "INSERT INTO accounts (id, display_name, email, imap_host, imap_port, "
                      "imap_tls, smtp_host, smtp_port, smtp_tls, auth_method) "
                      "VALUES (?1, 'Me', ?2, 'imap.example.test', 993, 'ssl', "
                      "'smtp.example.test', 465, 'ssl', 'password')");
  ASSERT_TRUE(stmt);
  stmt->bind_text(1, id).bind_text(2, email);
  ASSERT_TRUE(stmt->run());
}

// The path also serves as the name, through ?3 used twice. Without special_use the column is NULL.
inline void add_folder(const MailStore& store, std::string_view id, std::string_view account,
                       std::string_view path, std::optional<std::string> special_use = {}) {
  auto stmt = prepare(store,
                      "INSERT INTO folders (id, account_id, name, path, special_use) "
                      "VALUES (?1, ?2, ?3, ?3, ?4)");
  ASSERT_TRUE(stmt);
  stmt->bind_text(1, id)
      .bind_text(2, account)
      .bind_text(3, path)
      .bind_optional_text(4, special_use);
  ASSERT_TRUE(stmt->run());
}

// Defaults let a test name just the fields it cares about. Designated initializers must follow
// declaration order, so moving a member breaks the callers that name it.
struct TestMessage {
  std::string id{};
  std::string account{};
  std::string folder{};
  std::int64_t uid = 1;
  std::string subject{};
  std::string from_name{};
  std::string from_addr{};
  std::optional<std::string> to_addr{};
  std::optional<std::string> date{};
  bool seen = false;
  bool deleted = false;
  std::string preview{};
  std::string body{};  // full-text only
  // Set to false to store the row without a full-text entry.
  bool index = true;
};

// The message row and its full-text entry in one transaction (a savepoint,
// so a test may batch many inside its own).
inline void add_message(const MailStore& store, const TestMessage& m) {
  // The commit at the end is reached only if the row and, when asked for, its index entry were
  // both written.
  auto tx = Transaction::savepoint(store);
  ASSERT_TRUE(tx);
  auto stmt = prepare(store,
                      "INSERT INTO messages (id, account_id, folder_id, uid, subject, from_name, "
                      "from_addr, to_addr, date, seen, deleted, preview) "
                      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
  ASSERT_TRUE(stmt);
  // The numbers follow the column list above. A missing recipient or date is stored as NULL, not
  // as empty text, which lets tests cover undated mail.
  stmt->bind_text(1, m.id)
      .bind_text(2, m.account)
      .bind_text(3, m.folder)
      .bind_int(4, m.uid)
      .bind_text(5, m.subject)
      .bind_text(6, m.from_name)
      .bind_text(7, m.from_addr)
      .bind_optional_text(8, m.to_addr)
      .bind_optional_text(9, m.date)
      .bind_int(10, m.seen)
      .bind_int(11, m.deleted)
      .bind_text(12, m.preview);
  auto ran = stmt->run();
  ASSERT_TRUE(ran) << format_mail_error(ran.error());
  if (m.index) {
    // The index entry takes plain text, so a missing recipient is passed as an empty string here.
    auto indexed = store_fts_index_message(
        store, m.id, {m.subject, m.from_addr, m.to_addr.value_or(""), m.body, m.preview});
    ASSERT_TRUE(indexed) << format_mail_error(indexed.error());
  }
  ASSERT_TRUE(tx->commit());
}

}  // namespace kiv::store::testing
