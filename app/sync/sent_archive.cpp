/*
 * Sends a message over SMTP with a stored row that outlives the send, and later settles each such
 * row against the account's Sent folder. send_and_archive inserts the row before the SMTP call,
 * then marks it pending, keeps it as inserted or deletes it, according to how the send ended.
 * reconcile_sent_archives copies the account's rows out of the store and passes them one by one to
 * reconcile_row, which claims a row, looks for the message over IMAP and deletes the row or puts
 * it back to rest. The two halves share only these rows, keyed by Message-ID, and the store lock
 * is let go before every network call.
 */
#include "app/sync/sent_archive.h"

// g++ 12 at -O2 misjudges the short-string copies inlined into this file's
// coroutines (bounds of std::string's own buffer); the copies are the
// library's, so the reports are false.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"

#include "app/app_state.h"
#include "app/sync/engine.h"
#include "base/uuid.h"
#include "mail-core/content/mime.h"
#include "mail-imap/folder_commands.h"

namespace kiv::app::sync {
namespace {

using mail::MailError;
using store::SentArchiveCounts;
namespace state_text = store::sent_state;

// Gmail puts mail sent through it into its Sent folder itself, so a row could only lead to a
// second copy. An OAuth account without provider details, or with another provider, is archived
// like a password account.
bool sends_without_archive(const mail::AccountConfig& account) {
  if (account.authMethod == mail::AuthMethod::gmailAppPassword) return true;
  return account.authMethod == mail::AuthMethod::oAuth2 && account.oauth &&
         account.oauth->provider == mail::OAuthProvider::gmail;
}

// An empty string means the message parsed but carries no Message-ID; an error means it did not
// parse at all. send_and_archive makes an ID only in the first case.
std::expected<std::string, MailError> message_identity(std::string_view raw) {
  auto parsed = mail::parse_message_summary(raw);
  if (!parsed) return std::unexpected(MailError::parse(parsed.error().detail));
  if (!parsed->message_id) return std::string();
  return *parsed->message_id;
}

// What is known about the delivery: pending rows were accepted by the SMTP server and may be
// appended, uncertain ones may only be looked for.
enum class Kind { pending, uncertain };
enum class Outcome { confirmed, uncertain, unchanged };

// The Sent folder for a row: the stored path when one was chosen, else the
// only selectable folder with the sent role, created when there is none.
platform::Task<std::expected<mail::FolderInfo, MailError>> choose_sent_folder(
    AppState& state, const mail::AccountConfig& account, const store::SentArchiveRow& row) {
  auto listed = co_await state.imap->imap_list_folders(account.id);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  // A role the server announced is kept; the name is consulted only for folders without one.
  for (auto& folder : *listed)
    if (!folder.specialUse) folder.specialUse = imap::guess_special_use_from_name(folder.name);
  // A stored path is binding. If that folder is gone the row gets an error, not another folder
  // where the message would wrongly seem missing.
  if (!row.folder_path.empty()) {
    for (const auto& folder : *listed)
      if (folder.path == row.folder_path) co_return folder;
    co_return std::unexpected(MailError::not_found("sent folder"));
  }
  // Pointers into `listed`, which is not changed again before the chosen folder is copied out.
  std::vector<const mail::FolderInfo*> candidates;
  for (const auto& folder : *listed)
    if (folder.subscribed && folder.specialUse == mail::SpecialUse::sent)
      candidates.push_back(&folder);
  if (candidates.size() == 1) co_return *candidates.front();
  // With two Sent folders, say "Sent" and "Sent Items", none is picked: the error leaves the row's
  // outcome unchanged.
  if (candidates.size() > 1) co_return std::unexpected(MailError::invalid_argument("sent folder"));
  auto created = co_await state.imap->create_folder(account.id, "Sent");
  if (!created) co_return std::unexpected(std::move(created.error()));
  // Filled in by hand to spare a second listing; for account "acc-1" the id becomes "acc-1:Sent".
  mail::FolderInfo sent;
  sent.id = account.id + ":Sent";
  sent.accountId = account.id;
  sent.name = "Sent";
  sent.path = "Sent";
  sent.specialUse = mail::SpecialUse::sent;
  co_return sent;
}

// Takes the store lock for this one write and drops it on return, so it can be used between two
// awaits; its callers hold no guard at that point.
std::expected<void, MailError> set_state(AppState& state, const std::string& id,
                                         std::string_view new_state, std::string_view path) {
  auto guard = lock_store(state.store);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return store::store_set_sent_archive_state(**guard, id, new_state, path);
}

// Claims the row, checks it once (or up to five times for a pending one)
// and records the outcome. Only store failures are returned.
platform::Task<std::expected<void, MailError>> reconcile_row(AppState& state,
                                                             const mail::AccountConfig& account,
                                                             const store::SentArchiveRow& row,
                                                             const Sleeper& sleep) {
  // Uncertain is the cautious default: only the two pending states below change it. A row found in
  // the appending state therefore gets one look and no second append.
  Kind kind = Kind::uncertain;
  {
    auto guard = lock_store(state.store);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    // The row came from a list read earlier, so its state is read afresh under the same lock as
    // the claim. A row that is gone, or that cannot be claimed, counts as done.
    auto current = store::store_get_sent_archive_state(**guard, row.id);
    if (!current) co_return std::unexpected(std::move(current.error()));
    if (!*current) co_return std::expected<void, MailError>{};
    auto claimed = store::store_claim_sent_archive(**guard, row.id, **current);
    if (!claimed) co_return std::unexpected(std::move(claimed.error()));
    if (!*claimed) co_return std::expected<void, MailError>{};
    if (**current == state_text::kPending || **current == state_text::kCheckingPending)
      kind = Kind::pending;
  }

  Outcome outcome = Outcome::unchanged;
  bool ready = true;
  // From the claim on, a missing secret or a failed login does not return early; it only skips the
  // IMAP work, so that the end of the function can put the row back to rest.
  if (!state.imap->has_usable_session(account)) {
    auto secret = co_await state.secrets->get(account.id);
    if (!secret) {
      ready = false;
    } else {
      auto session = co_await ensure_imap_session(*secret, state, *state.imap, account);
      ready = session.has_value();
    }
  }
  std::optional<mail::FolderInfo> folder;
  if (ready) {
    auto chosen = co_await choose_sent_folder(state, account, row);
    if (chosen) folder = std::move(*chosen);
  }
  if (folder) {
    const std::string_view checking =
        kind == Kind::pending ? state_text::kCheckingPending : state_text::kCheckingUncertain;
    // The state and folder are stored before the first look; if that write fails, the folder is
    // dropped and nothing is looked up or appended.
    if (!set_state(state, row.id, checking, folder->path)) folder.reset();
  }
  if (folder) {
    // Four waits for the gaps between five looks, 350 + 700 + 1400 + 2800 = 5250 ms in all. An
    // uncertain row has one look and no wait.
    static constexpr std::chrono::milliseconds kWaits[] = {
        std::chrono::milliseconds(350), std::chrono::milliseconds(700),
        std::chrono::milliseconds(1400), std::chrono::milliseconds(2800)};
    const int looks = kind == Kind::pending ? 5 : 1;
    bool missing = false;
    for (int look = 0; look < looks; ++look) {
      auto found = co_await state.imap->verify_sent_message(account.id, *folder, row.id);
      // A failed lookup says nothing about the message, so `missing` stays false: no append
      // follows and the row returns to its former kind.
      if (!found) break;
      if (*found) {
        outcome = Outcome::confirmed;
        break;
      }
      if (look + 1 < looks) {
        platform::Task<void> pause = sleep(kWaits[look]);
        co_await std::move(pause);
      } else {
        missing = true;
      }
    }
    if (missing && kind == Kind::uncertain) outcome = Outcome::uncertain;
    if (missing && kind == Kind::pending) {
      // The appending state must be stored before the append starts. If the program stops in
      // between, the next pass reads the row as uncertain and does not append it twice; if the
      // write fails, there is no append.
      if (set_state(state, row.id, state_text::kAppending, folder->path)) {
        auto appended = co_await state.imap->append(account.id, *folder, row.raw);
        // A failed append may still have stored the message, for instance when only the answer was
        // lost, so the row becomes uncertain instead of pending.
        outcome = appended ? Outcome::confirmed : Outcome::uncertain;
      }
    }
  }

  // Every path after the claim arrives here, and an unchanged outcome restores the resting state
  // that matches the row's kind.
  auto guard = lock_store(state.store);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  switch (outcome) {
    case Outcome::confirmed:
      co_return store::store_delete_sent_archive(**guard, row.id);
    case Outcome::uncertain:
      co_return store::store_set_sent_archive_state(**guard, row.id, state_text::kUncertain, "");
    case Outcome::unchanged:
      break;
  }
  co_return store::store_set_sent_archive_state(
      **guard, row.id, kind == Kind::pending ? state_text::kPending : state_text::kUncertain, "");
}

}  // namespace

platform::Task<std::expected<SentArchiveCounts, MailError>> send_and_archive(
    AppState& state, smtp::MailSender& sender, smtp::OutgoingMessage request) {
  if (sends_without_archive(request.account)) {
    auto sent = co_await sender.send(request);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return SentArchiveCounts{};
  }
  auto identity = message_identity(request.raw);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  if (identity->empty()) {
    // Put in front of the existing headers, then parsed again, so that the id is in the form the
    // parser returns for any other message.
    request.raw = "Message-ID: <" + uuid::v4() + "@" + std::string(kGeneratedMessageIdDomain) +
                  ">\r\n" + request.raw;
    identity = message_identity(request.raw);
    if (!identity) co_return std::unexpected(std::move(identity.error()));
    if (identity->empty()) co_return std::unexpected(MailError::parse("Missing message identity"));
  }
  const std::string id = *identity;
  // Added before the row is inserted, so the stored bytes, which a later append uses, are the same
  // ones handed to the sender.
  request.raw = std::string(kDeliveryHeader) + ": " + id + "\r\n" + request.raw;
  {
    // The row must exist before the send, or a stop during SMTP would leave no trace of the
    // message. If it cannot be stored, nothing is sent.
    auto guard = lock_store(state.store);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    auto recorded = store::store_insert_sent_archive(**guard, id, request.account.id, request.raw);
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  }

  auto sent = co_await sender.send(request);
  if (sent) {
    // The message is out by now, so store failures are not returned as errors, which would look
    // like a failed send and invite a repeat. {0, 1} reports this message as one uncertain row
    // instead.
    auto guard = lock_store(state.store);
    if (!guard) co_return SentArchiveCounts{0, 1};
    if (!store::store_set_sent_archive_state(**guard, id, state_text::kPending, ""))
      co_return SentArchiveCounts{0, 1};
    auto counts = store::store_count_sent_archives(**guard, request.account.id);
    if (!counts) co_return SentArchiveCounts{0, 1};
    co_return *counts;
  }
  // The server may have taken the message, so the row is kept for a later reconcile while the
  // caller still gets the error.
  if (sent.error().kind == mail::MailErrorKind::Protocol &&
      sent.error().detail == mail::kSmtpSendUncertain)
    co_return std::unexpected(std::move(sent.error()));
  // Any other error counts as not delivered, so the row goes. If the deletion fails, the store
  // error is returned in place of the send error.
  auto guard = lock_store(state.store);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  if (auto dropped = store::store_delete_sent_archive(**guard, id); !dropped)
    co_return std::unexpected(std::move(dropped.error()));
  co_return std::unexpected(std::move(sent.error()));
}

platform::Task<std::expected<void, MailError>> reconcile_sent_archives(
    AppState& state, const mail::AccountConfig& account, Sleeper sleep) {
  // Copied out so that the lock is free again before reconcile_row, which takes it itself. The
  // copy lives in this coroutine's frame, so the references passed on stay valid across the
  // awaits.
  std::vector<store::SentArchiveRow> rows;
  {
    auto guard = lock_store(state.store);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    auto listed = store::store_list_sent_archives(**guard, account.id);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    rows = std::move(*listed);
  }
  for (const auto& row : rows) {
    auto done = co_await reconcile_row(state, account, row, sleep);
    // A store failure leaves the remaining rows untouched for another pass.
    if (!done) co_return done;
  }
  co_return std::expected<void, MailError>{};
}

}  // namespace kiv::app::sync

#pragma GCC diagnostic pop
