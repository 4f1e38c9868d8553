// The migration ladder on real files: a new file, stores built to every
// earlier version by the ladder's own steps, a current store, and steps
// that stop half-way.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mail-core/store/schema.h"
#include "mail-core/tests/store/fixture.h"

namespace kiv::store {
namespace {

using Columns = std::vector<std::string>;

// "name|type|notnull|default|pk" per column, in declaration order.
const std::map<std::string, Columns>& expected_tables() {
  // Built once, on the first call. The map keeps its names in byte order, which is also how ORDER
  // BY name sorts them, so the two lists can be compared directly. Defaults appear as SQLite
  // stores their SQL text, hence the quotes in 'system'. The last field is the column's place in
  // the primary key, so message_labels has 1 and 2 for its two-column key. A TEXT primary key
  // shows notnull 0 unless it was declared NOT NULL, because SQLite does not imply it.
  static const std::map<std::string, Columns> tables = {
      {"accounts",
       {"id|TEXT|0||1", "display_name|TEXT|1||0", "email|TEXT|1||0", "imap_host|TEXT|1||0",
        "imap_port|INTEGER|1||0", "imap_tls|TEXT|1||0", "smtp_host|TEXT|1||0",
        "smtp_port|INTEGER|1||0", "smtp_tls|TEXT|1||0", "auth_method|TEXT|1||0",
        "color_index|INTEGER|1|0|0", "signature|TEXT|0||0", "disabled|INTEGER|1|0|0",
        "oauth_client_id|TEXT|0||0", "smtp_route|TEXT|1|'system'|0", "use_proxy|INTEGER|1|0|0"}},
      {"folders",
       {"id|TEXT|0||1", "account_id|TEXT|1||0", "name|TEXT|1||0", "path|TEXT|1||0",
        "special_use|TEXT|0||0", "uid_validity|INTEGER|1|0|0", "last_seen_uid|INTEGER|1|0|0",
        "unread_count|INTEGER|1|0|0", "total_count|INTEGER|1|0|0", "subscribed|INTEGER|1|1|0"}},
      {"messages",
       {"id|TEXT|0||1", "account_id|TEXT|1||0", "folder_id|TEXT|1||0", "uid|INTEGER|1||0",
        "message_id|TEXT|0||0", "subject|TEXT|1|''|0", "from_name|TEXT|1|''|0",
        "from_addr|TEXT|1|''|0", "date|TEXT|0||0", "seen|INTEGER|1|0|0", "flagged|INTEGER|1|0|0",
        "deleted|INTEGER|1|0|0", "draft|INTEGER|1|0|0", "size|INTEGER|1|0|0",
        "has_attachments|INTEGER|1|0|0", "preview|TEXT|1|''|0", "raw|BLOB|0||0",
        "to_addr|TEXT|0||0"}},
      {"message_bodies",
       {"message_pk|TEXT|0||1", "text_body|TEXT|0||0", "html_body|TEXT|0||0",
        "truncated|INTEGER|1|0|0"}},
      {"attachments",
       {"id|TEXT|0||1", "message_pk|TEXT|1||0", "filename|TEXT|1||0", "mime|TEXT|1||0",
        "size|INTEGER|1|0|0", "cid|TEXT|0||0", "path|TEXT|0||0", "dangerous|INTEGER|1|0|0"}},
      {"pending_ops",
       {"id|TEXT|0||1", "account_id|TEXT|1||0", "kind|TEXT|1||0", "uid|INTEGER|1||0",
        "folder_id|TEXT|1||0", "payload|TEXT|0||0", "retries|INTEGER|1|0|0",
        "created_at|TEXT|1|datetime('now')|0"}},
      {"fts_index", {"message_pk|TEXT|0||1", "fts_rowid|INTEGER|1||0"}},
      {"ai_vectors",
       {"message_pk|TEXT|0||1", "model|TEXT|1||0", "dim|INTEGER|1|0|0", "vec|BLOB|1||0",
        "updated_at|INTEGER|1|0|0"}},
      {"ai_settings", {"key|TEXT|0||1", "value|TEXT|1||0", "updated_at|INTEGER|1|0|0"}},
      {"message_labels",
       {"message_pk|TEXT|1||1", "label|TEXT|1||2", "source|TEXT|1|'user'|0", "at|INTEGER|1|0|0"}},
      {"label_rules",
       {"id|TEXT|0||1", "account_id|TEXT|1|''|0", "match_kind|TEXT|1||0", "match_value|TEXT|1||0",
        "label|TEXT|1||0", "builtin|INTEGER|1|0|0", "hits|INTEGER|1|0|0",
        "created_at|INTEGER|1|0|0"}},
      {"label_corrections",
       {"message_pk|TEXT|1||1", "from_addr|TEXT|1||0", "old_label|TEXT|1|''|0",
        "new_label|TEXT|1||2", "at|INTEGER|1|0|0"}},
      {"unsubscribe_headers",
       {"message_pk|TEXT|0||1", "mailto|TEXT|1|''|0", "http|TEXT|1|''|0",
        "one_click|INTEGER|1|0|0"}},
      {"ai_events",
       {"id|TEXT|0||1", "title|TEXT|1|''|0", "start_at|INTEGER|1||0", "end_at|INTEGER|0||0",
        "all_day|INTEGER|1|0|0", "location|TEXT|1|''|0", "description|TEXT|1|''|0",
        "rrule|TEXT|1|''|0", "source|TEXT|1|'ics'|0", "source_message|TEXT|1|''|0",
        "confidence|INTEGER|1|100|0", "confirmed|INTEGER|1|0|0", "remind_minutes|INTEGER|1|15|0",
        "muted|INTEGER|1|0|0", "approximate|INTEGER|1|0|0", "created_at|INTEGER|1|0|0"}},
      {"ai_commitments",
       {"id|TEXT|0||1", "contact_addr|TEXT|1|''|0", "message_id|TEXT|1|''|0", "who|TEXT|1|'them'|0",
        "what|TEXT|1|''|0", "due_hint|TEXT|1|''|0", "confidence|INTEGER|1|0|0",
        "status|TEXT|1|'pending'|0", "derived_event_id|TEXT|1|''|0", "created_at|INTEGER|1|0|0"}},
      {"local_drafts",
       {"id|TEXT|0||1", "account_id|TEXT|1||0", "to_addr|TEXT|1|''|0", "cc|TEXT|1|''|0",
        "bcc|TEXT|1|''|0", "subject|TEXT|1|''|0", "body|TEXT|1|''|0", "html|INTEGER|1|0|0",
        "in_reply_to|TEXT|1|''|0", "updated_at|TEXT|1|strftime('%Y-%m-%dT%H:%M:%SZ','now')|0",
        "attachments_json|TEXT|1|'[]'|0", "origin_message_id|TEXT|0||0"}},
      {"outgoing_attachments",
       {"id|TEXT|0||1", "account_id|TEXT|1||0", "filename|TEXT|1||0", "mime|TEXT|1||0",
        "content|BLOB|1||0"}},
      {"sent_archives",
       {"id|TEXT|0||1", "account_id|TEXT|1||0", "raw|TEXT|1||0", "folder_path|TEXT|1|''|0",
        "state|TEXT|1||0", "updated_at|INTEGER|1||0"}},
      {"confirmed_message_moves",
       {"message_pk|TEXT|0||1", "uid_validity|INTEGER|1||0", "confirmed_at|INTEGER|1||0"}},
      // The full-text table as its columns; its options are checked apart.
      {"fts", {"subject||0||0", "from_addr||0||0", "to_addr||0||0", "body||0||0", "preview||0||0"}},
      // Ours, beside the versioned schema: the search's word bound, its keys
      // (AUTOINCREMENT keeps sqlite_sequence), the queue of changed rows and
      // the refresh's high-water rowid.
      {"search_bound_text", {"subject||0||0", "preview||0||0"}},
      {"search_bound_people", {"from_name||0||0", "from_addr||0||0"}},
      {"search_bound_rows", {"id|INTEGER|0||1", "message_pk|TEXT|1||0"}},
      {"search_bound_pending", {"id|INTEGER|0||1", "message_pk|TEXT|1||0"}},
      {"search_bound_mark", {"id|INTEGER|0||1", "covered_rowid|INTEGER|1||0"}},
      {"flag_refresh_mark",
       {"folder_id|TEXT|0||1", "uid_validity|INTEGER|1||0", "highest_modseq|INTEGER|1||0",
        "covered_rowid|INTEGER|1|0|0"}},
      // The cleanup's local removals.
      {"local_removals",
       {"message_pk|TEXT|0||1", "uid_validity|INTEGER|1||0", "removed_at|INTEGER|1||0"}},
      {"sqlite_sequence", {"name||0||0", "seq||0||0"}},
  };
  return tables;
}

// index name → "table(columns)"
const std::map<std::string, std::string>& expected_indexes() {
  // The column lists must be written with a comma and a space, as expect_current_schema joins
  // them, and in index order: an index on the same columns in another order serves other queries
  // and has to fail the comparison.
  static const std::map<std::string, std::string> indexes = {
      {"idx_message_labels_label", "message_labels(label)"},
      {"idx_label_corrections_from", "label_corrections(from_addr)"},
      {"idx_ai_events_start", "ai_events(start_at)"},
      {"idx_ai_events_src", "ai_events(source_message)"},
      {"idx_ai_commitments_contact", "ai_commitments(contact_addr)"},
      {"idx_fts_index_rowid", "fts_index(fts_rowid)"},
      {"idx_ai_vectors_model", "ai_vectors(model)"},
      {"idx_local_drafts_account", "local_drafts(account_id, updated_at)"},
      // Ours, beside the versioned schema: a folder's messages by UID, with
      // what the flag refresh and the counts read of them.
      {"idx_messages_folder_flags", "messages(folder_id, uid, seen, flagged, deleted, draft, id)"},
      // Structured search by uid (within one account too, equal UIDs by
      // folder), and a message's attachments.
      {"idx_messages_uid", "messages(uid)"},
      {"idx_messages_account_uid", "messages(account_id, uid, folder_id)"},
      {"idx_attachments_message", "attachments(message_pk)"},
  };
  return indexes;
}

// Returns only the first column, as text, so a query that needs several values joins them in SQL,
// as smtp_route || use_proxy does below. On an error the test is marked as failed and the list is
// empty.
std::vector<std::string> strings(const MailStore& store, std::string_view sql) {
  auto stmt = prepare(store, sql);
  EXPECT_TRUE(stmt) << sql;
  if (!stmt) return {};
  auto rows = collect_rows(*stmt, [](Statement& r) { return r.text(0); });
  EXPECT_TRUE(rows) << sql << ": " << format_mail_error(rows.error());
  return rows ? *rows : std::vector<std::string>{};
}

// Builds the strings that expected_tables holds. The default is wrapped in COALESCE because
// joining a NULL would make the whole string NULL, and notnull is quoted because it is an SQLite
// keyword. A table that does not exist gives no rows, hence an empty list.
Columns table_info(const MailStore& store, const std::string& table) {
  auto stmt = prepare(store,
                      "SELECT name || '|' || type || '|' || \"notnull\" || '|' || "
                      "COALESCE(dflt_value, '') || '|' || pk FROM pragma_table_info(?1)");
  EXPECT_TRUE(stmt);
  stmt->bind_text(1, table);
  auto rows = collect_rows(*stmt, [](Statement& r) { return r.text(0); });
  EXPECT_TRUE(rows);
  return rows ? *rows : Columns{};
}

// The whole schema against the expected one: the tables and their columns,
// the named indexes, and the full-text table's options.
void expect_current_schema(const MailStore& store) {
  // If the version cannot be read the check stops here; a wrong version is reported and the
  // comparison goes on, to show what else differs.
  auto version = read_schema_version(store);
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, kSchemaVersion);

