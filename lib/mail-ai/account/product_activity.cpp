/*
 * Reports product activity for the signed-in account, starting at most one report a minute for
 * each AccountState. report_product_activity applies the throttle and spawns run_activity_report,
 * which sends through post_activity. An unauthorized answer alone leads further: the tokens are
 * refreshed under the account lock, the session is rotated, and the report is posted once more.
 * Callers hear of no failure, and a failed report still uses up its minute.
 */
#include "mail-ai/account/product_activity.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "mail-ai/account/account_state.h"

namespace kiv::ai {
namespace {

// Owned jointly by the sending task and the waiting one, because the wait may give up first and
// the send still needs somewhere to write. `mutex` guards `done` and `result`; an untouched
// `result` means success.
struct ActivityPost {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::expected<void, TransportError> result;
};

platform::Task<void> activity_send(std::shared_ptr<const AiHttpTransport> transport,
                                   std::string token, std::string url, json::Value body,
                                   std::shared_ptr<ActivityPost> post) {
  HeaderList headers;
  headers.emplace_back("Authorization", "Bearer " + token);
  auto answer = co_await transport->request(std::move(url), std::move(headers), std::move(body));
  std::lock_guard lock(post->mutex);
  // Set ahead of `result`, but the waiter needs the same mutex to go on and so sees both together.
  post->done = true;
  if (!answer) post->result = std::unexpected(std::move(answer.error()));
  post->done_changed.notify_all();
}

// Counts the report's end on every path out of its task.
struct ReportEnd {
  AccountState& state;
  ~ReportEnd() { ++state.activity_reports_ended; }
};

bool holds_token(AccountState& state, const std::string& token) {
  auto session = state.session_copy();
  return session && session->access_token == token;
}

}  // namespace

platform::Task<std::expected<void, TransportError>> post_activity(
    std::shared_ptr<const AiHttpTransport> transport, std::string token, std::string url,
    json::Value body, std::chrono::milliseconds limit) {
  auto post = std::make_shared<ActivityPost>();
  platform::AsyncRuntime& rt = transport->runtime();
  rt.spawn(activity_send(transport, std::move(token), std::move(url), std::move(body), post));
  // Waiting on the condition variable blocks its thread, so this runs through rt.blocking and not
  // in the coroutine itself. The predicate is tested before sleeping, so an answer that came first
  // is not missed.
  auto wait = [post, limit]() -> std::expected<void, TransportError> {
    std::unique_lock lock(post->mutex);
    // A report that takes too long counts as delivered: it never leads
    // to a refresh.
    if (!post->done_changed.wait_for(lock, limit, [&] { return post->done; })) return {};
    return post->result;
  };
  co_return co_await rt.blocking(std::move(wait));
}

void report_product_activity(const std::shared_ptr<AccountState>& state, std::string_view channel,
                             std::string_view platform, std::string_view version) {
  if (channel != "stable" && channel != "beta" && channel != "dev") return;
  if (!state->runtime) return;
  auto session = state->session_copy();
  if (!session) return;
  {
    std::lock_guard lock(state->throttle_mutex);
    const auto now = state->monotonic();
    if (state->last_report) {
      if (now < *state->last_report) return;
      if (now - *state->last_report < std::chrono::seconds(60)) return;
    }
    // Set under the same lock as the check, so two callers at once cannot both pass. After a
    // report at 100 s, a call at 159 s is dropped and one at 160 s goes out.
    state->last_report = now;
  }
  // Raised before the spawn, so a task that ends at once is already counted as started.
  ++state->activity_reports_started;
  state->runtime->spawn(run_activity_report(
      state, session->access_token, state->client.origin + std::string(kActivityPath),
      std::string(channel), std::string(platform), std::string(version)));
}

platform::Task<void> run_activity_report(std::shared_ptr<AccountState> state, std::string token,
                                         std::string url, std::string channel, std::string platform,
                                         std::string version) {
  // Declared first, so it is destroyed after the other locals; the `state` parameter outlives it
  // and keeps its reference valid.
  const ReportEnd end{*state};
  // The session may have changed between the spawn and this first step.
  if (!holds_token(*state, token)) co_return;
  json::Value body = json::Value::object();
  body["channel"] = channel;
  body["platform"] = platform;
  body["version"] = version;
  auto first =
      co_await post_activity(state->single_attempt, token, url, body, state->activity_limit);
  if (first || first.error().kind != TransportError::Kind::unauthorized) co_return;

  std::string fresh_token;
  {
    // The guard spans both the refresh and the rotation, so no other holder of the lock can spend
    // the same refresh token meanwhile. It is released with this block, before the second post.
    auto guard = state->account_lock.try_acquire();
    if (!guard) co_return;  // a sign-in, sign-out, profile or refresh is running
    auto copy = state->session_copy();
    // A different access token means the session was replaced after the post began, so the
    // rejection says nothing about the present one.
    if (!copy || copy->access_token != token || copy->refresh_token.empty()) co_return;
    auto tokens =
        co_await refresh_account_tokens(state->client, *state->single_attempt, copy->refresh_token);
    if (!tokens) co_return;
    const AccountClient* client = &state->client;
    StoredSession current = *copy;
    TokenPair pair = *tokens;
    // The session and the pair are captured as copies; `client` points into *state, which this
    // coroutine keeps alive while it awaits the result.
    auto rotate = [client, current, pair, keep = keeper(state)] {
      return rotate_stored_session(*client, current, pair, keep);
    };
    // An unsaved pair is in memory all the same; the report ends there.
    auto rotated = co_await state->runtime->blocking(std::move(rotate));
    if (!rotated) co_return;
    fresh_token = rotated->access_token;
  }
  (void)co_await post_activity(state->single_attempt, fresh_token, url, body,
                               state->activity_limit);
}

}  // namespace kiv::ai
