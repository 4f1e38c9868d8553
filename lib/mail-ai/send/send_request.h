// What the web UI asks of one AI draft: the exact message the user wants
// sent from it, whether the user approved it, and the level the interface
// believes in force. A plain record; the commands decode it.
#pragma once

#include <optional>
#include <string>

#include "mail-ai/send/autonomy.h"

namespace kiv::ai {

struct SendRequest {
  std::optional<std::string> confirmationToken;
  std::string draftId;
  std::string accountId;
  std::string to;  // one text as approved, never split here
  std::string subject;
  std::string body;
  bool humanApproved = false;
  // Only the audit entry reads it.
  std::optional<AutonomyLevel> clientClaim;

  bool operator==(const SendRequest&) const = default;
};

}  // namespace kiv::ai