  // FTS5 keeps its data in shadow tables named after it.
  std::vector<std::string> tables =
      strings(store,
              "SELECT name FROM sqlite_master WHERE type='table' AND name NOT IN "
              "('fts_data','fts_idx','fts_content','fts_docsize','fts_config') AND name NOT "
              "LIKE 'search\\_bound\\_%\\_%' ESCAPE '\\' ORDER BY name");
  // The whole lists are compared, so a table nobody expects fails just as a missing one does.
  std::vector<std::string> want_tables;
  for (const auto& [name, _] : expected_tables()) want_tables.push_back(name);
  EXPECT_EQ(tables, want_tables);
  for (const auto& [name, columns] : expected_tables()) {
    EXPECT_EQ(table_info(store, name), columns) << name;
  }

  std::map<std::string, std::string> indexes;
  // Indexes that SQLite makes by itself for primary keys and unique columns have no SQL text, so
  // this condition leaves them out.
  for (const auto& name :
       strings(store, "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL")) {
    auto stmt = prepare(store, "SELECT tbl_name FROM sqlite_master WHERE name=?1");
    stmt->bind_text(1, name);
    auto table = first_row(*stmt, [](Statement& r) { return r.text(0); });
    // The order by seqno gives the index's own column order, which decides what it can be used
    // for.
    auto cols = strings(store, "SELECT name FROM pragma_index_info('" + name + "') ORDER BY seqno");
    std::string joined;
    for (const auto& c : cols) joined += (joined.empty() ? "" : ", ") + c;
    // For idx_local_drafts_account this gives "local_drafts(account_id, updated_at)". The double
    // dereference goes through the result and then through the optional row.
    indexes[name] = **table + "(" + joined + ")";
  }
  EXPECT_EQ(indexes, expected_indexes());

