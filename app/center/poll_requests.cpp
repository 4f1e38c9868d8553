/*
 * Yields the poll's requests one per call: an account's outbound request is returned at once,
 * while its inbox request is parked in waiting_ for the next call.
 */
#include "app/center/poll_requests.h"

namespace kiv::center {

CenterRequest center_poll_outbound_request() {
  CenterRequest request;
  request.path = "/outbound";
  request.query = {{"page", "1"}, {"status", "sent"}};
  return request;
}

CenterRequest center_poll_inbox_request() {
  CenterRequest request;
  request.path = "/messages";
  request.query = {{"folder", "inbox"}, {"page", "1"}, {"page_size", "100"}};
  return request;
}

std::optional<PollRequest> CenterPollRequests::center_next_poll_request() {
  // std::exchange also empties the slot; a plain move would leave the optional engaged and repeat
  // the pair.
  if (waiting_) return std::exchange(waiting_, std::nullopt);
  while (next_account_ < accounts_.size()) {
    Account& account = accounts_[next_account_++];
    if (account.blocked || account.disabled) continue;
    // The id moves into waiting_, so the outbound pair copies it from there.
    waiting_ = PollRequest{std::move(account.id), center_poll_inbox_request()};
    return PollRequest{waiting_->account_id, center_poll_outbound_request()};
  }
  return std::nullopt;
}

}  // namespace kiv::center
