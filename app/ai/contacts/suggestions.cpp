/*
 * Builds the suggestion centre's reply from rows the web UI sends and from the mail store.
 * ai_suggestions first collects the digest's messages under the store lock, then counts pending
 * commitments for each follow-up row and lets the AI hooks choose the waiting conversations and
 * unsubscribe candidates. Only the digest text is built on the blocking pool, and it is awaited
 * last, with no store guard held. A store failure while collecting fails the whole reply, while a
 * failed commitment count becomes 0 and a failed digest becomes an empty one flagged partial.
 */
#include "app/ai/contacts/suggestions.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>

#include "app/center/ai_account_source.h"
#include "app/error.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "kiv-core-keyring/blocking_executor.h"
#include "mail-core/mail_error.h"
#include "mail-core/store/calendar.h"
#include "mail-core/store/labels.h"
#include "mail-core/store/messages.h"

namespace kiv::app {
namespace {

// Shared by both ArgReader specialisations: `name` and the field-reading callback vary, and the
// record error is cut down to its message, the plain string an ArgReader returns.
template <class T, class F>
std::expected<T, std::string> read_row(const json::Value& v, std::string_view name, F&& read) {
  auto row = json::read_record(v, name, std::forward<F>(read), json::Unknown::ignore);
  if (!row) return std::unexpected(std::move(row.error().message));
  return std::move(*row);
}

// The contact's pending commitments; 0 whenever they cannot be counted.
std::uint32_t count_pending_commitments(AppState& state, std::string_view with_addr) {
  // Trimmed before the lock is taken, so a blank address costs no store access. The view points
  // into the caller's string, which must stay alive and unmoved until the count is done.
  const std::string_view addr = text::trim(with_addr);
  if (addr.empty()) return 0;
  auto guard = state.store.lock();
  if (!guard) return 0;
  auto list = store::store_list_contact_commitments(**guard, addr);
  if (!list) return 0;
  return static_cast<std::uint32_t>(std::count_if(list->begin(), list->end(), [](const auto& c) {
    return c.status == store::commitment_status::kPending;
  }));
}

json::Value digest_json(const ai::DailyDigest& d) {
  return {{"text", d.text}, {"unread", d.unread}, {"egressChars", d.egressChars}};
}

}  // namespace

std::expected<FollowUpRow, std::string> ArgReader<FollowUpRow>::read(const json::Value& v) {
  // The callback has no error branch of its own; a bad row surfaces only through the result
  // read_row checks. The four fields are asked for in the order an array row lists them.
  return read_row<FollowUpRow>(v, "FollowUpRow", [](json::RecordReader& r) {
    FollowUpRow row;
    row.threadKey = r.required<std::string>("threadKey");
    row.withAddr = r.required<std::string>("withAddr");
    row.subject = r.required<std::string>("subject");
    row.lastSentAt = r.required<std::int64_t>("lastSentAt");
    return row;
  });
}

std::expected<UnsubRow, std::string> ArgReader<UnsubRow>::read(const json::Value& v) {
  return read_row<UnsubRow>(v, "UnsubRow", [](json::RecordReader& r) {
    UnsubRow row;
    row.fromAddr = r.required<std::string>("fromAddr");
    row.unread = r.required<std::uint32_t>("unread");
    // Kept as text here so that an unknown class does not refuse the whole argument;
    // ai_suggestions resolves it and drops the row.
    row.messageClass = r.required<std::string>("class");
    row.hasUnsubscribe = r.required<bool>("hasUnsubscribe");
    return row;
  });
}

std::expected<std::pair<std::vector<ai::DigestItem>, std::uint32_t>, AppError> collect_digest_items(
    AppState& state, const std::vector<std::string>& message_ids) {
  // The guard lasts until this function returns, so eligibility and envelopes are read from the
  // same state of the store. It must be gone before the caller goes on, since
  // count_pending_commitments takes the lock itself.
  auto guard = state.store.lock();
  if (!guard) return std::unexpected(AppError("INTERNAL", kDigestStoreBusy));
  // Exactly 200 ids pass and 201 are refused, before any row is read. Repeated ids count towards
  // the limit.
  if (message_ids.size() > kMaxDigestMessages) {
    return std::unexpected(
        map_mail_error(mail::MailError::invalid_argument(std::string(kTooManyDigestMessages))));
  }
  const store::MailStore& store = **guard;
  auto eligible = collect_ai_eligible_accounts(store);
  if (!eligible) return std::unexpected(map_mail_error(eligible.error()));
  auto envelopes = store::store_get_envelopes_by_ids(store, message_ids);
  if (!envelopes) return std::unexpected(map_mail_error(envelopes.error()));
  std::vector<ai::DigestItem> items;
  for (auto& e : *envelopes) {
    // Dropped messages are not reported. Of five ids, one already read and one of an ineligible
    // account leave three items, and the count handed on is 3, not 5.
    if (!eligible->contains(e.accountId) || e.flags.seen || e.flags.deleted) continue;
    items.push_back({std::move(e.fromAddr), std::move(e.preview)});
  }
  // Taken before the vector is moved into the pair.
  const auto unread = static_cast<std::uint32_t>(items.size());
  return std::pair{std::move(items), unread};
}

platform::Task<std::pair<ai::DailyDigest, bool>> run_suggestion_digest(
    AppState& state, std::vector<ai::DigestItem> items, std::uint32_t unread) {
  using Outcome = std::expected<ai::DailyDigest, ai::AiError>;
  if (!state.blocking) co_return std::pair{ai::DailyDigest{}, true};
  std::shared_ptr<ai::AiHooks> hooks = state.ai_hooks;
  // The job owns its items and a share of the hooks, so it needs nothing from the AppState while
  // it runs on another thread. It is mutable because it moves the items out, which also means it
  // can run only once.
  std::move_only_function<Outcome()> job = [hooks, items = std::move(items),
                                            unread]() mutable -> Outcome {
    try {
      return hooks->build_daily_digest_hook(std::move(items), unread);
    } catch (const std::exception&) {
      // Turned into an error value so that a throwing hook ends in the same empty, partial digest
      // as one that reports failure.
      return std::unexpected(
          ai::ai_error_new("AI_TASK", "AI task ended without a confirmed result"));
    }
  };
  Outcome digest = co_await keyring::await_blocking<Outcome>(*state.blocking, std::move(job));
  if (!digest) co_return std::pair{ai::DailyDigest{}, true};
  co_return std::pair{std::move(*digest), false};
}

namespace commands {

platform::Task<Envelope> ai_suggestions(AppState& state, std::vector<std::string> digestMessageIds,
                                        std::vector<FollowUpRow> follow,
                                        std::vector<UnsubRow> unsubscribe) {
  // The one step that can answer with a failure envelope; it comes first, so no other work is done
  // for a request that is refused.
  auto collected = collect_digest_items(state, digestMessageIds);
  if (!collected) co_return Envelope::failure(std::move(collected.error()));

  std::vector<ai::IdleEntry> entries;
  entries.reserve(follow.size());
  for (FollowUpRow& row : follow) {
    // Counted before the next statement moves withAddr away. Each row takes and releases the store
    // lock separately, and a contact whose count fails keeps its row with 0.
    const std::uint32_t pending = count_pending_commitments(state, row.withAddr);
    entries.push_back({std::move(row.threadKey), std::move(row.withAddr), std::move(row.subject),
                       row.lastSentAt, pending});
  }
  std::vector<ai::UnsubscribeCandidate> rows;
  for (UnsubRow& row : unsubscribe) {
    auto label = store::message_class_from_text(row.messageClass);
    if (!label) continue;
    rows.push_back({std::move(row.fromAddr), row.unread, *label, row.hasUnsubscribe});
  }
  // A clock set before 1970 gives 0 rather than a negative time. The same value measures the
  // waiting time and is sent as generatedAt, so the two agree.
  const std::int64_t now = std::max<std::int64_t>(0, time::unix_seconds_now());
  const auto waiting = state.ai_hooks->select_idle_entries(std::move(entries), now);
  const auto candidates = state.ai_hooks->select_unsubscribe_candidates(std::move(rows));
  auto [digest, partial] =
      co_await run_suggestion_digest(state, std::move(collected->first), collected->second);

  json::Value follow_items = json::Value::array();
  // The selection's generic members carry the entry's texts back: first is the thread key, second
  // the address, third the subject, and count the pending commitments.
  for (const ai::IdleSelection& s : waiting) {
    follow_items.push_back({{"threadKey", s.first},
                            {"withAddr", s.second},
                            {"subject", s.third},
                            {"waitingDays", s.idle_days},
                            {"pendingCommitments", s.count}});
  }
  json::Value unsub_items = json::Value::array();
  for (const ai::UnsubscribeCandidate& c : candidates) {
    unsub_items.push_back({{"fromAddr", c.fromAddr},
                           {"unread", c.unread},
                           {"class", store::message_class_name(c.messageClass)},
                           {"hasUnsubscribe", true}});
  }
  // `partial` reports on the digest although it sits under followUp. `commitments` is always an
  // empty array; the numbers travel in each item's pendingCommitments.
  co_return Envelope::success({{"digest", digest_json(digest)},
                               {"followUp",
                                {{"items", std::move(follow_items)},
                                 {"commitments", json::Value::array()},
                                 {"partial", partial}}},
                               {"unsubscribe", {{"items", std::move(unsub_items)}}},
                               {"generatedAt", now}});
}

}  // namespace commands
}  // namespace kiv::app
