/*
 * Answers the mailbox commands with reply envelopes: listings, bodies and attachments come from
 * the local store, while a sync is handed to the sync engine. The coroutines under commands are
 * the entry points; the store work sits in plain helpers that take the store lock and drop it
 * before they return, so no coroutine here waits with that guard in hand. Bodies and attachments
 * share one path: read the stored source, extract from it, clear it, then go on.
 */
#include "app/commands/navigation.h"

#include <limits>

#include "app/build_info.h"
#include "app/commands/accounts.h"
#include "app/dispatch/save_file.h"
#include "app/sync/engine.h"
#include "mail-core/content/mime.h"
#include "mail-core/store/folders.h"
#include "mail-core/store/messages.h"

namespace kiv::app {
namespace {

namespace fs = std::filesystem;
using mail::MailError;

constexpr std::string_view kEmptyAccount = "account_id 不能为空";
constexpr std::string_view kEmptyAccountOrFolder = "账户/文件夹不能为空";
// The number is written out by hand, so it has to change together with kMailListLimit.
constexpr std::string_view kLimitTooLarge = "limit 上限 500";
constexpr std::string_view kUnreadPageArgs = "account and folder required";
constexpr std::string_view kEmptyMessageId = "message_id 不能为空";
constexpr std::string_view kEmptySaveArgs = "message_id/filename 不能为空";
constexpr std::string_view kBodyNotStored = "邮件不存在或未下载正文";
constexpr std::string_view kAttachmentMissing = "附件不存在或已被解析丢弃";
constexpr std::string_view kWriteFailed = "写入失败：";

Envelope invalid(std::string_view message) {
  return Envelope::failure(AppError("INVALID_ARGUMENT", message));
}
Envelope storage_busy() { return Envelope::failure(AppError("INTERNAL", kStorageBusyMessage)); }
Envelope mail_failure(const MailError& error) { return Envelope::failure(map_mail_error(error)); }

json::Value envelopes_to_json(const std::vector<mail::MessageEnvelope>& list) {
  json::Value out = json::Value::array();
  for (const auto& e : list) out.push_back(mail::message_envelope_to_json(e));
  return out;
}

// Counts unread messages with one query per folder under a single lock. The first failure discards
// the whole answer, so a caller never gets a partial folder list.
Envelope list_folders(AppState& state, const std::string& account_id) {
  if (account_id.empty()) return invalid(kEmptyAccount);
  auto guard = state.store.lock();
  if (!guard) return storage_busy();
  auto folders = store::store_list_folders(**guard, account_id);
  if (!folders) return mail_failure(folders.error());
  json::Value out = json::Value::array();
  for (auto& folder : *folders) {
    auto unread = store::store_count_folder_unread(**guard, folder.id);
    if (!unread) return mail_failure(unread.error());
    // Checked before the cast to 32 bits: 4294967295 still passes, while 4294967296 would wrap to
    // 0 and is reported as a storage error instead.
    if (*unread < 0 || *unread > std::numeric_limits<std::uint32_t>::max()) {
      return mail_failure(MailError::storage("local unread count out of range"));
    }
    folder.unreadCount = static_cast<std::uint32_t>(*unread);
    folder.accountId = account_id;
    out.push_back(mail::folder_info_to_json(folder));
  }
  return Envelope::success(std::move(out));
}

Envelope list_messages(AppState& state, const std::string& account_id, const std::string& folder_id,
                       std::uint32_t offset, std::uint32_t limit, bool unread_only) {
  if (account_id.empty() || folder_id.empty()) return invalid(kEmptyAccountOrFolder);
  if (limit > kMailListLimit) return invalid(kLimitTooLarge);
  auto guard = state.store.lock();
  if (!guard) return storage_busy();
  // Only fixed text is joined into the SQL. The values are bound by number, so the optional seen
  // condition does not shift them. Limit 50 with offset 100 skips the 100 highest matching uids
  // and returns at most the next 50.
  auto stmt = store::prepare(
      **guard, std::string(store::kEnvelopeSelect) + " WHERE folder_id=?1 AND deleted=0" +
                   (unread_only ? " AND seen=0" : "") + " ORDER BY uid DESC LIMIT ?2 OFFSET ?3");
  if (!stmt) return mail_failure(stmt.error());
  stmt->bind_text(1, folder_id).bind_int(2, limit).bind_int(3, offset);
  auto rows = store::collect_message_envelopes(*stmt);
  if (!rows) return mail_failure(rows.error());
  return Envelope::success(envelopes_to_json(*rows));
}

Envelope unread_page(AppState& state, const std::string& account_id, const std::string& folder_id) {
  if (account_id.empty() || folder_id.empty()) return invalid(kUnreadPageArgs);
  auto guard = lock_store_for_command(state.store);
  if (!guard) return Envelope::failure(std::move(guard.error()));
  // This list serves only as the ownership check; it shares one guard with the page query, so the
  // lock is not given up between the check and the read.
  auto folders = store::store_list_folders(**guard, account_id);
  if (!folders) return mail_failure(folders.error());
  // Only the account's own folders: another account's folder is not found.
  if (std::ranges::none_of(*folders, [&](const auto& f) { return f.id == folder_id; })) {
    return mail_failure(MailError::not_found("folder " + folder_id));
  }
  auto page = store::store_unread_page(**guard, folder_id);
  if (!page) return mail_failure(page.error());
  json::Value out = json::Value::object();
  out["targetId"] = page->targetId ? json::Value(*page->targetId) : json::Value(nullptr);
  out["offset"] = page->offset;
  out["messages"] = envelopes_to_json(page->messages);
  return Envelope::success(std::move(out));
}

// The stored source under the store lock, held for this one query.
std::expected<std::string, Envelope> read_source(AppState& state, const std::string& id) {
  // Declared outside the block so that the bytes outlive the guard: the lock is released at the
  // closing brace, before the copy into a string.
  std::optional<std::vector<std::uint8_t>> raw;
  {
    auto guard = state.store.lock();
    if (!guard) return std::unexpected(storage_busy());
    auto read = store::store_get_message_raw(**guard, id);
    if (!read) return std::unexpected(mail_failure(read.error()));
    raw = std::move(*read);
  }
  // A failed query has already returned above with the store's own error; an empty optional means
  // the query ran but found no source.
  if (!raw) return std::unexpected(Envelope::failure(AppError("NOT_FOUND", kBodyNotStored)));
  return std::string(raw->begin(), raw->end());
}

// The product-activity report after a successful read or sync; it runs on
// its own and its outcome never reaches the reply.
void report_activity(AppState& state) {
  state.ai_hooks->report_product_activity(ai::kActivityChannel, ai::kActivityPlatform, kAppVersion);
}

}  // namespace

// Both separators count on every platform: "docs\a/b.pdf" gives "b.pdf". A name without a
// separator comes back whole, and one that ends in a separator gives an empty string.
std::string attachment_save_name(std::string_view filename) {
  const auto cut = filename.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? filename : filename.substr(cut + 1));
}