  // Column information does not show the tokenizer or the content option, so they are looked up in
  // the text of the CREATE statement.
  auto fts_sql = strings(store, "SELECT sql FROM sqlite_master WHERE name='fts'");
  ASSERT_EQ(fts_sql.size(), 1u);
  EXPECT_NE(fts_sql[0].find("tokenize='unicode61 remove_diacritics 2'"), std::string::npos);
  EXPECT_EQ(fts_sql[0].find("content=''"), std::string::npos) << "rows must be deletable";
  // These settings are kept in the table's own configuration and not in its CREATE text. The
  // version row is FTS5's own and is left out.
  EXPECT_EQ(strings(store, "SELECT k || '=' || v FROM fts_config WHERE k<>'version' ORDER BY k"),
            (std::vector<std::string>{"automerge=16", "hashsize=8388608"}));

  // This loop would pass on no rows at all, but the table list above already requires both tables.
  for (const std::string& sql : strings(store,
                                        "SELECT sql FROM sqlite_master WHERE name IN "
                                        "('search_bound_text', 'search_bound_people')")) {
    EXPECT_NE(sql.find("tokenize='trigram'"), std::string::npos) << sql;
  }
  EXPECT_EQ(strings(store, "SELECT name FROM sqlite_master WHERE type='trigger' ORDER BY name"),
            (std::vector<std::string>{
                "flag_refresh_mark_folder_delete", "flag_refresh_mark_folder_update",
                "flag_refresh_mark_message_gone", "flag_refresh_mark_message_update",
                "flag_refresh_mark_move_insert", "flag_refresh_mark_move_update",
                "flag_refresh_mark_queue_delete", "flag_refresh_mark_queue_update",
                "search_bound_queue_delete", "search_bound_queue_update"}))
      << "an insert queues nothing for the search bound: a new row is pending by its rowid";

