// The store's schema and the migration ladder keyed by `user_version`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/store/mail_store.h"

namespace kiv::store {

inline constexpr int kSchemaVersion = 14;

// The names of a table's columns in declaration order. Only the tables the
// ladder inspects are accepted ("messages", "local_drafts", "accounts"):
// the name is written into the statement, so it must never come from
// outside.
Result<std::vector<std::string>> read_table_columns(const MailStore& store, std::string_view table);

bool has_origin_message_id_column(const std::vector<std::string>& columns);
bool has_smtp_route_column(const std::vector<std::string>& columns);
bool has_use_proxy_column(const std::vector<std::string>& columns);

// "PRAGMA user_version=14".
Result<void> set_schema_user_version(const MailStore& store);

Result<std::int64_t> read_schema_version(const MailStore& store);

// Runs one ladder step (1 to 14) and records it as the stored version, in
// one transaction: a step that fails leaves the store as it was before it.
Result<void> apply_migration_step(const MailStore& store, int step);

// The secondary indexes, full-text settings and the search's word bound
// (search_bound.h) this store keeps beside the versioned schema; safe to
// run again.
Result<void> apply_store_tuning(const MailStore& store);

// Runs every step above the stored version in order, applies the tuning,
// then writes version 14 whatever was stored (a newer version is written
// back to 14 as well).
Result<void> migrate_store(const MailStore& store);

// Creates the directory (with missing parents, new ones 0700), makes it and
// the store's files the user's alone (directory 0700, files 0600, tightening
// an existing store), opens the writing connection on "kiv-mail.db" inside
// it and migrates it.
Result<MailStore> open_and_migrate_store(const std::string& data_dir);

}  // namespace kiv::store