namespace commands {

// Strings are taken by value because a coroutine keeps its parameters in its own frame; state is
// only a reference there and must outlive the task. The same holds for the commands below.
platform::Task<Envelope> folder_list(AppState& state, std::string account_id) {
  co_return list_folders(state, account_id);
}

platform::Task<Envelope> mail_list(AppState& state, std::string account_id, std::string folder_id,
                                   std::uint32_t offset, std::uint32_t limit,
                                   std::optional<bool> unread) {
  co_return list_messages(state, account_id, folder_id, offset, limit, unread.value_or(false));
}

platform::Task<Envelope> mail_unread_page(AppState& state, std::string account_id,
                                          std::string folder_id) {
  co_return unread_page(state, account_id, folder_id);
}

platform::Task<Envelope> mail_get_body(AppState& state, std::string message_id,
                                       std::optional<bool> allow_remote) {
  if (message_id.empty()) co_return invalid(kEmptyMessageId);
  auto raw = read_source(state, message_id);
  if (!raw) co_return std::move(raw.error());
  // An absent allow_remote counts as false. The source may be cleared only after this call, which
  // still reads it.
  auto body = build_mail_body(*raw, message_id, allow_remote.value_or(false));
  raw->clear();
  if (!body) co_return mail_failure(body.error());
  report_activity(state);
  co_return Envelope::success(std::move(*body));
}

// The attachment is extracted before the user is asked for a path, so a missing message or
// attachment is reported without a dialog, and the store is not needed again once the wait begins.
platform::Task<EnvelopeOrError> mail_attachment_save(AppHandle& app, AppState& state,
                                                     platform::AsyncRuntime& runtime,
                                                     std::string message_id, std::string filename,
                                                     std::optional<std::string> id) {
  if (message_id.empty() || filename.empty()) co_return invalid(kEmptySaveArgs);
  const std::string name = attachment_save_name(filename);
  auto raw = read_source(state, message_id);
  if (!raw) co_return std::move(raw.error());
  // The part's id tells apart attachments that share a name; a caller
  // without one is served by the name.
  auto content = id && !id->empty() ? mail::extract_attachment_by_id(*raw, *id)
                                    : mail::extract_attachment_by_filename(*raw, name);
  raw->clear();
  if (!content) co_return Envelope::failure(AppError("NOT_FOUND", kAttachmentMissing));

  auto chosen = co_await ask_save_path(app, proposed_attachment_name(name));
  // Ending without a path is neither success nor failure: the reply is the none envelope and
  // nothing is written.
  if (!chosen) co_return Envelope::none();

  auto written = co_await save_file_atomically(runtime, *chosen, std::move(*content));
  // The result is nested, and the outer level must be tested first. Its error means the write gave
  // no result and goes out as a command error; the inner error is a failed write and becomes an
  // ordinary IO_ERROR envelope.
  if (!written) co_return std::unexpected("join: " + written.error());
  if (!*written) {
    co_return Envelope::failure(AppError("IO_ERROR", std::string(kWriteFailed) + written->error()));
  }
  // Text that the path cannot show in Unicode becomes U+FFFD on the way out.
  co_return Envelope::success(chosen->string());
}

platform::Task<Envelope> sync_account(AppHandle& app, AppState& state, std::string account_id) {
  auto running = sync::run_account_sync(std::move(account_id), state, app);
  auto run = co_await std::move(running);
  if (!run) co_return Envelope::failure(std::move(run.error()));
  report_activity(state);
  json::Value summary = json::Value::object();
  summary["folders"] = run->folders_fetched;
  summary["messages"] = run->new_messages;
  co_return Envelope::success(std::move(summary));
}

}  // namespace commands
}  // namespace kiv::app