  // Foreign keys and the checks of the late account columns are in force.
  auto fk = prepare(store, "PRAGMA foreign_keys");
  // SQLite keeps this setting per connection and not in the file, so this tests how the store was
  // opened, not what the migration wrote.
  auto on = first_row(*fk, [](Statement& r) { return r.integer(0); });
  EXPECT_EQ(on->value_or(0), 1);
}

// Gives each test a directory of its own but opens no store, since how the file is created and
// opened is what the tests vary.
class StoreFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = kiv::testing::TempDir::create("kiv-ladder");
    ASSERT_TRUE(dir) << dir.error();
    // The directory can be made only here, where a failure can be asserted, so the member is an
    // optional that is filled by a move.
    dir_.emplace(std::move(*dir));
  }
  // The name must be the one open_and_migrate_store uses inside the directory it is given, because
  // some tests create the store through the directory and then open this path.
  std::string path() const { return (dir_->path() / "kiv-mail.db").string(); }

  // A store at `version`, built by the ladder's own steps.
  MailStore at_version(int version) {
    // Opening applies no step, so version 0 means a file without any table from the ladder. The
    // steps have to run in ascending order, as each builds on the tables the earlier ones left.
    auto store = open_main_store(path());
    EXPECT_TRUE(store);
    for (int step = 1; step <= version; ++step) {
      auto done = apply_migration_step(*store, step);
      EXPECT_TRUE(done) << step << ": " << format_mail_error(done.error());
    }
    // The store sits inside the result object, so it has to be moved out explicitly.
    return std::move(*store);
  }

  // Takes several statements in one string. As with any ASSERT in a helper, a failure ends the
  // helper and not the test that called it.
  void exec(const MailStore& store, std::string_view sql) {
    auto done = execute_batch(store, sql);
    ASSERT_TRUE(done) << format_mail_error(done.error());
  }

  std::optional<kiv::testing::TempDir> dir_;
};

TEST_F(StoreFile, NewFileReachesTheCurrentSchema) {
  // Neither directory exists yet, so the opening has to create the whole path and not just the
  // file.
  auto store = open_and_migrate_store((dir_->path() / "nested" / "data").string());
  ASSERT_TRUE(store) << format_mail_error(store.error());
  expect_current_schema(*store);
  // The writing connection runs in write-ahead mode.
  auto mode = strings(*store, "PRAGMA journal_mode");
  ASSERT_EQ(mode.size(), 1u);
  EXPECT_EQ(mode[0], "wal");
}

// Joins the detail texts of SQLite's plan (column 3) into one string that can be searched. EXPLAIN
// QUERY PLAN does not run the statement, so its parameters can stay unbound and even the DELETE is
// harmless here.
std::string query_plan(const MailStore& store, std::string_view sql) {
  auto explain = prepare(store, std::string("EXPLAIN QUERY PLAN ") + std::string(sql));
  EXPECT_TRUE(explain) << sql;
  if (!explain) return {};
  auto steps = collect_rows(*explain, [](Statement& r) { return r.text(3); });
  EXPECT_TRUE(steps) << sql;
  std::string plan;
  for (const auto& step : steps.value_or(std::vector<std::string>{})) plan += step + "; ";
  return plan;
}

