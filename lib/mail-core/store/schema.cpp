#include "mail-core/store/schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "mail-core/store/flag_refresh_mark.h"
#include "mail-core/store/local_removals.h"
#include "mail-core/store/search_bound.h"
#include "platform/private_dir.h"

namespace kiv::store {
namespace {

constexpr std::string_view kStep1 = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  email TEXT NOT NULL,
  imap_host TEXT NOT NULL,
  imap_port INTEGER NOT NULL,
  imap_tls TEXT NOT NULL,
  smtp_host TEXT NOT NULL,
  smtp_port INTEGER NOT NULL,
  smtp_tls TEXT NOT NULL,
  auth_method TEXT NOT NULL,
  color_index INTEGER NOT NULL DEFAULT 0,
  signature TEXT,
  disabled INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS folders (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  path TEXT NOT NULL,
  special_use TEXT,
  uid_validity INTEGER NOT NULL DEFAULT 0,
  last_seen_uid INTEGER NOT NULL DEFAULT 0,
  unread_count INTEGER NOT NULL DEFAULT 0,
  total_count INTEGER NOT NULL DEFAULT 0,
  subscribed INTEGER NOT NULL DEFAULT 1,
  UNIQUE(account_id, path)
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  uid INTEGER NOT NULL,
  message_id TEXT,
  subject TEXT NOT NULL DEFAULT '',
  from_name TEXT NOT NULL DEFAULT '',
  from_addr TEXT NOT NULL DEFAULT '',
  date TEXT,
  seen INTEGER NOT NULL DEFAULT 0,
  flagged INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0,
  draft INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  has_attachments INTEGER NOT NULL DEFAULT 0,
  preview TEXT NOT NULL DEFAULT '',
  raw BLOB,
  UNIQUE(account_id, folder_id, uid)
);
CREATE TABLE IF NOT EXISTS message_bodies (
  message_pk TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  text_body TEXT,
  html_body TEXT,
  truncated INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS attachments (
  id TEXT PRIMARY KEY,
  message_pk TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  filename TEXT NOT NULL,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  cid TEXT,
  path TEXT,
  dangerous INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS pending_ops (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  uid INTEGER NOT NULL,
  folder_id TEXT NOT NULL,
  payload TEXT,
  retries INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE VIRTUAL TABLE IF NOT EXISTS fts USING fts5(
  subject, from_addr, to_addr, body, preview,
  content=''
);
)sql";

constexpr std::string_view kStep2 = "ALTER TABLE accounts ADD COLUMN oauth_client_id TEXT;";

constexpr std::string_view kStep3 = R"sql(
CREATE TABLE IF NOT EXISTS message_labels (
  message_pk TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  label TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'user',
  at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (message_pk, label)
);
CREATE TABLE IF NOT EXISTS label_rules (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL DEFAULT '',
  match_kind TEXT NOT NULL,
  match_value TEXT NOT NULL,
  label TEXT NOT NULL,
  builtin INTEGER NOT NULL DEFAULT 0,
  hits INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT 0,
  UNIQUE (account_id, match_kind, match_value)
);
CREATE TABLE IF NOT EXISTS label_corrections (
  message_pk TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  from_addr TEXT NOT NULL,
  old_label TEXT NOT NULL DEFAULT '',
  new_label TEXT NOT NULL,
  at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (message_pk, new_label)
);
CREATE TABLE IF NOT EXISTS unsubscribe_headers (
  message_pk TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  mailto TEXT NOT NULL DEFAULT '',
  http TEXT NOT NULL DEFAULT '',
  one_click INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_message_labels_label ON message_labels(label);
CREATE INDEX IF NOT EXISTS idx_label_corrections_from ON label_corrections(from_addr);
)sql";

constexpr std::string_view kStep4 = R"sql(
CREATE TABLE IF NOT EXISTS ai_events (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  start_at INTEGER NOT NULL,
  end_at INTEGER,
  all_day INTEGER NOT NULL DEFAULT 0,
  location TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  rrule TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT 'ics',
  source_message TEXT NOT NULL DEFAULT '',
  confidence INTEGER NOT NULL DEFAULT 100,
  confirmed INTEGER NOT NULL DEFAULT 0,
  remind_minutes INTEGER NOT NULL DEFAULT 15,
  muted INTEGER NOT NULL DEFAULT 0,
  approximate INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_ai_events_start ON ai_events(start_at);
CREATE INDEX IF NOT EXISTS idx_ai_events_src ON ai_events(source_message);
)sql";

constexpr std::string_view kStep5Column = "ALTER TABLE messages ADD COLUMN to_addr TEXT;";
constexpr std::string_view kStep5 = R"sql(
CREATE TABLE IF NOT EXISTS ai_commitments (
  id TEXT PRIMARY KEY,
  contact_addr TEXT NOT NULL DEFAULT '',
  message_id TEXT NOT NULL DEFAULT '',
  who TEXT NOT NULL DEFAULT 'them',
  what TEXT NOT NULL DEFAULT '',
  due_hint TEXT NOT NULL DEFAULT '',
  confidence INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending',
  derived_event_id TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_ai_commitments_contact ON ai_commitments(contact_addr);
)sql";

// SQLite 3.40 has no contentless_delete, and a contentless table cannot
// delete a row without its original text; an ordinary FTS5 table with the
// same columns and tokenizer deletes by rowid.
constexpr std::string_view kStep6 = R"sql(
DROP TABLE IF EXISTS fts;
CREATE VIRTUAL TABLE IF NOT EXISTS fts USING fts5(
  subject, from_addr, to_addr, body, preview,
  tokenize='unicode61 remove_diacritics 2'
);
CREATE TABLE IF NOT EXISTS fts_index (
  message_pk TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  fts_rowid INTEGER NOT NULL UNIQUE
);
CREATE INDEX IF NOT EXISTS idx_fts_index_rowid ON fts_index(fts_rowid);
CREATE TABLE IF NOT EXISTS ai_vectors (
  message_pk TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  model TEXT NOT NULL,
  dim INTEGER NOT NULL DEFAULT 0,
  vec BLOB NOT NULL,
  updated_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_ai_vectors_model ON ai_vectors(model);
)sql";

constexpr std::string_view kStep7 = R"sql(
CREATE TABLE IF NOT EXISTS ai_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL DEFAULT 0
);
)sql";

constexpr std::string_view kStep8 = R"sql(
CREATE TABLE IF NOT EXISTS local_drafts (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  to_addr TEXT NOT NULL DEFAULT '',
  cc TEXT NOT NULL DEFAULT '',
  bcc TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  html INTEGER NOT NULL DEFAULT 0,
  in_reply_to TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))
);
CREATE INDEX IF NOT EXISTS idx_local_drafts_account ON local_drafts(account_id, updated_at);
)sql";

