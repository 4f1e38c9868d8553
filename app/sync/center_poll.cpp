/*
 * Polls the center's inboxes on a fixed schedule and announces mail not seen before. Each tick
 * loads the accounts, sends their requests one after another and passes each answer on for
 * checking. A first inbox page becomes two matching lists, cursor entries and notification
 * candidates; the cursor kept in the store picks the ids that are new, and the candidates left go
 * to the notifier. A failure along the way yields no candidates or skips that request, and the
 * next tick tries again.
 */
#include "app/sync/center_poll.h"

#include <algorithm>

#include "app/center/accounts.h"
#include "app/center/api.h"
#include "app/center/poll_requests.h"
#include "app/sync/notify_selection.h"
#include "base/json.h"
#include "base/time.h"

namespace kiv::app::sync {
namespace {

// The account's new unread messages of a qualified page, or nothing; the
// store lock is held for the account lookup and the cursor only.
std::vector<NotifyCandidate> new_center_mail(AppState& state, std::string_view account_id,
                                             const center::Cached& answer) {
  auto guard = state.store.lock();
  if (!guard) return {};
  auto accounts = center::load_center_accounts(**guard);
  if (!accounts) return {};
  auto account = std::ranges::find(*accounts, account_id, &center::Account::id);
  if (account == accounts->end()) return {};
  CenterPageItems page = center_page_items(answer.data, account_id, account->email);
  // The cursor is advanced before the notifier runs. Its id includes the connection, so an account
  // connected anew has a cursor of its own.
  auto fresh = advance_notify_cursor(**guard, center_cursor_id(account_id, account->connectionId),
                                     page.entries);
  if (!fresh) return {};
  // The binary search relies on the fresh ids being in ascending order; out of order, new messages
  // would be dropped without any error.
  std::erase_if(page.candidates, [&](const NotifyCandidate& c) {
    return !std::ranges::binary_search(*fresh, c.messageId);
  });
  // The explicit move is needed because a member of a local is not moved on return by itself.
  return std::move(page.candidates);
}

}  // namespace

// Account "a1" with connection "c2" gives "center:a1:c2".
std::string center_cursor_id(std::string_view account_id, std::string_view connection_id) {
  return "center:" + std::string(account_id) + ":" + std::string(connection_id);
}

bool center_page_qualifies(const center::CenterRequest& request, const center::Cached& answer) {
  if (answer.offline || request.method != center::RequestMethod::GET ||
      request.path != "/messages") {
    return false;
  }
  // A missing folder or page is accepted, and page_size may have any value. A request with page
  // "1" and some page_size passes; page "2", another folder or any further parameter fails, as its
  // list need not show the newest inbox mail.
  for (const auto& [name, value] : request.query) {
    if (name == "folder" && value != "inbox") return false;
    if (name == "page" && value != "1") return false;
    if (name != "folder" && name != "page" && name != "page_size") return false;
  }
  return true;
}

CenterPageItems center_page_items(const json::Value& data, std::string_view account_id,
                                  std::string_view email) {
  CenterPageItems page;
  const json::Value* items = json::find_array(data, "items");
  if (!items) return page;
  const std::string prefix = "center:" + std::string(account_id) + ":";
  for (const auto& item : *items) {
    const std::string* mailbox = json::find_string(item, "mailbox");
    const std::string* folder = json::find_string(item, "folder");
    const std::string* id = json::find_string(item, "id");
    const std::string* received = json::find_string(item, "received_at");
    // An item that lacks a field or belongs to another mailbox is skipped alone, and the rest of
    // the page still counts. The address must match exactly, letter case included.
    if (!mailbox || *mailbox != email || !folder || *folder != "inbox" || !id ||
        !center::is_center_uuid_text(*id) || !received) {
      continue;
    }
    auto when = time::parse_rfc3339(*received);
    if (!when) continue;
    const json::Value* is_read = json::find_member(item, "is_read");
    const std::string message_id = prefix + *id;
    // Only a literal false in is_read marks the message unread; a missing value, null or text does
    // not. Each accepted item adds one entry and one candidate under the same id, which lets the
    // candidates be filtered by the ids the cursor returns.
    page.entries.push_back({message_id, when->unix_millis(),
                            is_read && is_read->is_boolean() && !is_read->get<bool>()});
    NotifyCandidate candidate;
    candidate.messageId = message_id;
    const std::string* sender = json::find_string(item, "sender");
    candidate.fromAddr = extract_sender_address(sender ? *sender : std::string_view());
    candidate.subject = json::string_or(item, "subject");
    page.candidates.push_back(std::move(candidate));
  }
  return page;
}

platform::Task<void> center_notify_new_mail_poll(std::string account_id, AppState& state,
                                                 AppHandle& app, center::CenterRequest request,
                                                 center::Cached answer) {
  // Same poll with the application's own notifier; the overload below takes another in its place.
  co_await center_notify_new_mail_poll(std::move(account_id), state, app, std::move(request),
                                       std::move(answer), notify_new_mail);
}

platform::Task<void> center_notify_new_mail_poll(std::string account_id, AppState& state,
                                                 AppHandle& app, center::CenterRequest request,
                                                 center::Cached answer, NewMailNotifier notify) {
  std::vector<NotifyCandidate> candidates;
  if (center_page_qualifies(request, answer))
    candidates = new_center_mail(state, account_id, answer);
  // The notifier is called even with an empty list, and it gets the account id with the "center:"
  // prefix.
  co_await notify(state, app, "center:" + account_id, std::move(candidates));
}

platform::Task<void> run_center_poll_pass(AppState& state, AppHandle& app, center::Runtime& runtime,
                                          NewMailNotifier notify) {
  auto accounts = center::center_load_accounts(state);
  if (!accounts) co_return;
  // The requests are gathered in full before the first is sent, and this list owns them while the
  // sends are awaited.
  std::vector<center::PollRequest> pairs;
  center::CenterPollRequests requests(std::move(*accounts));
  while (auto next = requests.center_next_poll_request()) pairs.push_back(std::move(*next));
  for (auto& pair : pairs) {
    auto answer =
        co_await center::center_send_request(state, runtime, pair.account_id, pair.request);
    // A failed request costs only its own answer; the remaining ones are still sent.
    if (!answer) continue;
    co_await center_notify_new_mail_poll(pair.account_id, state, app, std::move(pair.request),
                                         std::move(*answer), notify);
  }
}

platform::Task<void> watch_center_inboxes(AppHandle& app, std::shared_ptr<AppState> state,
                                          std::shared_ptr<center::Runtime> runtime,
                                          CenterPollClock clock, NewMailNotifier notify) {
  // Ticks keep to the schedule of the first one: a pass that ran long
  // leaves the next deadlines in the past, and those passes follow at once.
  auto next_tick = clock.now();
  // Asked once per tick, before the sleep, so a no given during the sleep takes effect after the
  // pass that follows it.
  while (clock.keep_going()) {
    co_await clock.sleep_until(next_tick);
    co_await run_center_poll_pass(*state, app, *runtime, notify);
    // Added to the deadline and not to the current time, so the schedule does not drift. If the
    // period were 60 s and the first pass took 150 s, the ticks for 60 and 120 would follow
    // without sleep and the one for 180 would wait again.
    next_tick += kCenterPollPeriod;
  }
}

}  // namespace kiv::app::sync
