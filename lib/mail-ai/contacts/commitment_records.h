// The records of commitment extraction that the AI back end's interface
// carries: a message of the thread as the caller gives it, and one item of
// the model's reply as read. The commitment found is the store's record.
#pragma once

#include <string>

#include "mail-core/store/calendar.h"

namespace kiv::ai {

// One message of the thread, in the caller's order. `heading` is composed
// by the caller and printed after the sender label.
struct CommitmentMessage {
  std::string id;
  std::string heading;
  std::string body;
  bool fromMe = false;
};

// One item of the model's reply, as read.
struct RawCommitment {
  std::string who;
  std::string what;
  std::string dueHint;
  double confidence = 0;

  bool operator==(const RawCommitment&) const = default;
};

}  // namespace kiv::ai
