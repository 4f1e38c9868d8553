/*
 * Takes mail from draft to sent: it keeps drafts and uploaded attachments in the local store,
 * proposes reply recipients, and builds and sends the finished message. An attachment is uploaded
 * first and gets an id; drafts and sends then name it by that id, and the lookups also match the
 * account. Saving or deleting a draft releases the attachments its old version listed, unless a
 * stored draft still lists them. The helpers do the work under the store lock, and the commands at
 * the end turn their errors into envelopes. The lock is not held across a co_await here.
 */
#include "app/commands/composer.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <string_view>
#include <utility>

#include "app/accounts/outgoing_sources.h"
#include "app/build_info.h"
#include "app/commands/accounts.h"
#include "app/store_lock.h"
#include "app/sync/sent_archive.h"
#include "base/base64.h"
#include "base/digest.h"
#include "base/text.h"
#include "mail-core/content/reply_headers.h"
#include "mail-core/content/sanitize.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/drafts.h"
#include "mail-core/store/messages.h"
#include "mail-core/store/sent_archives.h"
#include "mail-smtp/compose_mime.h"
#include "platform/random.h"

namespace kiv::app {
namespace {

// attachments and originMessageId may be left out; the other fields are required, even updatedAt,
// whose value save_draft replaces with the store's own time. Attachment entries are taken here as
// the caller sent them. resolve_draft_attachments later keeps just their ids and reads name, type
// and size from the store.
mail::LocalDraft read_draft_fields(json::RecordReader& r) {
  mail::LocalDraft d;
  d.id = r.required<std::string>("id");
  d.accountId = r.required<std::string>("accountId");
  d.to = r.required<std::string>("to");
  d.cc = r.required<std::string>("cc");
  d.bcc = r.required<std::string>("bcc");
  d.subject = r.required<std::string>("subject");
  d.body = r.required<std::string>("body");
  d.html = r.required<bool>("html");
  d.attachments = r.defaulted_list("attachments", "OutgoingAttachment",
                                   store::read_outgoing_attachment, json::Unknown::ignore);
  d.inReplyTo = r.required<std::string>("inReplyTo");
  d.originMessageId = r.optional<std::string>("originMessageId");
  d.updatedAt = r.required<std::string>("updatedAt");
  return d;
}

std::atomic<std::uint64_t> draft_id_counter{0};

// A field left out takes the default given here, so an empty object means a plain-text message
// without Bcc, attachments or reply threading.
ComposeOptions read_compose_option_fields(json::RecordReader& r) {
  ComposeOptions o;
  o.inReplyTo = r.defaulted<std::string>("inReplyTo", "");
  o.bcc = r.defaulted<std::string>("bcc", "");
  o.html = r.defaulted<bool>("html", false);
  o.attachmentIds = r.defaulted<std::vector<std::string>>("attachmentIds", {});
  return o;
}

}  // namespace

// The error side carries just the message text of the read error. Fields the reader does not know
// are ignored, so a caller may send more than is listed above.
std::expected<ComposeOptions, std::string> ArgReader<ComposeOptions>::read(const json::Value& v) {
  auto read =
      json::read_record(v, "ComposeOptions", read_compose_option_fields, json::Unknown::ignore);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

std::expected<mail::LocalDraft, std::string> ArgReader<mail::LocalDraft>::read(
    const json::Value& v) {
  auto read = json::read_record(v, "LocalDraft", read_draft_fields, json::Unknown::ignore);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

// The counter tells apart ids made in the same millisecond, for example draft-1700000000000-0 and
// draft-1700000000000-1. It starts at 0 again with the process, and then the time part keeps new
// ids distinct from stored ones. The atomic increment lets threads call this without a lock.
std::string make_draft_id() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("draft-{}-{}", ms, draft_id_counter.fetch_add(1));
}

// The keys match those read_draft_fields expects, so a draft handed out here can be sent back to
// draft_save. originMessageId is written as null when unset rather than dropped.
json::Value local_draft_to_json(const mail::LocalDraft& d) {
  json::Value attachments = json::Value::array();
  for (const auto& a : d.attachments) attachments.push_back(outgoing_attachment_to_json(a));
  json::Value v = json::Value::object();
  v["id"] = d.id;
  v["accountId"] = d.accountId;
  v["to"] = d.to;
  v["cc"] = d.cc;
  v["bcc"] = d.bcc;
  v["subject"] = d.subject;
  v["body"] = d.body;
  v["html"] = d.html;
  v["attachments"] = std::move(attachments);
  v["inReplyTo"] = d.inReplyTo;
  v["originMessageId"] = d.originMessageId ? json::Value(*d.originMessageId) : json::Value(nullptr);
  v["updatedAt"] = d.updatedAt;
  return v;
}

// The limit of 255 counts bytes, not characters: 100 characters of three UTF-8 bytes make 300 and
// are refused. UTF-8 is checked first, so the loop decodes valid text. It refuses the control
// ranges up to U+001F and U+007F to U+009F, and both slashes, so a name cannot carry a path
// separator or a line break.
bool is_valid_attachment_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || !text::is_valid_utf8(name)) return false;
  std::size_t pos = 0;
  while (auto c = text::next_char(name, pos)) {
    if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F) || *c == '/' || *c == '\\') return false;
  }
  return true;
}

