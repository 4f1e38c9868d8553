// The send request of a pending AI draft as the draft review card makes it:
// the draft's own fields, approved by the user, under the level the card
// loaded; and a command's refusal envelope.
#pragma once

#include <string_view>

#include "base/json.h"
#include "mail-ai/drafts/draft_records.h"

namespace kiv::testing {

inline json::Value send_request(const ai::DraftView& view) {
  return json::Value{
      {"draftId", view.id},          {"accountId", view.accountId}, {"to", view.to},
      {"subject", view.subject},     {"body", view.body},           {"humanApproved", true},
      {"clientClaim", "confirmSend"}};
}

inline json::Value refusal(std::string_view code, std::string_view message) {
  return json::Value{{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

}  // namespace kiv::testing