// A folder's messages are found through the folder index, in UID order, so
// the first page costs the same in a folder of any size; what reads only the
// index's columns (the counts, the ids of a page, the flag refresh's walk)
// never reads a row, which carries its raw message.
TEST_F(StoreFile, FolderReadsUseTheFolderIndex) {
  auto store = open_and_migrate_store(dir_->path().string());
  ASSERT_TRUE(store) << format_mail_error(store.error());
  struct Read {
    const char* sql;
    bool covered;
  };
  // A read is covered when the index holds every column it needs. The one that selects subject and
  // preview is not: it still finds its rows and their order through the index but has to fetch
  // each row.
  const Read reads[] = {
      {"SELECT id FROM messages WHERE folder_id=?1 AND deleted=0 ORDER BY uid DESC LIMIT ?2 "
       "OFFSET ?3",
       true},
      {"SELECT id, uid FROM messages WHERE folder_id=?1 AND seen=0 AND deleted=0 ORDER BY uid "
       "DESC LIMIT 1",
       true},
      {"SELECT COUNT(*) FROM messages WHERE folder_id=?1 AND seen=0 AND deleted=0", true},
      {"SELECT COUNT(*) FROM messages WHERE folder_id=?1 AND deleted=0", true},
      {"SELECT COUNT(*) FROM messages WHERE folder_id=?1 AND deleted=0 AND uid>?2", true},
      {"SELECT uid FROM messages WHERE folder_id=?1 ORDER BY uid", true},
      {"SELECT uid, id, seen, flagged, deleted, draft FROM messages WHERE folder_id=?1 AND uid "
       "BETWEEN ?2 AND ?3 ORDER BY uid",
       true},
      {"SELECT id, subject, preview FROM messages WHERE folder_id=?1 AND deleted=0 ORDER BY uid "
       "DESC LIMIT ?2",
       false},
      {"DELETE FROM messages WHERE folder_id=?1", true},
  };
  for (const Read& read : reads) {
    const std::string plan = query_plan(*store, read.sql);
    // The text stops before the closing bracket because a range on uid may follow, as in the reads
    // with uid>?2 or BETWEEN. "USING INDEX" is not part of "USING COVERING INDEX", so a read that
    // becomes covered, or stops being so, fails too.
    const std::string used = std::string(read.covered ? "USING COVERING INDEX " : "USING INDEX ") +
                             "idx_messages_folder_flags (folder_id=?";
    EXPECT_NE(plan.find(used), std::string::npos) << read.sql << "\n" << plan;
    // SQLite names a temporary B-tree in the plan when it has to sort, so its absence shows that
    // the UID order comes from the index.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << read.sql << "\n" << plan;
  }
}

// A store made before the folder index held the flags gains the wider one at
// its next opening, and loses the narrow one it replaces (an insert pays one
// folder index, not two).
TEST_F(StoreFile, AnOlderStoreGetsTheWiderFolderIndexAtOpening) {
  {
    // The inner scope closes this connection before the store is opened again.
    auto store = open_and_migrate_store(dir_->path().string());
    ASSERT_TRUE(store) << format_mail_error(store.error());
    // Only the index is put back to its older form and the version number stays current, so no
    // numbered step can bring the wider index: the opening itself has to.
    exec(*store,
         "DROP INDEX idx_messages_folder_flags;"
         "CREATE INDEX idx_messages_folder_uid ON messages(folder_id, uid)");
  }
  auto reopened = open_and_migrate_store(dir_->path().string());
  ASSERT_TRUE(reopened) << format_mail_error(reopened.error());
  expect_current_schema(*reopened);
  EXPECT_EQ(strings(*reopened,
                    "SELECT name FROM sqlite_master WHERE name IN "
                    "('idx_messages_folder_uid', 'idx_messages_folder_flags')"),
            (std::vector<std::string>{"idx_messages_folder_flags"}));
}

