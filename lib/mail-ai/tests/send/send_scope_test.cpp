// The send-scope checks over a private store on a real SQLite file: a
// reported mail-center outcome is booked only for the vendor identity,
// mailbox and execution the send was dispatched under, each refusal the one
// public answer with the file left as it was; and the check right before a
// dispatched message leaves follows its execution's validity.
#include <gtest/gtest.h>

#include <functional>

#include "mail-ai/send/send_scope.h"
#include "mail-ai/tests/send/send_fact.h"
#include "mail-ai/tests/send/send_world.h"

namespace kiv::ai {
namespace {

using testing::kBox;
using testing::kEmail;
using testing::kScope;
using testing::result_of;

// The mail-center fact of `draft` as the dispatch journals it.
FactRecord center_fact(const DraftView& draft) {
  // The arguments are reference, kind, principal, resource and state. For a draft on kBox the
  // resource becomes "mailbox:center:box", the mailbox the scope check has to find among those
  // served.
  FactRecord f = testing::delivery_fact("center-" + draft.id, "center", std::string(kEmail),
                                        "mailbox:" + draft.accountId, FactState::dispatched);
  // The bare draft id, where the reference carries it behind the "center-" prefix.
  f.idempotency_uuid = draft.id;
  return f;
}

// A plain struct and not only a fixture, so that a test can build a separate world for each of its
// cases. Its save() hides the base one, whose default account is "acc-1", and puts the draft on
// kBox.
struct ScopeWorld : testing::SendWorld {
  DraftView save() { return SendWorld::save(std::string(kBox)); }
  void journal(const FactRecord& fact) { EXPECT_TRUE(file.journal.journal->begin_dispatch(fact)); }
  std::expected<void, AiError> validate(std::string_view reference, DeliveryOutcome outcome) {
    return validate_send_scope(runtime, *back.drafts, reference, outcome);
  }
};

class SendScopeTest : public ::testing::Test, protected ScopeWorld {};

TEST_F(SendScopeTest, ReportedOutcomesBookTheirStateAndOnlyADeliveryDropsTheDraft) {
  // The outcome's name and the stored state differ for two of the four: unknown is booked as
  // "pending_unknown", delivered as "succeeded".
  const struct {
    DeliveryOutcome outcome;
    const char* state;
    bool draft_kept;
  } cases[] = {
      {DeliveryOutcome::queued, "queued", true},
      {DeliveryOutcome::failed, "failed", true},
      {DeliveryOutcome::unknown, "pending_unknown", true},
      {DeliveryOutcome::delivered, "succeeded", false},
  };
  for (const auto& c : cases) {
    const DraftView draft = save();
    const FactRecord fact = center_fact(draft);
    journal(fact);
    EXPECT_EQ(result_of(validate(fact.request_ref, c.outcome)), "(success)") << c.state;
    EXPECT_EQ(state_of(fact), c.state);
    EXPECT_EQ(draft_kept(draft), c.draft_kept) << c.state;
  }
}

TEST_F(SendScopeTest, EachBrokenScopeIsRefusedAlikeAndChangesNothing) {
  // Each case breaks one thing. `fact` edits the record before it is journaled, as if the send had
  // been dispatched that way; `world` changes the surroundings afterwards, as if they had moved on
  // while the send was under way.
  const struct {
    const char* name;
    std::function<void(FactRecord&)> fact;
    std::function<void(ScopeWorld&)> world;
  } cases[] = {
      {"a reference of an smtp send", [](FactRecord& f) { f.kind = "smtp"; }, nullptr},
      {"a resource that is no mailbox", [](FactRecord& f) { f.resource = "operation:send"; },
       nullptr},
      {"dispatched under another session id", [](FactRecord& f) { f.session_id = "u-2"; }, nullptr},
      {"the mailbox no longer served", nullptr,
       [](ScopeWorld& w) { w.back.mailboxes->set({"acc-1"}); }},
      {"the account source failing", nullptr, [](ScopeWorld& w) { w.back.mailboxes->fail(); }},
      {"another vendor identity of the same address", nullptr,
       [](ScopeWorld& w) { w.sign_in("u-9"); }},
      {"a session without a user id", nullptr, [](ScopeWorld& w) { w.sign_in(""); }},
  };
  for (const auto& c : cases) {
    // A new world for each case, so that a failing account source or another session doesn't carry
    // over and refuse the next case for the wrong reason.
    ScopeWorld w;
    w.back.mailboxes->set({std::string(kBox)});
    const DraftView draft = w.save();
    FactRecord fact = center_fact(draft);
    if (c.fact) c.fact(fact);
    w.journal(fact);
    // Must follow the journaling: the fact is written under the valid session and mailbox, and
    // only then does the scope move away from it.
    if (c.world) c.world(w);
    // Taken after both edits, so a difference from the later dump can come only from validate().
    const std::string before = w.file.journal.dump();
    // Delivered is the outcome with the most to change: had it been booked, the state would read
    // "succeeded" and the draft would be gone.
    EXPECT_EQ(result_of(w.validate("center-" + draft.id, DeliveryOutcome::delivered)), kScope)
        << c.name;
    EXPECT_EQ(w.file.journal.dump(), before) << c.name;
    EXPECT_TRUE(w.draft_kept(draft)) << c.name;
  }
}

TEST_F(SendScopeTest, UnknownReferencesSignOutAndAnUnreadableJournalAreRefused) {
  const DraftView draft = save();
  const FactRecord fact = center_fact(draft);
  journal(fact);
  EXPECT_EQ(result_of(validate("center-none", DeliveryOutcome::queued)), kScope);
  // Signed out, the principal is the installation's: none of its facts.
  account->set_session(std::nullopt);
  EXPECT_EQ(result_of(validate(fact.request_ref, DeliveryOutcome::queued)), kScope);
  EXPECT_EQ(state_of(fact), "dispatched");
  // With the right session back, the next refusal can only come from the record that is no longer
  // JSON.
  sign_in("u-1");
  file.journal.exec("UPDATE ai_execution_facts SET record='not json'");
  EXPECT_EQ(result_of(validate(fact.request_ref, DeliveryOutcome::queued)), kScope);
}

TEST_F(SendScopeTest, TheFirstWrittenOfTwoMatchingFactsIsBooked) {
  const DraftView draft = save();
  const FactRecord first = center_fact(draft);
  // Shares the reference and principal with `first` and differs only in its resource, so the
  // journal holds both facts and the reference alone doesn't tell them apart.
  FactRecord second = first;
  second.resource = "mailbox:center:other";
  journal(first);
  journal(second);
  // Both mailboxes are served, so neither fact is ruled out by its mailbox.
  back.mailboxes->set({std::string(kBox), "center:other"});
  ASSERT_EQ(result_of(validate(first.request_ref, DeliveryOutcome::queued)), "(success)");
  EXPECT_EQ(state_of(first), "queued");
  EXPECT_EQ(state_of(second), "dispatched");
}

TEST_F(SendScopeTest, WithoutTheInstallationNothingIsBooked) {
  // No install() here, unlike the SendWorld constructor. The reference was never journaled either,
  // yet the answer is AI_HOST and not the scope refusal, so the absent installation is what gets
  // reported.
  testing::DraftBackEnd bare;
  auto bare_runtime = std::make_shared<ExecutionRuntime>(account, bare.store);
  EXPECT_EQ(result_of(validate_send_scope(bare_runtime, *bare.drafts, "center-x",
                                          DeliveryOutcome::delivered)),
            "AI_HOST AI host installation is not configured");
}

TEST_F(SendScopeTest, ACancelledExecutionStopsTheOutcomeUnderTheGate) {
  const DraftView draft = save();
  const FactRecord fact = center_fact(draft);
  journal(fact);
  // Calls the booking step directly instead of validate(), which leaves room to cancel the
  // execution between creating its context and booking under it.
  auto fresh = create_execution_context(runtime, fact.resource, {std::string(kBox)});
  ASSERT_TRUE(fresh);
  cancel_core_execution(**fresh);
  auto booked = book_center_outcome(**fresh, fact, DeliveryOutcome::delivered, *back.drafts);
  ASSERT_FALSE(booked);
  // The error is a variant, and a cancelled execution comes back as its string alternative.
  EXPECT_TRUE(std::holds_alternative<std::string>(booked.error()));
  EXPECT_EQ(state_of(fact), "dispatched");
  EXPECT_TRUE(draft_kept(draft));
}

TEST_F(SendScopeTest, TheCheckBeforeSendingFollowsTheBoundExecution) {
  // Hides the fixture's own `bound` with an empty table, so the first check has no context to
  // find.
  BoundSends bound;
  const BoundDispatch dispatch{"<center-d@kiv.local>", "center-d"};
  EXPECT_EQ(result_of(check_send_scope(bound, dispatch)), kScope) << "never bound";

  auto context = create_execution_context(runtime, "mailbox:center:box", {std::string(kBox)});
  ASSERT_TRUE(context);
  // The table is keyed by the request reference, the second value of the dispatch, not by the
  // message id.
  bound.contexts.with_lock([&](auto& map) { map[dispatch.request_ref] = *context; });
  EXPECT_EQ(result_of(check_send_scope(bound, dispatch)), "(success)");

  back.mailboxes->set({"acc-1"});
  EXPECT_EQ(result_of(check_send_scope(bound, dispatch)), kScope) << "mailbox withdrawn";
  // The same context passes again once the mailbox is back, so the check reads the served
  // mailboxes anew each time and a refusal doesn't stick.
  back.mailboxes->set({std::string(kBox)});
  EXPECT_EQ(result_of(check_send_scope(bound, dispatch)), "(success)");

  sign_in("u-2", "bob@example.test");
  EXPECT_EQ(result_of(check_send_scope(bound, dispatch)), kScope) << "principal changed";
  sign_in("u-1");
  EXPECT_EQ(result_of(check_send_scope(bound, dispatch)), "(success)");

  // Kept as the last step on this context, since every earlier change was undone and this one
  // isn't.
  cancel_all_ai_operations(*runtime);
  EXPECT_EQ(result_of(check_send_scope(bound, dispatch)), kScope) << "cancelled";

  BoundSends broken;
  broken.contexts.poison();
  EXPECT_EQ(result_of(check_send_scope(broken, dispatch)), kScope) << "broken table";
}

}  // namespace
}  // namespace kiv::ai
