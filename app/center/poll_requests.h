// The requests of the new-mail poll: for every active account, in stored
// order, its first page of sent outbound mail and then its first inbox
// page, both GET without a body.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/center/accounts.h"
#include "app/center/center_request.h"

namespace kiv::center {

struct PollRequest {
  std::string account_id;
  CenterRequest request;
};

// Steps over a list it owns; blocked and disabled accounts give nothing.
class CenterPollRequests {
 public:
  explicit CenterPollRequests(std::vector<Account> accounts) : accounts_(std::move(accounts)) {}

  // The next pair, or none at the end.
  std::optional<PollRequest> center_next_poll_request();

 private:
  std::vector<Account> accounts_;
  std::size_t next_account_ = 0;
  std::optional<PollRequest> waiting_;  // the inbox pair of the current account
};

// GET "/outbound" with page=1, status=sent.
CenterRequest center_poll_outbound_request();
// GET "/messages" with folder=inbox, page=1, page_size=100.
CenterRequest center_poll_inbox_request();

}  // namespace kiv::center
