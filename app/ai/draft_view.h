// An AI draft as the sending paths read it: the assistant's draft record
// carries more, but delivery looks at these members only.
#pragma once

#include <string>

namespace kiv::app {

struct DraftView {
  std::string id;         // a UUID text
  std::string accountId;  // "center:" + account id for mail-center mailboxes
  std::string to;         // recipients separated by ","
  std::string subject;
  std::string body;  // the plain message text
};

}  // namespace kiv::app