constexpr std::string_view kStep9 = R"sql(
ALTER TABLE local_drafts ADD COLUMN attachments_json TEXT NOT NULL DEFAULT '[]';
CREATE TABLE outgoing_attachments (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  filename TEXT NOT NULL,
  mime TEXT NOT NULL,
  content BLOB NOT NULL
);
)sql";

constexpr std::string_view kStep10 = R"sql(
CREATE TABLE IF NOT EXISTS sent_archives (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  raw TEXT NOT NULL,
  folder_path TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql";

constexpr std::string_view kStep11 = R"sql(
CREATE TABLE IF NOT EXISTS confirmed_message_moves (
  message_pk TEXT PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  uid_validity INTEGER NOT NULL,
  confirmed_at INTEGER NOT NULL
);
)sql";

constexpr std::string_view kStep12 = "ALTER TABLE local_drafts ADD COLUMN origin_message_id TEXT;";
constexpr std::string_view kStep13 =
    "ALTER TABLE accounts ADD COLUMN smtp_route TEXT NOT NULL DEFAULT 'system' "
    "CHECK (smtp_route IN ('system', 'gmailDirect'));";
constexpr std::string_view kStep14 =
    "ALTER TABLE accounts ADD COLUMN use_proxy INTEGER NOT NULL DEFAULT 0 "
    "CHECK (use_proxy IN (0, 1));";

// Beyond the versioned schema, and so checked at every start rather than
// stepped: the message list, the unread page, the folder counts and the
// folder reset all select a folder's messages by `folder_id` alone, which the
// (account_id, folder_id, uid) key cannot serve. The flags and the id make
// it cover the flag refresh's walk and the counts: a row carries its raw
// message, so reading those from the table read a page per message. It
// replaces the narrower (folder_id, uid) index of earlier stores, which it
// serves in full, so an insert still pays one folder index.
constexpr std::string_view kFolderIndex =
    "CREATE INDEX IF NOT EXISTS idx_messages_folder_flags ON messages(folder_id, uid, seen, "
    "flagged, deleted, draft, id);\n"
    "DROP INDEX IF EXISTS idx_messages_folder_uid";