// The type comes from the leading bytes alone; neither the file name nor the caller has a say. The
// size test comes before std::equal, so content shorter than a signature is not read past its end.
// Empty or unrecognised content gets the generic octet-stream type.
std::string_view sniff_attachment_mime(std::span<const std::uint8_t> bytes) {
  auto starts = [&bytes](std::initializer_list<std::uint8_t> sig) {
    return bytes.size() >= sig.size() && std::equal(sig.begin(), sig.end(), bytes.begin());
  };
  if (starts({0x25, 0x50, 0x44, 0x46, 0x2D})) return "application/pdf";
  if (starts({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
  if (starts({0xFF, 0xD8, 0xFF})) return "image/jpeg";
  return "application/octet-stream";
}

// This shape goes to the web UI and, through attachments_json, into local_drafts. The deletion
// query below finds references by '$.id' in that stored JSON, so renaming the "id" key would make
// attachments still in use look orphaned.
json::Value outgoing_attachment_to_json(const mail::OutgoingAttachment& attachment) {
  json::Value v = json::Value::object();
  v["id"] = attachment.id;
  v["filename"] = attachment.filename;
  v["mime"] = attachment.mime;
  v["size"] = attachment.size;
  return v;
}

// Checks and deletes in one statement. The NOT EXISTS part looks through the drafts of every
// account, while the row itself must belong to account_id. False therefore covers three cases: no
// such id, another account's attachment, or one that a stored draft still lists. Callers that
// replace or remove a draft must do so before calling this, or the old row counts as a reference.
store::Result<bool> delete_orphan_attachment(const store::MailStore& store, std::string_view id,
                                             std::string_view account_id) {
  auto stmt = store::prepare(
      store,
      "DELETE FROM outgoing_attachments WHERE id=?1 AND account_id=?2\n"
      "AND NOT EXISTS (SELECT 1 FROM local_drafts, json_each(local_drafts.attachments_json)\n"
      "WHERE json_extract(json_each.value,'$.id')=?1)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, id).bind_text(2, account_id);
  if (auto ran = stmt->run(); !ran) return std::unexpected(std::move(ran.error()));
  // sqlite3_changes reports on the latest completed write of the connection, so it has to be read
  // before another statement changes rows.
  return sqlite3_changes(store.db()) > 0;
}

}  // namespace kiv::app

namespace kiv::app::commands {
namespace {

// Stores one upload and returns its entry without the content. The new row belongs to no draft
// yet; a later draft_save or send names it by the returned id.
std::expected<mail::OutgoingAttachment, mail::MailError> add_attachment(AppState& state,
                                                                        std::string_view account_id,
                                                                        std::string filename,
                                                                        std::string_view content) {
  // Base64 writes 3 bytes as 4 characters, so a bound on the text length stops an oversized upload
  // before memory is spent on decoding it. The decoded size gets its own check below.
  if (content.size() > kMaxAttachmentBase64) {
    return std::unexpected(mail::MailError::invalid_argument("Attachment exceeds 50 MiB"));
  }
  // Decoded before the lock is taken, so a large upload holds nobody up.
  auto decoded = base64::decode(content, base64::Alphabet::standard, base64::Padding::with);
  if (!decoded) {
    return std::unexpected(mail::MailError::invalid_argument("Invalid attachment encoding"));
  }
  auto store = lock_store(state.store);
  if (!store) return std::unexpected(std::move(store.error()));
  if (!is_valid_attachment_name(filename) || decoded->size() > kMaxAttachmentBytes) {
    return std::unexpected(
        mail::MailError::invalid_argument("Invalid attachment name or size (maximum 50 MiB)"));
  }
  // The 16 random bytes become an id of 32 hex characters. If the random source fails, the upload
  // fails too, rather than storing a row under the zeroed array.
  std::array<unsigned char, 16> id_bytes{};
  if (auto filled = platform::fill_random(id_bytes); !filled) {
    return std::unexpected(mail::MailError::internal(filled.error()));
  }
  // A view into decoded, not a copy; decoded has to stay alive and unchanged until the insert has
  // run.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(decoded->data()),
                                      decoded->size());
  mail::OutgoingAttachment attachment{digest::to_hex(id_bytes), std::move(filename),
                                      std::string(sniff_attachment_mime(bytes)), decoded->size()};
  auto stmt =
      store::prepare(**store,
                     "INSERT INTO outgoing_attachments (id,account_id,filename,mime,content) "
                     "VALUES (?1,?2,?3,?4,?5)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, attachment.id)
      .bind_text(2, account_id)
      .bind_text(3, attachment.filename)
      .bind_text(4, attachment.mime)
      .bind_blob(5, bytes);
  if (auto ran = stmt->run(); !ran) return std::unexpected(std::move(ran.error()));
  return attachment;
}

// Finds the stored message, then the account it belongs to, and lets the header parser work out
// the lines from the raw source and that account's address. A missing message and an account no
// longer listed are both not_found, with different texts. The lock is held throughout, parsing
// included.
std::expected<mail::ReplyRecipients, mail::MailError> reply_recipients(AppState& state,
                                                                       std::string_view id,
                                                                       bool reply_all) {
  auto store = lock_store(state.store);
  if (!store) return std::unexpected(std::move(store.error()));
  auto message = store::store_get_message_account_and_raw(**store, id);
  if (!message) return std::unexpected(std::move(message.error()));
  if (!*message) return std::unexpected(mail::MailError::not_found("Original message unavailable"));
  const auto& [account_id, raw] = **message;
  auto accounts = store::store_list_accounts(**store);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  auto account = std::ranges::find(*accounts, account_id, &mail::AccountConfig::id);
  if (account == accounts->end()) {
    return std::unexpected(mail::MailError::not_found("Original mailbox unavailable"));
  }
  // source points into raw, which lives inside message; message must not be moved from or
  // reassigned before the parsing is done.
  std::string_view source(reinterpret_cast<const char*>(raw.data()), raw.size());
  auto lines = mail::reply_addresses_from_raw(source, account->email, reply_all);
  if (!lines) return std::unexpected(mail::MailError::parse(std::move(lines.error().detail)));
  return std::move(*lines);
}

// The stored entries of the listed ids, in order, within the limits.
store::Result<std::vector<mail::OutgoingAttachment>> resolve_draft_attachments(
    const store::MailStore& store, const mail::LocalDraft& draft) {
  if (draft.attachments.size() > kMaxDraftAttachments) {
    return std::unexpected(mail::MailError::invalid_argument("Too many attachments"));
  }
  std::vector<mail::OutgoingAttachment> resolved;
  std::uint64_t total = 0;
  for (const auto& entry : draft.attachments) {
    // A repeated id would count its size twice and list the file twice, so it is an error rather
    // than being merged. The linear search is fine because the list length was limited above.
    if (std::ranges::find(resolved, entry.id, &mail::OutgoingAttachment::id) != resolved.end()) {
      return std::unexpected(mail::MailError::invalid_argument("Duplicate attachment ID"));
    }
    // Both id and account have to match, so an id from another account reads as unavailable.
    // length(content) gives the size without loading the blob.
    auto stmt = store::prepare(store,
                               "SELECT filename,mime,length(content) FROM outgoing_attachments "
                               "WHERE id=?1 AND account_id=?2");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind_text(1, entry.id).bind_text(2, draft.accountId);
    auto row = store::first_row(*stmt, [&entry](store::Statement& r) {
      std::string filename = r.text(0);
      std::string mime = r.text(1);
      return mail::OutgoingAttachment{entry.id, std::move(filename), std::move(mime),
                                      r.integer_in<std::uint64_t>(2, 0, INT64_MAX)};
    });
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) {
      return std::unexpected(mail::MailError::not_found("Attachment unavailable for this account"));
    }
    // The sum stops at UINT64_MAX instead of wrapping round to a small number that would pass the
    // limit. With a 50 MiB limit, files of 30 and 25 MiB fail at the second one, since 55 is over.
    total = (**row).size > UINT64_MAX - total ? UINT64_MAX : total + (**row).size;
    if (total > kMaxAttachmentBytes) {
      return std::unexpected(
          mail::MailError::invalid_argument("Attachments exceed 50 MiB in total"));
    }
    resolved.push_back(std::move(**row));
  }
  return resolved;
}

// The text stored in local_drafts.attachments_json, read back by release_attachments and searched
// by the orphan query. An empty list gives an empty array, not null, which json_each walks without
// a row.
std::string attachments_json(const std::vector<mail::OutgoingAttachment>& list) {
  json::Value array = json::Value::array();
  for (const auto& a : list) array.push_back(outgoing_attachment_to_json(a));
  return json::write_ordered(array);
}

// What is needed of a draft's old version to release its attachments after the row is changed or
// gone. The account is the old one, since a save may move the draft to another account while its
// former attachments still belong to the first.
struct StoredDraftRef {
  std::string account_id;
  std::string attachments_json;
};

// An empty optional means that no draft has this id, which is normal for a first save; the error
// side is kept for failures of the store.
store::Result<std::optional<StoredDraftRef>> read_draft_ref(const store::MailStore& store,
                                                            std::string_view id) {
  auto stmt =
      store::prepare(store, "SELECT account_id,attachments_json FROM local_drafts WHERE id=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, id);
  return store::first_row(*stmt, [](store::Statement& r) {
    std::string account = r.text(0);
    return StoredDraftRef{std::move(account), r.text(1)};
  });
}

// The orphan-safe deletion of every attachment the old version listed.
store::Result<void> release_attachments(const store::MailStore& store, const StoredDraftRef& old) {
  // An entry that a stored draft still lists is left alone: delete_orphan_attachment then returns
  // false, which is not an error here. A failure ends the loop, and the callers return before
  // their commit, so the deletions made so far do not stay.
  auto listed = store::deserialize_outgoing_attachments(old.attachments_json);
  if (!listed) return std::unexpected(mail::MailError::storage(listed.error().message));
  for (const auto& entry : *listed) {
    if (auto gone = delete_orphan_attachment(store, entry.id, old.account_id); !gone) {
      return std::unexpected(std::move(gone.error()));
    }
  }
  return {};
}

// Replaces or inserts a draft and releases what it no longer lists, in one transaction. The order
// matters: resolve the new list, read the old one, write the row, then release. If the old version
// lists A and B and the new one B and C, the row already names B and C when the release runs, so A
// is deleted and B stays. An error on the way returns without the commit. The result is the draft
// with the stored attachment details and the stored time.
store::Result<mail::LocalDraft> save_draft(const store::MailStore& store, mail::LocalDraft draft) {
  auto tx = store::Transaction::begin(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto resolved = resolve_draft_attachments(store, draft);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  draft.attachments = std::move(*resolved);
  // Has to be read before the upsert, which overwrites the old attachment list and account.
  auto previous = read_draft_ref(store, draft.id);
  if (!previous) return std::unexpected(std::move(previous.error()));

  // COALESCE keeps the first origin_message_id a draft was given: a later save can fill a NULL but
  // not change a value. The time comes from SQLite in UTC in both branches, so the caller's
  // updatedAt is not stored.
  auto upsert = store::prepare(
      store,
      "INSERT INTO local_drafts (id, account_id, to_addr, cc, bcc, subject, body,\n"
      "html, in_reply_to, attachments_json, origin_message_id, updated_at)\n"
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,strftime('%Y-%m-%dT%H:%M:%SZ','now'))\n"
      "ON CONFLICT(id) DO UPDATE SET\n"
      "account_id=excluded.account_id, to_addr=excluded.to_addr,\n"
      "cc=excluded.cc, bcc=excluded.bcc, subject=excluded.subject,\n"
      "body=excluded.body, html=excluded.html,\n"
      "in_reply_to=excluded.in_reply_to,\n"
      "attachments_json=excluded.attachments_json,\n"
      "origin_message_id=COALESCE(local_drafts.origin_message_id, excluded.origin_message_id),\n"
      "updated_at=strftime('%Y-%m-%dT%H:%M:%SZ','now')");
  if (!upsert) return std::unexpected(std::move(upsert.error()));
  upsert->bind_text(1, draft.id)
      .bind_text(2, draft.accountId)
      .bind_text(3, draft.to)
      .bind_text(4, draft.cc)
      .bind_text(5, draft.bcc)
      .bind_text(6, draft.subject)
      .bind_text(7, draft.body)
      .bind_int(8, draft.html ? 1 : 0)
      .bind_text(9, draft.inReplyTo)
      .bind_text(10, attachments_json(draft.attachments))
      .bind_optional_text(11, draft.originMessageId);
  if (auto ran = upsert->run(); !ran) return std::unexpected(std::move(ran.error()));

  // The time was set inside the SQL, so it is read back to give the caller the very text that is
  // stored instead of a second clock reading that might differ.
  auto stamp = store::prepare(store, "SELECT updated_at FROM local_drafts WHERE id=?1");
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  stamp->bind_text(1, draft.id);
  auto stamped = store::first_row(*stamp, [](store::Statement& r) { return r.text(0); });
  if (!stamped) return std::unexpected(std::move(stamped.error()));
  draft.updatedAt = stamped->value_or("");

  if (*previous) {
    if (auto released = release_attachments(store, **previous); !released) {
      return std::unexpected(std::move(released.error()));
    }
  }
  if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
  return draft;
}

// updated_at has a fixed-width year-to-second form, so sorting it as text puts the newest draft
// first. Drafts saved in the same second have no defined order between them.
store::Result<std::vector<mail::LocalDraft>> list_drafts(const store::MailStore& store,
                                                         std::string_view account_id) {
  auto stmt = store::prepare(store,
                             "SELECT id, account_id, to_addr, cc, bcc, subject, body, html, "
                             "in_reply_to,\nupdated_at, attachments_json, origin_message_id\n"
                             "FROM local_drafts WHERE account_id=?1 ORDER BY updated_at DESC");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, account_id);
  auto drafts = store::collect_rows(*stmt, store::map_local_draft_row);
  if (!drafts) return std::unexpected(std::move(drafts.error()));
  // draft_save already does this before storing; doing it again on the way out covers HTML rows
  // however they were written.
  for (auto& d : *drafts) {
    if (d.html) d.body = mail::block_remote_images(d.body);
  }
  return drafts;
}

// Reads the attachment list first, deletes the row, then releases the attachments, because the row
// itself would otherwise count as a reference to them. An unknown id is not an error: nothing is
// released and the result is false.
store::Result<bool> delete_draft(const store::MailStore& store, std::string_view id) {
  auto tx = store::Transaction::begin(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto previous = read_draft_ref(store, id);
  if (!previous) return std::unexpected(std::move(previous.error()));
  auto stmt = store::prepare(store, "DELETE FROM local_drafts WHERE id=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, id);
  if (auto ran = stmt->run(); !ran) return std::unexpected(std::move(ran.error()));
  // Taken before release_attachments runs its own deletes. If the draft's one attachment is still
  // listed by another draft, that delete changes 0 rows, and reading the count afterwards would
  // report the draft as not deleted.
  bool deleted = sqlite3_changes(store.db()) > 0;
  if (*previous) {
    if (auto released = release_attachments(store, **previous); !released) {
      return std::unexpected(std::move(released.error()));
    }
  }
  if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
  return deleted;
}

// Under one hold of the store lock; the limits are checked after each read,
// so an oversized send stops without reading the rest.
std::expected<std::vector<smtp::ComposeAttachment>, mail::MailError> load_send_attachments(
    AppState& state, std::string_view account_id, const std::vector<std::string>& ids) {
  auto store = lock_store(state.store);
  if (!store) return std::unexpected(std::move(store.error()));
  if (ids.size() > kMaxSendAttachments) {
    return std::unexpected(mail::MailError::invalid_argument("Too many attachments"));
  }
  std::vector<smtp::ComposeAttachment> loaded;
  // The views point into ids, which the caller keeps alive for the whole call.
  std::vector<std::string_view> seen;
  std::uint64_t total = 0;
  for (const std::string& id : ids) {
    if (std::ranges::find(seen, id) != seen.end()) {
      return std::unexpected(mail::MailError::invalid_argument("Duplicate attachment ID"));
    }
    seen.push_back(id);
    auto stmt = store::prepare(
        **store,
        "SELECT filename,mime,content FROM outgoing_attachments WHERE id=?1 AND account_id=?2");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind_text(1, id).bind_text(2, account_id);
    // Copies the whole content out of the row, so the result stays usable after the statement and
    // the lock are gone. An id from another account gives no row and ends the load as not_found.
    auto row = store::first_row(*stmt, [](store::Statement& r) {
      smtp::ComposeAttachment a;
      a.filename = r.text(0);
      a.mime = r.text(1);
      std::vector<std::uint8_t> bytes = r.blob(2);
      a.content.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return a;
    });
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) {
      return std::unexpected(mail::MailError::not_found("Attachment unavailable for this account"));
    }
    total += (**row).content.size();
    if (total > kMaxAttachmentBytes) {
      return std::unexpected(
          mail::MailError::invalid_argument("Attachments exceed 50 MiB in total"));
    }
    loaded.push_back(std::move(**row));
  }
  return loaded;
}

// The In-Reply-To and References lines of an answer, or nothing when the
// original has no Message-ID.
std::expected<std::string, mail::MailError> reply_threading_block(AppState& state,
                                                                  std::string_view in_reply_to) {
  // The raw message is moved out of the locked block, so the headers are parsed after the store
  // has been released.
  std::optional<std::pair<std::string, std::vector<std::uint8_t>>> original;
  {
    auto store = lock_store(state.store);
    if (!store) return std::unexpected(std::move(store.error()));
    auto found = store::store_get_message_account_and_raw(**store, in_reply_to);
    if (!found) return std::unexpected(std::move(found.error()));
    original = std::move(*found);
  }
  if (!original) return std::unexpected(mail::MailError::not_found("Original message unavailable"));
  const auto& raw = original->second;
  std::string_view source(reinterpret_cast<const char*>(raw.data()), raw.size());
  auto block = mail::reply_references_from_raw(source);
  if (!block) return std::unexpected(mail::MailError::parse(std::move(block.error().detail)));
  return std::move(*block);
}

// The texts of one send, owned by value. send_composed is a coroutine that goes on using them
// after it has been suspended, when views into a caller's strings might have ended.
struct ComposedSend {
  std::string account_id;
  std::string to;
  std::string cc;
  std::string subject;
  std::string body;
  ComposeOptions options;
};

// Checks recipients, loads attachments, resolves the sending account, builds the MIME text, adds
// reply headers, then sends and archives. Everything before the last step can fail without mail
// having gone out. request is a by-value parameter, so it lives in the coroutine frame and the
// reference o stays valid across both awaits.
platform::Task<std::expected<void, mail::MailError>> send_composed(AppState& state,
                                                                   ComposedSend request) {
  using Result = std::expected<void, mail::MailError>;
  const auto& o = request.options;
  // One non-blank field is enough, so a message with just a Bcc passes while three fields of
  // spaces do not.
  if (text::trim(request.to).empty() && text::trim(request.cc).empty() &&
      text::trim(o.bcc).empty()) {
    co_return Result(
        std::unexpected(mail::MailError::invalid_argument("At least one recipient is required")));
  }
  auto attachments = load_send_attachments(state, request.account_id, o.attachmentIds);
  if (!attachments) co_return Result(std::unexpected(std::move(attachments.error())));

  // Stays in the coroutine frame until the awaited build is done. The build supplies the account
  // used below; its raw text is replaced by the MIME text made here, which adds Bcc, HTML and
  // attachments.
  AppOutgoingSources sources(state);
  smtp::OutgoingRequest outgoing{request.account_id, request.to,   request.cc,
                                 request.subject,    request.body, false};
  auto building = smtp::build_outgoing_message(std::move(outgoing), sources);
  auto message = co_await std::move(building);
  if (!message) co_return Result(std::unexpected(std::move(message.error())));

  smtp::ComposeRequest mime;
  mime.display_name = message->account.displayName;
  mime.email = message->account.email;
  mime.to = request.to;
  mime.cc = request.cc;
  mime.bcc = o.bcc;
  mime.subject = request.subject;
  mime.body = request.body;
  mime.html = o.html;
  mime.attachments = &*attachments;
  auto raw = smtp::build_compose_mime(mime);
  if (!raw) co_return Result(std::unexpected(std::move(raw.error())));
  // The contents are in raw by now, so this copy, which may come close to the full size limit,
  // need not be kept in memory while the mail is sent. It must not move above build_compose_mime,
  // which reads the list through mime.attachments.
  attachments->clear();
  if (!o.inReplyTo.empty()) {
    auto block = reply_threading_block(state, o.inReplyTo);
    if (!block) co_return Result(std::unexpected(std::move(block.error())));
    // The lines go in front of the finished text and so become its first headers. An original
    // without a Message-ID gives an empty block and leaves raw as it was.
    raw->insert(0, *block);
  }
  message->raw = std::move(*raw);

  if (!state.mail_sender)
    co_return Result(std::unexpected(mail::MailError::internal("no mail sender")));
  auto sending = sync::send_and_archive(state, *state.mail_sender, std::move(*message));
  auto sent = co_await std::move(sending);
  if (!sent) co_return Result(std::unexpected(std::move(sent.error())));
  co_return Result{};
}

}  // namespace

// A missing cc becomes an empty string and missing options the defaults. Activity is reported only
// after the send has succeeded, so a refused or failed message is not counted.
platform::Task<Envelope> compose_send(AppState& state, std::string accountId, std::string to,
                                      std::optional<std::string> cc, std::string subject,
                                      std::string body, std::optional<ComposeOptions> options) {
  ComposedSend request{std::move(accountId), std::move(to),   cc.value_or(""),
                       std::move(subject),   std::move(body), options.value_or(ComposeOptions{})};
  auto sending = send_composed(state, std::move(request));
  auto sent = co_await std::move(sending);
  if (!sent) co_return Envelope::failure(map_mail_error(sent.error()));
  state.ai_hooks->report_product_activity(ai::kActivityChannel, ai::kActivityPlatform, kAppVersion);
  co_return Envelope::success(true);
}

// An empty id means a new draft and gets one made here; the reply carries it, and the caller has
// to send it back so that the next save updates the same row. The size limit counts the bytes of
// the body as received, before remote images are blocked. Checks and rewriting come before the
// lock, which is held just for the store work.
platform::Task<Envelope> draft_save(AppState& state, mail::LocalDraft draft) {
  if (draft.accountId.empty()) {
    co_return Envelope::failure(AppError("INVALID_ARGUMENT", "account_id 不能为空"));
  }
  if (draft.id.empty()) draft.id = make_draft_id();
  if (draft.body.size() > kMaxDraftBody) {
    co_return Envelope::failure(AppError("INVALID_ARGUMENT", kDraftBodyTooLarge));
  }
  if (draft.html) draft.body = mail::block_remote_images(draft.body);
  auto store = state.store.lock();
  if (!store) co_return Envelope::failure(AppError("INTERNAL", kStorageBusyMessage));
  auto saved = save_draft(**store, std::move(draft));
  if (!saved) co_return Envelope::failure(map_mail_error(saved.error()));
  co_return Envelope::success(local_draft_to_json(*saved));
}

platform::Task<Envelope> draft_list(AppState& state, std::string accountId) {
  auto store = state.store.lock();
  if (!store) co_return Envelope::failure(AppError("INTERNAL", kStorageBusyMessage));
  auto drafts = list_drafts(**store, accountId);
  if (!drafts) co_return Envelope::failure(map_mail_error(drafts.error()));
  json::Value list = json::Value::array();
  for (const auto& d : *drafts) list.push_back(local_draft_to_json(d));
  co_return Envelope::success(std::move(list));
}

// Success carries whether a draft was deleted, so an unknown id is answered with false, not with
// an error.
platform::Task<Envelope> draft_delete(AppState& state, std::string id) {
  auto store = state.store.lock();
  if (!store) co_return Envelope::failure(AppError("INTERNAL", kStorageBusyMessage));
  auto deleted = delete_draft(**store, id);
  if (!deleted) co_return Envelope::failure(map_mail_error(deleted.error()));
  co_return Envelope::success(*deleted);
}

platform::Task<Envelope> compose_attachment_add(AppState& state, std::string accountId,
                                                std::string filename, std::string content) {
  auto added = add_attachment(state, accountId, std::move(filename), content);
  if (!added) co_return Envelope::failure(map_mail_error(added.error()));
  co_return Envelope::success(outgoing_attachment_to_json(*added));
}

// Meant to work alongside saved drafts: while a stored draft still lists the attachment it stays,
// and the answer is false. It goes once that draft is saved without it or deleted.
platform::Task<Envelope> compose_attachment_remove(AppState& state, std::string accountId,
                                                   std::string id) {
  auto store = state.store.lock();
  if (!store) co_return Envelope::failure(AppError("INTERNAL", kStorageBusyMessage));
  auto removed = delete_orphan_attachment(**store, id, accountId);
  if (!removed) co_return Envelope::failure(map_mail_error(removed.error()));
  co_return Envelope::success(*removed);
}

// Nothing is stored or sent here; the lines are a proposal for the form. The threading headers are
// added at send time, when compose_send gets the original's id in inReplyTo.
Envelope compose_reply(AppState& state, std::string messageId, bool replyAll) {
  auto lines = reply_recipients(state, messageId, replyAll);
  if (!lines) return Envelope::failure(map_mail_error(lines.error()));
  json::Value data = json::Value::object();
  data["to"] = lines->to;
  data["cc"] = lines->cc;
  return Envelope::success(std::move(data));
}

Envelope sent_archive_status(AppState& state, std::string accountId) {
  // The lambda limits the lock to the counting, so it is released before the reply is built, and
  // it lets a lock failure and a query failure share one error path.
  auto counts = [&]() -> std::expected<store::SentArchiveCounts, mail::MailError> {
    auto store = lock_store(state.store);
    if (!store) return std::unexpected(std::move(store.error()));
    return store::store_count_sent_archives(**store, accountId);
  }();
  if (!counts) return Envelope::failure(map_mail_error(counts.error()));
  json::Value data = json::Value::object();
  data["pending"] = counts->pending;
  data["uncertain"] = counts->uncertain;
  return Envelope::success(std::move(data));
}

}  // namespace kiv::app::commands
