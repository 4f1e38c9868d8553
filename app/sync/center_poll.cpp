#include "app/sync/center_poll.h"

namespace kiv::app::sync {

platform::Task<void> center_notify_new_mail_poll(std::string account_id, AppState& state,
                                                 AppHandle& app, center::CenterRequest request,
                                                 center::Cached answer) {
  (void)account_id;
  (void)state;
  (void)app;
  (void)request;
  (void)answer;
  co_return;
}

}  // namespace kiv::app::sync