// Structured search: its newest-first pages walk the messages by uid and
// stop at the limit (within one account through the account's own index,
// walked backwards: its descending folder column gives equal UIDs folder
// ascending, the order a sort of the account's rows gives them; a read of
// the account's rows without an order walks it forwards, UIDs ascending),
// and its attachment conditions look a message's attachments up instead of
// scanning them all.
constexpr std::string_view kSearchIndexes =
    "CREATE INDEX IF NOT EXISTS idx_messages_uid ON messages(uid);\n"
    "CREATE INDEX IF NOT EXISTS idx_messages_account_uid ON messages(account_id, uid, "
    "folder_id DESC);\n"
    "CREATE INDEX IF NOT EXISTS idx_attachments_message ON attachments(message_pk)";

// FTS5 merging its segments less eagerly and buffering more terms per
// transaction than by default makes batch indexing about half again as fast
// at no cost to searches. The settings live in the index itself, so they
// are written once.
constexpr std::string_view kFtsSettings = R"sql(
INSERT INTO fts(fts, rank) SELECT 'automerge', 16
  WHERE NOT EXISTS (SELECT 1 FROM fts_config WHERE k='automerge');
INSERT INTO fts(fts, rank) SELECT 'hashsize', 8388608
  WHERE NOT EXISTS (SELECT 1 FROM fts_config WHERE k='hashsize');
)sql";

constexpr std::array<std::string_view, 3> kInspectedTables = {"messages", "local_drafts",
                                                              "accounts"};

bool has_column(const std::vector<std::string>& columns, std::string_view name) {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

// Adds a column only when the table does not have it yet.
Result<void> add_column_if_missing(const MailStore& store, std::string_view table,
                                   bool (*present)(const std::vector<std::string>&),
                                   std::string_view alter) {
  auto columns = read_table_columns(store, table);
  if (!columns) return std::unexpected(std::move(columns.error()));
  if (present(*columns)) return {};
  return execute_batch(store, alter);
}

bool has_to_addr_column(const std::vector<std::string>& columns) {
  return has_column(columns, "to_addr");
}

Result<void> run_step(const MailStore& store, int step) {
  switch (step) {
    case 1:
      return execute_batch(store, kStep1);
    case 2:
      return execute_batch(store, kStep2);
    case 3:
      return execute_batch(store, kStep3);
    case 4:
      return execute_batch(store, kStep4);
    case 5:
      if (auto added = add_column_if_missing(store, "messages", has_to_addr_column, kStep5Column);
          !added) {
        return added;
      }
      return execute_batch(store, kStep5);
    case 6:
      return execute_batch(store, kStep6);
    case 7:
      return execute_batch(store, kStep7);
    case 8:
      return execute_batch(store, kStep8);
    case 9:
      return execute_batch(store, kStep9);
    case 10:
      return execute_batch(store, kStep10);
    case 11:
      return execute_batch(store, kStep11);
    case 12:
      return add_column_if_missing(store, "local_drafts", has_origin_message_id_column, kStep12);
    case 13:
      return add_column_if_missing(store, "accounts", has_smtp_route_column, kStep13);
    case 14:
      return add_column_if_missing(store, "accounts", has_use_proxy_column, kStep14);
    default:
      return std::unexpected(MailError::internal(fmt::format("no migration step {}", step)));
  }
}

}  // namespace

Result<std::vector<std::string>> read_table_columns(const MailStore& store,
                                                    std::string_view table) {
  if (std::find(kInspectedTables.begin(), kInspectedTables.end(), table) ==
      kInspectedTables.end()) {
    return std::unexpected(
        MailError::invalid_argument(fmt::format("no column check for table {}", table)));
  }
  auto stmt = prepare(store, fmt::format("PRAGMA table_info({})", table));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return collect_rows(*stmt, [](Statement& row) { return row.text(1); });
}

bool has_origin_message_id_column(const std::vector<std::string>& columns) {
  return has_column(columns, "origin_message_id");
}
bool has_smtp_route_column(const std::vector<std::string>& columns) {
  return has_column(columns, "smtp_route");
}
bool has_use_proxy_column(const std::vector<std::string>& columns) {
  return has_column(columns, "use_proxy");
}