// A full-text table this build cannot write (as one made by a newer SQLite
// would be) fails searches and indexing, not the opening of the store.
TEST_F(StoreFile, UnwritableFullTextTableDoesNotStopTheOpening) {
  {
    auto store = open_and_migrate_store(dir_->path().string());
    ASSERT_TRUE(store) << format_mail_error(store.error());
    // An ordinary table now stands under the name of the full-text table, so FTS5 commands sent to
    // it fail while the name is still taken.
    exec(*store, "DROP TABLE fts; CREATE TABLE fts (subject TEXT)");
  }
  auto reopened = open_and_migrate_store(dir_->path().string());
  ASSERT_TRUE(reopened) << format_mail_error(reopened.error());
  // The whole schema check would fail here, as fts has lost its columns, so only the version and
  // two objects made beside the ladder are looked at.
  auto version = read_schema_version(*reopened);
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, kSchemaVersion);
  EXPECT_EQ(
      strings(*reopened, "SELECT name FROM sqlite_master WHERE name='idx_messages_folder_flags'"),
      (std::vector<std::string>{"idx_messages_folder_flags"}));
  // The tuning after the refused settings still runs.
  EXPECT_EQ(strings(*reopened, "SELECT name FROM sqlite_master WHERE name='search_bound_pending'"),
            (std::vector<std::string>{"search_bound_pending"}));
}

TEST_F(StoreFile, EveryEarlierVersionReachesTheCurrentSchema) {
  // Starts at 0, an empty file, and ends one below the current version, so each pass has at least
  // one step left to run.
  for (int version = 0; version < kSchemaVersion; ++version) {
    SCOPED_TRACE(version);
    // The -wal and -shm files belong to the database beside them and must go with it, or the new
    // file would start next to the old one's log. Removing a file that is not there is no error.
    std::filesystem::remove(path());
    std::filesystem::remove(path() + "-wal");
    std::filesystem::remove(path() + "-shm");
    {
      MailStore old = at_version(version);
      // Step 1 makes the accounts table and step 8 local_drafts, so rows can go in only from those
      // versions on. The INSERT names none of the late columns, since most of these versions lack
      // them.
      if (version >= 1) {
        exec(old,
             "INSERT INTO accounts (id, display_name, email, imap_host, imap_port, imap_tls, "
             "smtp_host, smtp_port, smtp_tls, auth_method) VALUES "
             "('a', 'A', 'a@example.test', 'i', 993, 'ssl', 's', 465, 'ssl', 'password')");
      }
      if (version >= 8) exec(old, "INSERT INTO local_drafts (id, account_id) VALUES ('d', 'a')");
    }
    auto store = open_main_store(path());
    ASSERT_TRUE(store);
    // Uses migrate_store by itself on an open connection. The check that follows also covers the
    // tables and indexes outside the numbered steps, so this call has to make those as well.
    auto migrated = migrate_store(*store);
    ASSERT_TRUE(migrated) << format_mail_error(migrated.error());
    expect_current_schema(*store);
    if (version >= 1) {
      // Older rows take the late columns' defaults.
      EXPECT_EQ(strings(*store, "SELECT smtp_route || use_proxy FROM accounts"),
                std::vector<std::string>{"system0"});
    }
    if (version >= 8) {
      EXPECT_EQ(strings(*store, "SELECT attachments_json FROM local_drafts"),
                std::vector<std::string>{"[]"});
    }
  }
}

TEST_F(StoreFile, CurrentOrNewerStoreRunsNoStep) {
  {
    auto store = open_and_migrate_store(dir_->path().string());
    ASSERT_TRUE(store);
    // A marker row: it would be lost if the second opening built its table anew.
    exec(*store, "INSERT INTO ai_settings (key, value) VALUES ('k', 'v')");
    exec(*store, "PRAGMA user_version=15");
  }
  auto store = open_and_migrate_store(dir_->path().string());
  ASSERT_TRUE(store) << format_mail_error(store.error());
  expect_current_schema(*store);
  EXPECT_EQ(strings(*store, "SELECT value FROM ai_settings"), std::vector<std::string>{"v"});
}

TEST_F(StoreFile, GuardedColumnsAddedByHandAreKept) {
  // Version 4 with to_addr already there: step 5 skips the ALTER and still
  // creates ai_commitments.
  {
    MailStore old = at_version(4);
    // SQLite has no ADD COLUMN IF NOT EXISTS, and adding the column twice is an error, so without
    // its guard step 5 would fail here and the ladder would stop.
    exec(old, "ALTER TABLE messages ADD COLUMN to_addr TEXT");
  }
  {
    auto store = open_main_store(path());
    ASSERT_TRUE(migrate_store(*store));
    expect_current_schema(*store);
  }
  // The second case needs a new file; both connections to the old one were closed with their
  // scopes.
  std::filesystem::remove(path());
  // Version 11 whose late columns were all added by hand.
  {
    MailStore old = at_version(11);
    // Types, defaults and the order of the two account columns are those the ladder would give,
    // because the schema check compares them in declaration order.
    exec(old,
         "ALTER TABLE local_drafts ADD COLUMN origin_message_id TEXT;"
         "ALTER TABLE accounts ADD COLUMN smtp_route TEXT NOT NULL DEFAULT 'system' "
         "CHECK (smtp_route IN ('system', 'gmailDirect'));"
         "ALTER TABLE accounts ADD COLUMN use_proxy INTEGER NOT NULL DEFAULT 0 "
         "CHECK (use_proxy IN (0, 1));");
  }
  auto store = open_main_store(path());
  auto migrated = migrate_store(*store);
  ASSERT_TRUE(migrated) << format_mail_error(migrated.error());
  expect_current_schema(*store);
}

