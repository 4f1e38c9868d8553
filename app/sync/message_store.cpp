#include "app/sync/message_store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "mail-core/content/fts_terms.h"
#include "mail-core/content/mime.h"
#include "mail-core/content/text_extract.h"
#include "mail-core/store/flags.h"
#include "mail-core/store/folders.h"
#include "mail-core/store/pending_ops.h"

namespace kiv::app::sync {
namespace {

using store::MailStore;
using store::Statement;

constexpr std::size_t kFtsValueChars = 1000;

std::string fts_value(std::string_view source) {
  return mail::fts_space_cjk(text::take_chars(source, kFtsValueChars));
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// True while the caller's transaction is still open; a statement error
// that SQLite answers with a rollback (a full disk, an interrupted write)
// leaves the connection in autocommit mode.
bool transaction_aborted(const MailStore& store, bool in_transaction) {
  return in_transaction && sqlite3_get_autocommit(store.db()) != 0;
}

Result<bool> message_exists(const MailStore& store, const PreparedMessage& m) {
  auto stmt = store::prepare(store,
                             "SELECT EXISTS(SELECT 1 FROM messages WHERE account_id=?1 AND "
                             "folder_id=?2 AND uid=?3)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, m.account_id).bind_text(2, m.folder_id).bind_int(3, m.uid);
  auto row = store::first_row(*stmt, [](Statement& r) { return r.flag(0); });
  if (!row) return std::unexpected(std::move(row.error()));
  return row->value_or(false);
}

Result<void> update_existing(const MailStore& store, const PreparedMessage& m) {
  auto stmt = store::prepare(
      store,
      "UPDATE messages SET message_id=?2, subject=?3, from_name=?4, from_addr=?5, date=?6, "
      "seen=CASE WHEN EXISTS ( SELECT 1 FROM pending_ops p WHERE "
      "p.account_id=messages.account_id AND p.folder_id=messages.folder_id AND "
      "p.uid=messages.uid AND p.kind='set_flags_v1') THEN seen ELSE ?7 END, size=?8, "
      "preview=?9 WHERE account_id=?10 AND folder_id=?11 AND uid=?12");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(2, m.message.message_id.value_or(""))
      .bind_text(3, m.message.subject)
      .bind_text(4, m.message.from_name)
      .bind_text(5, m.message.from_addr)
      .bind_optional_text(6, m.message.date)
      .bind_int(7, m.flags.seen ? 1 : 0)
      .bind_int(8, static_cast<std::int64_t>(m.raw.size()))
      .bind_text(9, m.message.preview)
      .bind_text(10, m.account_id)
      .bind_text(11, m.folder_id)
      .bind_int(12, m.uid);
  return stmt->run();
}

Result<void> insert_new(const MailStore& store, const PreparedMessage& m) {
  auto stmt = store::prepare(
      store,
      "INSERT INTO messages (id, account_id, folder_id, uid, message_id, subject, from_name, "
      "from_addr, date, seen, flagged, deleted, draft, size, has_attachments, preview, raw, "
      "to_addr) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, m.id)
      .bind_text(2, m.account_id)
      .bind_text(3, m.folder_id)
      .bind_int(4, m.uid)
      .bind_text(5, m.message.message_id.value_or(""))
      .bind_text(6, m.message.subject)
      .bind_text(7, m.message.from_name)
      .bind_text(8, m.message.from_addr)
      .bind_optional_text(9, m.message.date)
      .bind_int(10, m.flags.seen ? 1 : 0)
      .bind_int(11, m.flags.flagged ? 1 : 0)
      .bind_int(12, m.flags.deleted ? 1 : 0)
      .bind_int(13, m.flags.draft ? 1 : 0)
      .bind_int(14, static_cast<std::int64_t>(m.raw.size()))
      .bind_int(15, m.message.attachments.empty() ? 0 : 1)
      .bind_text(16, m.message.preview)
      .bind_blob(17, bytes_of(m.raw));
  // The recipients go in with the row: set by an update after it, they
  // had SQLite read and write the whole row again, raw message included,
  // the largest single cost of storing a message.
  if (m.parsed && !m.recipients.empty())
    stmt->bind_text(18, m.recipients);
  else
    stmt->bind_null(18);
  return stmt->run();
}

Result<void> write_attachments(const MailStore& store, const PreparedMessage& m) {
  if (auto cleared =
          store::run_with_text(store, "DELETE FROM attachments WHERE message_pk=?1", m.id);
      !cleared)
    return cleared;
  for (std::size_t i = 0; i < m.message.attachments.size(); ++i) {
    const auto& a = m.message.attachments[i];
    auto stmt = store::prepare(store,
                               "INSERT INTO attachments (id, message_pk, filename, mime, size, "
                               "cid, path, dangerous) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind_text(1, m.id + "#" + std::to_string(i))
        .bind_text(2, m.id)
        .bind_text(3, a.filename)
        .bind_text(4, a.mime)
        .bind_int(5, static_cast<std::int64_t>(std::min<std::uint64_t>(a.size, INT64_MAX)))
        .bind_optional_text(6, a.cid)
        .bind_null(7)
        .bind_int(8, a.dangerous ? 1 : 0);
    if (auto ok = stmt->run(); !ok) return ok;
  }
  return {};
}

// While it lives, a connection setting holds what `change` makes of its
// current value (nothing: left as it is); the old value is back afterwards.
class ScopedPragma {
 public:
  ScopedPragma(const MailStore& store, std::string_view name,
               std::optional<std::int64_t> (*change)(std::int64_t))
      : store_(store), name_(name) {
    auto now = store::prepare(store, fmt::format("PRAGMA {}", name));
    if (!now) return;
    auto value = store::first_row(*now, [](Statement& r) { return r.integer(0); });
    if (!value || !*value) return;
    const auto wanted = change(**value);
    if (wanted && store::execute_batch(store, fmt::format("PRAGMA {}={}", name, *wanted)))
      restore_ = **value;
  }
  ~ScopedPragma() {
    if (restore_) (void)store::execute_batch(store_, fmt::format("PRAGMA {}={}", name_, *restore_));
  }
  ScopedPragma(const ScopedPragma&) = delete;
  ScopedPragma& operator=(const ScopedPragma&) = delete;

 private:
  const MailStore& store_;
  std::string_view name_;
  std::optional<std::int64_t> restore_;
};

// Commits that do not wait for the disk (the write-ahead log stays
// consistent; a later synced commit or checkpoint makes them durable). For
// writes the next pass would make again from the server: a batch lost to a
// power cut costs nothing, a sync per batch cost most of a flag refresh.
std::optional<std::int64_t> unsynced(std::int64_t level) {
  constexpr std::int64_t kNormal = 1;
  return level > kNormal ? std::optional(kNormal) : std::nullopt;
}

}  // namespace

std::string message_local_id(std::string_view account_id, std::string_view folder_id,
                             std::uint32_t uid) {
  std::string id;
  id.reserve(account_id.size() + folder_id.size() + 12);
  id.append(account_id).append(":").append(folder_id).append(":").append(std::to_string(uid));
  return id;
}

PreparedMessage prepare_fetched_message(std::string_view account_id, std::string_view folder_id,
                                        imap::FetchedMessage fetched) {
  PreparedMessage m;
  m.id = message_local_id(account_id, folder_id, fetched.uid);
  m.account_id = account_id;
  m.folder_id = folder_id;
  m.uid = fetched.uid;
  m.flags = fetched.flags;
  m.raw = std::move(fetched.raw);
  if (auto parsed = mail::parse_message_summary(m.raw)) {
    m.parsed = true;
    m.message = std::move(*parsed);
    m.recipients = std::string(text::trim(m.message.to));
    m.fts.subject = fts_value(m.message.subject);
    m.fts.from_addr = fts_value(m.message.from_addr);
    m.fts.to_addr = fts_value(m.recipients);
    m.fts.body = fts_value(mail::message_plain_text(m.message));
    m.fts.preview = fts_value(m.message.preview);
  }
  return m;
}

Result<void> apply_flag_refresh(const MailStore& store, std::string_view folder_id,
                                std::span<const std::uint32_t> uids,
                                std::span<const imap::UidFlags> reported,
                                const std::function<void()>& before_commit) {
  ScopedPragma no_disk_waits(store, "synchronous", unsynced);
  auto tx = store::Transaction::begin(store, "BEGIN DEFERRED");
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto commit = [&] {
    if (before_commit) before_commit();
    return tx->commit();
  };
  if (uids.empty()) return commit();
  std::vector<std::uint32_t> asked(uids.begin(), uids.end());
  if (!std::is_sorted(asked.begin(), asked.end())) std::sort(asked.begin(), asked.end());

  // One walk of the batch's UID range through the folder's index gives each
  // row, its stored flags, whether a confirmed move or a local removal
  // forces it deleted and whether a queued flag change protects it (one statement instead of one
  // per UID). The index holds every column the walk reads, so the rows
  // themselves, each with its raw message, are not read; the account of a
  // row is looked up only for a queued change of its folder and UID. A row
  // whose flags would be written back unchanged is left alone: the write
  // reads the whole row, and a resync mostly changes nothing.
  auto walk = store::prepare(
      store,
      "SELECT m.uid, m.id, m.seen, m.flagged, m.deleted, m.draft, EXISTS(SELECT 1 FROM "
      "confirmed_message_moves c JOIN folders f ON f.id=m.folder_id WHERE c.message_pk=m.id AND "
      "c.uid_validity=f.uid_validity), EXISTS (SELECT 1 FROM pending_ops p WHERE "
      "p.folder_id=m.folder_id AND p.uid=m.uid AND p.kind=?4 AND p.account_id=(SELECT "
      "a.account_id FROM messages a WHERE a.rowid=m.rowid)), EXISTS(SELECT 1 FROM "
      "local_removals r WHERE r.message_pk=m.id AND r.uid_validity=(SELECT f.uid_validity FROM "
      "folders f WHERE f.id=?1)) "
      "FROM messages m WHERE m.folder_id=?1 AND m.uid BETWEEN ?2 AND ?3 ORDER BY m.uid");
  if (!walk) return std::unexpected(std::move(walk.error()));
  walk->bind_text(1, folder_id)
      .bind_int(2, asked.front())
      .bind_int(3, asked.back())
      .bind_text(4, store::kSetFlagsOpKind);
  struct Stored {
    std::uint32_t uid = 0;
    std::string id;
    store::StoredMessageFlags row;
    bool queued = false;
  };
  auto rows = store::collect_rows(*walk, [](Statement& r) {
    Stored s;
    s.uid = r.u32(0);
    s.id = r.text(1);
    s.row.flags = {r.flag(2), r.flag(3), r.flag(4), r.flag(5)};
    s.row.move_confirmed = r.flag(6);
    s.queued = r.flag(7);
    s.row.removed_locally = r.flag(8);
    return s;
  });
  if (!rows) return std::unexpected(std::move(rows.error()));

  // The first report of a UID counts, as the server sent them.
  const bool by_uid = std::is_sorted(
      reported.begin(), reported.end(),
      [](const imap::UidFlags& a, const imap::UidFlags& b) { return a.uid < b.uid; });
  auto report_of = [&](std::uint32_t uid) {
    if (!by_uid)
      return std::find_if(reported.begin(), reported.end(),
                          [uid](const imap::UidFlags& f) { return f.uid == uid; });
    auto at = std::lower_bound(reported.begin(), reported.end(), uid,
                               [](const imap::UidFlags& f, std::uint32_t u) { return f.uid < u; });
    return at != reported.end() && at->uid == uid ? at : reported.end();
  };
  for (Stored& stored : *rows) {
    if (stored.queued || !std::binary_search(asked.begin(), asked.end(), stored.uid)) continue;
    auto server = report_of(stored.uid);
    mail::MessageFlags wanted = stored.row.flags;
    if (server != reported.end())
      wanted = server->flags;
    else
      wanted.deleted = true;
    mail::MessageFlags written = wanted;
    if (stored.row.move_confirmed || stored.row.removed_locally) written.deleted = true;
    if (written == stored.row.flags) continue;
    stored.row.folder_id = std::string(folder_id);
    if (auto ok = store::store_write_message_flags(store, stored.id, stored.row, wanted); !ok)
      return ok;
  }
  return commit();
}

Result<bool> store_prepared_message(const MailStore& store, const PreparedMessage& m) {
  const bool in_transaction = sqlite3_get_autocommit(store.db()) == 0;
  auto exists = message_exists(store, m);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) {
    if (auto ok = update_existing(store, m); !ok) return std::unexpected(std::move(ok.error()));
    return false;
  }
  if (auto ok = insert_new(store, m); !ok) return std::unexpected(std::move(ok.error()));
  if (!m.parsed) return true;

  // These two are best effort: the message row stands without them.
  if (auto ok = write_attachments(store, m); !ok) {
    if (transaction_aborted(store, in_transaction)) return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = store::store_fts_index_message(store, m.id, m.fts); !ok) {
    if (transaction_aborted(store, in_transaction)) return std::unexpected(std::move(ok.error()));
  }
  return true;
}

Result<bool> store_fetched_message(const MailStore& store, std::string_view account_id,
                                   std::string_view folder_id, imap::FetchedMessage fetched) {
  PreparedMessage prepared = prepare_fetched_message(account_id, folder_id, std::move(fetched));
  return store_prepared_message(store, prepared);
}

Result<void> store_message_window(const MailStore& store, std::span<const PreparedMessage> messages,
                                  const std::function<void(std::size_t, bool)>& stored,
                                  const std::function<void()>& before_commit,
                                  store::WalCheckpointer* checkpointer) {
  // A window lost to a power cut is fetched again: the folder's last seen
  // UID moves only in `finish_folder`, whose synced commit makes every
  // window before it durable too.
  ScopedPragma no_disk_waits(store, "synchronous", unsynced);
  // The log is copied into the database once it has grown to 16,384 pages
  // (64 MiB), not at SQLite's 1,000: a window of mail is larger than that,
  // so each commit paid a checkpoint, and the pages every window rewrites
  // (the indexes' upper levels, the full-text segments) were copied once
  // per window. With a checkpointer the copy and its disk waits run beside
  // the next windows instead of inside this commit.
  store::ScopedCheckpoints checkpoints(store, checkpointer, store::WalCheckpointer::kDefaultPages);
  auto tx = store::Transaction::begin(store, "BEGIN IMMEDIATE");
  if (!tx) return std::unexpected(std::move(tx.error()));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto first = store_prepared_message(store, messages[i]);
    if (!first) return std::unexpected(std::move(first.error()));
    if (stored) stored(i, *first);
  }
  if (before_commit) before_commit();
  return tx->commit();
}

Result<void> finish_folder(const MailStore& store, std::string_view folder_id,
                           std::uint32_t highest_uid) {
  auto mark = store::prepare(store, "UPDATE folders SET last_seen_uid=?2 WHERE id=?1");
  if (!mark) return std::unexpected(std::move(mark.error()));
  mark->bind_text(1, folder_id).bind_int(2, highest_uid);
  if (auto ok = mark->run(); !ok) return ok;

  auto unread = store::store_count_folder_unread(store, folder_id);
  if (!unread) return std::unexpected(std::move(unread.error()));
  auto count =
      store::prepare(store, "SELECT COUNT(*) FROM messages WHERE folder_id=?1 AND deleted=0");
  if (!count) return std::unexpected(std::move(count.error()));
  count->bind_text(1, folder_id);
  auto total = store::first_row(*count, [](Statement& r) { return r.integer(0); });
  if (!total) return std::unexpected(std::move(total.error()));

  auto counters =
      store::prepare(store, "UPDATE folders SET unread_count=?2, total_count=?3 WHERE id=?1");
  if (!counters) return std::unexpected(std::move(counters.error()));
  counters->bind_text(1, folder_id)
      .bind_int(2, std::max<std::int64_t>(*unread, 0))
      .bind_int(3, total->value_or(0));
  return counters->run();
}

}  // namespace kiv::app::sync