Result<void> set_schema_user_version(const MailStore& store) {
  return execute_batch(store, fmt::format("PRAGMA user_version={}", kSchemaVersion));
}

Result<std::int64_t> read_schema_version(const MailStore& store) {
  auto stmt = prepare(store, "PRAGMA user_version");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto version = first_row(*stmt, [](Statement& row) { return row.integer(0); });
  if (!version) return std::unexpected(std::move(version.error()));
  return version->value_or(0);
}

Result<void> apply_migration_step(const MailStore& store, int step) {
  auto tx = Transaction::begin(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto ran = run_step(store, step); !ran) return ran;
  // The version moves with the step, so a stopped ladder resumes after the
  // last step that took effect instead of repeating steps 2 and 9, which
  // cannot run twice.
  if (auto v = execute_batch(store, fmt::format("PRAGMA user_version={}", step)); !v) return v;
  return tx->commit();
}

Result<void> apply_store_tuning(const MailStore& store) {
  {
    auto tx = Transaction::begin(store);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto ok = execute_batch(store, kFolderIndex); !ok) return ok;
    if (auto ok = tx->commit(); !ok) return ok;
  }
  if (auto ok = execute_batch(store, kSearchIndexes); !ok) return ok;
  // The settings only speed indexing up: a full-text table this SQLite
  // cannot write (one made by a newer build) fails where it is used, and
  // must not keep the rest of the store from opening.
  {
    auto tx = Transaction::begin(store);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto set = execute_batch(store, kFtsSettings);
    if (set) set = tx->commit();
    if (!set)
      log::line("store", "full-text settings not applied: " + mail::format_mail_error(set.error()));
  }
  // Without the word bound every structured search walks the messages, as
  // it did before the bound: slower, the same pages.
  if (auto bound = ensure_search_bound(store); !bound)
    log::line("store", "search bound not made: " + mail::format_mail_error(bound.error()));
  // The cleanup's removals must outlast the next flag refresh, so without
  // their table the store does not open.
  if (auto removals = ensure_local_removals(store); !removals) return removals;
  // Without it every resync refreshes every folder's flags in full, as before.
  if (auto mark = ensure_flag_refresh_mark(store); !mark)
    log::line("store", "flag refresh mark not made: " + mail::format_mail_error(mark.error()));
  return {};
}

Result<void> migrate_store(const MailStore& store) {
  auto version = read_schema_version(store);
  if (!version) return std::unexpected(std::move(version.error()));
  for (std::int64_t step = std::max<std::int64_t>(*version, 0) + 1; step <= kSchemaVersion;
       ++step) {
    if (auto done = apply_migration_step(store, static_cast<int>(step)); !done) return done;
  }
  if (auto tuned = apply_store_tuning(store); !tuned) return tuned;
  return set_schema_user_version(store);
}

namespace {

// Mail, drafts, Bcc copies and attachments live here: the directory is the
// user's alone (0700) and the store's files 0600, a store made before that
// included. SQLite gives -wal and -shm the database file's mode, so the
// database file is made before SQLite creates it.
Result<void> make_store_private(const std::string& data_dir) {
  auto dir = platform::open_private_directory(data_dir, platform::ExistingAccess::Tighten);
  if (!dir) {
    return std::unexpected(MailError::storage(fmt::format(
        "cannot create {}: {}", data_dir, platform::private_dir_error_text(dir.error()))));
  }
  const std::string db(kStoreFileName);
  for (const std::string& name : {db, db + "-wal", db + "-shm", db + "-journal"}) {
    if (auto made = platform::make_private_file(dir->get(), name, name == db); !made) {
      return std::unexpected(
          MailError::storage(fmt::format("cannot secure {}: {}", data_dir, made.error())));
    }
  }
  return {};
}

}  // namespace

Result<MailStore> open_and_migrate_store(const std::string& data_dir) {
  if (auto made = make_store_private(data_dir); !made) return std::unexpected(made.error());
  auto store = open_main_store((std::filesystem::path(data_dir) / kStoreFileName).string());
  if (!store) return std::unexpected(std::move(store.error()));
  if (auto migrated = migrate_store(*store); !migrated) {
    return std::unexpected(std::move(migrated.error()));
  }
  return std::move(*store);
}

}  // namespace kiv::store
