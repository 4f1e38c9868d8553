// The answers of the AI draft send command, in their key orders.
#include <gtest/gtest.h>

#include "app/ai/send/send_outcome.h"
#include "base/json.h"

namespace kiv::app {
namespace {

// Writes sample outcomes with send_outcome_value and compares the exact text, so both the names
// and the order of members count, then checks that send_outcome_of wraps a decision without
// changing it.
TEST(SendOutcomeJson, EachFormInItsKeyOrder) {
  // Every field has a different value, so two swapped members would show in the requireHuman text.
  // The empty quoted text is written as "" and not left out.
  const ai::DraftView draft{"d-1", "m-1", "olga@example.test", "Re: Budget", "Friday.", "", "a", 7};
  // SendAudit::automatic is written as "auto"; the other enum values here are written under their
  // own names.
  const struct {
    SendOutcome outcome;
    const char* json;
  } cases[] = {
      {ai::SendApproved{ai::SendAudit::automatic}, R"({"kind":"approved","audit":"auto"})"},
      {ai::SendApproved{ai::SendAudit::human}, R"({"kind":"approved","audit":"human"})"},
      {SendQueued{"center-d-1"}, R"({"kind":"queued","reference":"center-d-1"})"},
      {ai::SendBlocked{ai::BlockReason::emptyRecipients},
       R"({"kind":"blocked","reason":"emptyRecipients"})"},
      {ai::SendBlocked{ai::BlockReason::draftNotFound},
       R"({"kind":"blocked","reason":"draftNotFound"})"},
      {ai::SendRequiresHuman{draft, ai::HumanReason::notWhitelisted},
       R"({"kind":"requireHuman","reason":"notWhitelisted","draft":{"id":"d-1","inReplyTo":"m-1",)"
       R"("to":"olga@example.test","subject":"Re: Budget","body":"Friday.","quoted":"",)"
       R"("accountId":"a","createdAt":7}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write_ordered(send_outcome_value(c.outcome)), c.json);
  }
  // A decision keeps its form.
  EXPECT_EQ(send_outcome_of(ai::SendBlocked{ai::BlockReason::draftNotFound}),
            SendOutcome(ai::SendBlocked{ai::BlockReason::draftNotFound}));
}

}  // namespace
}  // namespace kiv::app
