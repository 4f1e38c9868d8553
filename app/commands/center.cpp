/*
 * Runs the mail-center sign-in and relays mailbox requests, turning the result of an awaited task
 * into an envelope. Sign-in takes two calls: the start yields a flow, which the poll then
 * exchanges. A relayed request is sent first, may then be reported as activity, passes through the
 * new-mail step and is answered last; a failed send skips the later steps.
 */
#include "app/commands/center.h"

#include "app/build_info.h"
#include "app/center/api.h"
#include "app/center/auth.h"
#include "app/sync/center_poll.h"

namespace kiv::center {

platform::Task<app::Envelope> center_auth_start(Runtime& runtime, platform::AsyncRuntime& async,
                                                std::string origin) {
  // A local of this coroutine, so it outlives the awaited task that was handed it.
  app::RuntimeBlockingExecutor blocking(async);
  auto starting = start_center_authorization(runtime, blocking, std::move(origin));
  auto started = co_await std::move(starting);
  if (!started) co_return app::Envelope::failure(std::move(started.error()));
  co_return app::Envelope::success(std::move(*started));
}

platform::Task<app::Envelope> center_auth_poll(app::AppState& state, Runtime& runtime,
                                               std::string flow) {
  auto exchanging = exchange_center_authorization(runtime, state, std::move(flow));
  auto exchanged = co_await std::move(exchanging);
  if (!exchanged) co_return app::Envelope::failure(std::move(exchanged.error()));
  co_return app::Envelope::success(std::move(*exchanged));
}

// A GET counts even when answered offline, provided that what follows "/messages/" passes the UUID
// check as a whole. A POST to "/outbound" counts only when answered live with a boolean true under
// "send", so a missing body or "send":"true" yields false.
bool center_request_reports_activity(const CenterRequest& request, bool offline) {
  if (request.method == RequestMethod::GET) {
    constexpr std::string_view prefix = "/messages/";
    return request.path.starts_with(prefix) &&
           is_center_uuid_text(std::string_view(request.path).substr(prefix.size()));
  }
  if (request.method == RequestMethod::POST && request.path == "/outbound" && !offline &&
      request.body) {
    const json::Value* send = json::find_member(*request.body, "send");
    return send && send->is_boolean() && send->get<bool>();
  }
  return false;
}

platform::Task<app::Envelope> center_request(app::AppHandle& app, app::AppState& state,
                                             Runtime& runtime, std::string account_id,
                                             CenterRequest request) {
  // request is passed without a move because the activity test and the new-mail step read it again
  // after the answer.
  auto sending = center_send_request(state, runtime, account_id, request);
  auto answer = co_await std::move(sending);
  if (!answer) co_return app::Envelope::failure(std::move(answer.error()));
  if (center_request_reports_activity(request, answer->offline)) {
    state.ai_hooks->report_product_activity(ai::kActivityChannel, ai::kActivityPlatform,
                                            app::kAppVersion);
  }
  // Before the reply, so the first inbox page reaches the web UI after its
  // notification step.
  auto notifying = app::sync::center_notify_new_mail_poll(account_id, state, app, request, *answer);
  co_await std::move(notifying);
  co_return app::Envelope::success(cached_to_json(*answer));
}

}  // namespace kiv::center