TEST_F(StoreFile, StepSixDiscardsTheOldFullTextIndex) {
  {
    MailStore old = at_version(5);
    // The word is one that the search below looks for, so the row would be found if step 6 kept
    // the old index.
    exec(old,
         "INSERT INTO fts (rowid, subject, from_addr, to_addr, body, preview) "
         "VALUES (1, 'quarterly report', '', '', '', '')");
  }
  auto store = open_main_store(path());
  ASSERT_TRUE(migrate_store(*store));
  // The count is cast because strings() reads text. The table itself must still be there and
  // searchable, or the query would fail instead of giving 0.
  EXPECT_EQ(strings(*store, "SELECT CAST(COUNT(*) AS TEXT) FROM fts WHERE fts MATCH 'report'"),
            std::vector<std::string>{"0"});
}

TEST_F(StoreFile, FailedStepLeavesAStoreThatFinishesNextTime) {
  // Step 9 fails half-way: its ALTER runs, then the plain CREATE TABLE meets
  // a table in the way. The step is undone as a whole and the version stays.
  {
    MailStore old = at_version(8);
    // Takes the name that step 9 needs. Its columns do not matter, as a plain CREATE TABLE fails
    // on the name alone.
    exec(old, "CREATE TABLE outgoing_attachments (id TEXT)");
  }
  {
    auto store = open_main_store(path());
    auto migrated = migrate_store(*store);
    ASSERT_FALSE(migrated);
    // Compares the whole error: SQLite's message has to reach the caller unchanged, since it names
    // what was in the way.
    EXPECT_EQ(migrated.error(),
              mail::MailError::storage("table outgoing_attachments already exists"));
    // The version is still that of the last finished step, which is where the next run takes up
    // the ladder.
    EXPECT_EQ(*read_schema_version(*store), 8);
    auto columns = read_table_columns(*store, "local_drafts");
    ASSERT_TRUE(columns);
    // The current table has 12 columns. Without attachments_json, which step 9 adds, and
    // origin_message_id, which comes later, 10 are left.
    EXPECT_EQ(columns->size(), 10u) << "the ALTER of the failed step is rolled back";
    // With the obstacle gone and this connection closed at the end of the scope, the next run can
    // repeat step 9 from its beginning.
    exec(*store, "DROP TABLE outgoing_attachments");
  }
  auto store = open_main_store(path());
  auto migrated = migrate_store(*store);
  ASSERT_TRUE(migrated) << format_mail_error(migrated.error());
  expect_current_schema(*store);
}

TEST_F(StoreFile, ProcessKilledMidLadderLeavesAnOpenableStore) {
  // A child migrates and is killed at once; whatever it got through, the
  // next start finishes the ladder.
  for (int round = 0; round < 5; ++round) {
    std::filesystem::remove(path());
    // The parent holds no store at this point, as the one of the round before was closed at the
    // end of the loop body. SQLite connections must not be carried across a fork.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = open_main_store(path());
      for (int step = 1; step <= kSchemaVersion; ++step) {
        // Rounds 0 to 4 stop before steps 2, 4, 6, 8 and 10, so 1, 3, 5, 7 or 9 steps are done.
        // _exit runs no destructors, so the connection is never closed properly, and the child
        // does not go on into the test runner.
        if (step == 2 + round * 2) _exit(0);  // the process ends inside the ladder
        if (!apply_migration_step(*store, step)) _exit(1);
      }
      _exit(0);
    }
    int status = 0;
    // The child must be gone before the parent opens the same file, or both would work on it at
    // once.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Status 0 means that the steps before the stop succeeded; a step that failed in the child
    // gives 1 and ends the test here.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto store = open_main_store(path());
    ASSERT_TRUE(store);
    auto migrated = migrate_store(*store);
    ASSERT_TRUE(migrated) << format_mail_error(migrated.error());
    expect_current_schema(*store);
  }
}

TEST_F(StoreFile, ColumnChecksAndTheirTables) {
  MailStore store = at_version(14);
  auto accounts = read_table_columns(store, "accounts");
  ASSERT_TRUE(accounts);
  EXPECT_EQ(accounts->size(), 16u);
  EXPECT_EQ(accounts->back(), "use_proxy");
  EXPECT_TRUE(has_smtp_route_column(*accounts));
  EXPECT_TRUE(has_use_proxy_column(*accounts));
  // This column belongs to local_drafts, so the check on the columns of accounts must say no.
  EXPECT_FALSE(has_origin_message_id_column(*accounts));
  // The name has to match exactly: one that is longer, one in another case and one that is shorter
  // are all refused.
  EXPECT_FALSE(has_use_proxy_column({"use_proxy2", "Use_proxy", "use_prox"}));
  // The table name goes into the statement text, so only fixed names pass.
  for (std::string_view name : {"folders", "accounts; DROP TABLE accounts", ""}) {
    auto refused = read_table_columns(store, name);
    ASSERT_FALSE(refused) << name;
    // InvalidArgument and not Storage: the name itself is turned down, which is not the same as a
    // statement that failed.
    EXPECT_EQ(refused.error().kind, mail::MailErrorKind::InvalidArgument);
  }
  // A column added by ALTER TABLE goes to the end, so the last name shows that the columns come
  // back in declaration order.
  EXPECT_EQ(read_table_columns(store, "messages")->back(), "to_addr");
  EXPECT_EQ(read_table_columns(store, "local_drafts")->back(), "origin_message_id");
}

TEST_F(StoreFile, LateAccountColumnsRefuseOtherValues) {
  MailStore store = at_version(14);
  // Ends in the middle of the VALUES list; each case below supplies the last two values and the
  // closing bracket.
  constexpr std::string_view insert =
      "INSERT INTO accounts (id, display_name, email, imap_host, imap_port, imap_tls, smtp_host, "
      "smtp_port, smtp_tls, auth_method, smtp_route, use_proxy) VALUES ('a', '', '', '', 1, "
      "'ssl', '', 1, 'ssl', 'password', ";
  // Each case has one wrong value beside a valid one, so neither check can hide behind the other.
  // The third differs from an allowed route only in case, as SQLite compares text case-sensitively
  // by default.
  for (std::string_view values : {"'direct', 0)", "'system', 2)", "'System', 0)"}) {
    auto refused = execute_batch(store, std::string(insert) + std::string(values));
    ASSERT_FALSE(refused) << values;
    EXPECT_EQ(refused.error().kind, mail::MailErrorKind::Storage);
    // A statement put together wrongly would also give a Storage error, so the message has to name
    // the constraint.
    EXPECT_NE(refused.error().detail.find("CHECK constraint failed"), std::string::npos);
  }
  // Uses the same id 'a' as the refused rows, so it would collide on the primary key if one of
  // them had been stored.
  EXPECT_TRUE(execute_batch(store, std::string(insert) + "'gmailDirect', 1)"));
}

TEST_F(StoreFile, ReaderConnectionsOpenReadOnly) {
  auto missing = open_store_connection(path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, mail::MailErrorKind::Storage);
  EXPECT_FALSE(std::filesystem::exists(path())) << "a reader never creates the file";

  // This writing connection stays open to the end, next to the reader, as the last part needs both
  // at once.
  auto main = open_and_migrate_store(dir_->path().string());
  ASSERT_TRUE(main);
  auto reader = open_store_connection(path());
  ASSERT_TRUE(reader) << format_mail_error(reader.error());
  EXPECT_EQ(reader->path(), path());
  // The statement is valid and its table exists, so the refusal can only come from the connection
  // being read-only.
  auto refused = execute_batch(*reader, "INSERT INTO ai_settings (key, value) VALUES ('k', 'v')");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), mail::MailError::storage("attempt to write a readonly database"));

  // With write-ahead logging the reader sees what the writer committed
  // while the writer holds an open transaction of its own.
  exec(*main, "INSERT INTO ai_settings (key, value) VALUES ('k', 'one')");
  // The batch leaves its transaction open on purpose: the new value is written but not committed
  // while the reader looks.
  exec(*main, "BEGIN; UPDATE ai_settings SET value='two'");
  EXPECT_EQ(strings(*reader, "SELECT value FROM ai_settings"), std::vector<std::string>{"one"});
  exec(*main, "COMMIT");
  // The same reader connection sees the new value, because its earlier SELECT has ended and no
  // longer holds it to the older state.
  EXPECT_EQ(strings(*reader, "SELECT value FROM ai_settings"), std::vector<std::string>{"two"});
}

}  // namespace
}  // namespace kiv::store
