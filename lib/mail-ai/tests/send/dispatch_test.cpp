// The one-time dispatch of an AI draft over a private store on a real
// SQLite file: the fact it journals (every field), the two bindings, the
// refusals in their order with nothing journalled before the claim, each
// draft journalled once also when sends race, the claim committed for
// another process to read before the dispatch returns, and the booking of
// the outcome.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "mail-ai/send/dispatch.h"
#include "mail-ai/send/journal/fact_record.h"
#include "mail-ai/send/test_pause.h"
#include "mail-ai/tests/send/send_fact.h"
#include "mail-ai/tests/send/send_world.h"

namespace kiv::ai {
namespace {

using testing::kEmail;
using testing::kScope;
using testing::request_for;
using testing::result_of;

// Has the same code as the refusal of a confirmation but a different message, so the two places
// can be told apart in a failure.
const std::string kDispatched =
    "AI_SEND_ALREADY_DISPATCHED 发送已派发或结果未知，请查询回执，勿重发";

// Holds each of `n` threads at the after-decision point until all `n` are
// there (bounded), so that they race for what comes next.
class Meeting {
 public:
  // The count must equal the number of threads that will reach the point; with one too few, those
  // waiting run into the time limit.
  explicit Meeting(int n) : waiting_(n) {}
  // Has the signature of a dispatch pause. It is handed over through std::ref, because an object
  // with a mutex cannot be copied and both threads must share one count.
  void operator()(std::string_view point, std::string_view) {
    if (point != kPauseAfterDecision) return;
    std::unique_lock lock(mutex_);
    // The last thread to arrive finds the count at zero and wakes the others; its own wait below
    // then returns at once, as the condition already holds.
    if (--waiting_ == 0) changed_.notify_all();
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(60), [&] { return waiting_ <= 0; }));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Threads still awaited; read and changed under mutex_.
  int waiting_;
};

// Each test gets a SendWorld of its own through the base class, so journal, approvals and bound
// sends start afresh.
class DispatchTest : public ::testing::Test, public testing::SendWorld {
 protected:
  // Puts a single address on the whitelist, after which a draft to it goes without a token. A
  // failed assertion here leaves this helper, not the calling test.
  void allow_automatic(std::string address = "alice@example.test") {
    ASSERT_TRUE(autonomy.set({AutonomyLevel::whitelistAuto, {{std::move(address), false}}}));
  }
  // The request must carry a token, since it is dereferenced unchecked. The result is null when no
  // approval is stored under it. The shared pointer keeps the execution alive after a dispatch has
  // removed the approval.
  std::shared_ptr<ExecutionContext> approval_context(const SendRequest& request) {
    std::shared_ptr<ExecutionContext> out;
    approvals.with_lock([&](PendingApprovals::Map& map) {
      if (auto found = map.find(*request.confirmationToken); found != map.end()) {
        out = found->second.context;
      }
    });
    return out;
  }
  // Null when nothing is bound under this reference.
  std::shared_ptr<ExecutionContext> bound_context(const std::string& reference) {
    std::shared_ptr<ExecutionContext> out;
    bound.contexts.with_lock([&](auto& map) {
      if (auto found = map.find(reference); found != map.end()) out = found->second;
    });
    return out;
  }
  // Fills in just the principal, the resource and the reference, which is what looking up a stored
  // fact takes: a draft of "acc-1" gives "mailbox:acc-1" and "smtp-" with its id.
  FactRecord key_of(const DraftView& view) {
    FactRecord f;
    f.principal = kEmail;
    f.resource = "mailbox:" + view.accountId;
    f.request_ref = std::string(send_route(view.accountId)) + "-" + view.id;
    return f;
  }
};

TEST_F(DispatchTest, AConfirmedSendIsJournalledWithEveryFieldAndBoundToItsExecution) {
  const DraftView view = save();
  const SendRequest request = confirmed(view);
  // Fetched before the dispatch, which takes the approval out of the map.
  const auto context = approval_context(request);
  ASSERT_TRUE(context);

  auto bound_dispatch = dispatch(request);
  ASSERT_TRUE(bound_dispatch) << result_of(bound_dispatch);
  const std::string reference = "smtp-" + view.id;
  // The message id is the reference with a fixed host part in angle brackets, so either can be
  // worked out from the draft id.
  EXPECT_EQ(*bound_dispatch, (BoundDispatch{"<" + reference + "@kiv-mail.local>", reference}));

  FactRecord expected;
  expected.request_ref = reference;
  expected.kind = "smtp";
  expected.principal = kEmail;
  expected.environment = "production";
  expected.resource = "mailbox:acc-1";
  // The epoch comes from the execution that was approved; a different one here would mean that the
  // send ran under another.
  expected.epoch = context->scope.epoch;
  expected.operation = "send_draft";
  expected.session_id = "u-1";
  expected.request_hash = fingerprint_send_request(request);
  expected.idempotency_uuid = view.id;
  expected.effect_id = bound_dispatch->message_id;
  expected.state = FactState::dispatched;
  auto stored = this->stored(expected);
  ASSERT_TRUE(stored);
  // Comparing the written records covers every field at once, and the bound copy below must be the
  // same as the journalled one.
  EXPECT_EQ(write_fact_record(*stored), write_fact_record(expected));
  auto bound_fact = bound.fact(reference);
  ASSERT_TRUE(bound_fact);
  EXPECT_EQ(write_fact_record(*bound_fact), write_fact_record(expected));
  // Compares pointers: the send is bound to the very execution that was approved, not to an equal
  // copy.
  EXPECT_EQ(bound_context(reference), context);
  EXPECT_FALSE(approval_context(request)) << "the approval is consumed";

  const auto entries = audit.entries();
  // An empty list would make the call to back() below undefined.
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().operation, "ai_send_draft:bound-dispatch");
  EXPECT_EQ(entries.back().kind, 6) << "human";
}

// Without a confirmation there is no approved execution to reuse, so the dispatch makes one for
// the draft's own mailbox. The second half sends a mail-center draft, whose reference, message id
// and kind follow its route.
TEST_F(DispatchTest, AnAutomaticSendGetsAFreshExecutionAndAMailCenterOneItsRoute) {
  allow_automatic();
  const DraftView view = save();
  auto local = dispatch(request_for(view, false));
  ASSERT_TRUE(local) << result_of(local);
  auto context = bound_context(local->request_ref);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->scope.resource, "mailbox:acc-1");
  EXPECT_EQ(context->bound_mailboxes, std::vector<std::string>{"acc-1"});
  EXPECT_EQ(audit.entries().back().kind, 5) << "auto";

  const DraftView center = save(std::string(testing::kBox));
  auto routed = dispatch(confirmed(center));
  ASSERT_TRUE(routed) << result_of(routed);
  EXPECT_EQ(routed->request_ref, "center-" + center.id);
  EXPECT_EQ(routed->message_id, "<center-" + center.id + "@kiv-mail.local>");
  auto fact = stored(key_of(center));
  ASSERT_TRUE(fact);
  EXPECT_EQ(fact->kind, "center");
  EXPECT_EQ(fact->resource, "mailbox:center:box");
}

// The first three rows fail at the decision. The last three are properly confirmed, and the world
// changes between the decision and the claim, so the dispatch has to look again before it
// journals.
TEST_F(DispatchTest, RefusalsBeforeTheClaimJournalNothing) {
  const struct {
    const char* name;
    // Takes the fixture as an argument, because these lambdas capture nothing.
    std::function<SendRequest(DispatchTest&, const DraftView&)> prepare;
    std::string error;
    DispatchPause pause;
  } cases[] = {
      {"waits for the user",
       [](DispatchTest&, const DraftView& v) { return request_for(v, false); }, kScope, nullptr},
      {"unknown token",
       [](DispatchTest&, const DraftView& v) {
         SendRequest r = request_for(v);
         r.confirmationToken = "stale";
         return r;
       },
       "AI_CONFIRMATION_REQUIRED 请重新确认当前草稿内容", nullptr},
      {"edited after confirming",
       [](DispatchTest& t, const DraftView& v) {
         SendRequest r = t.confirmed(v);
         r.body += "!";
         return r;
       },
       kScope, nullptr},
      {"discarded after the decision",
       [](DispatchTest& t, const DraftView& v) { return t.confirmed(v); },
       "AI_DRAFT_MISSING 草稿不存在、已丢弃或不属于当前账号", nullptr},
      {"cancelled after the decision",
       [](DispatchTest& t, const DraftView& v) { return t.confirmed(v); }, kScope, nullptr},
      {"mailbox withdrawn after the decision",
       [](DispatchTest& t, const DraftView& v) { return t.confirmed(v); }, kScope, nullptr},
  };
  int index = 0;
  for (const auto& c : cases) {
    const DraftView view = save();
    const SendRequest request = c.prepare(*this, view);
    // Acts by the row's position: 3 discards the draft, 4 cancels all operations and 5 withdraws
    // the mailbox. Adding or moving a row means changing these numbers too.
    DispatchPause pause = [&, index](std::string_view point, std::string_view) {
      if (point != kPauseAfterDecision) return;
      if (index == 3) {
        ASSERT_TRUE(back.drafts->delete_pending_draft(kEmail, view.id));
      } else if (index == 4) {
        cancel_all_ai_operations(*runtime);
      } else if (index == 5) {
        back.mailboxes->set({std::string(testing::kBox)});
      }
    };
    EXPECT_EQ(result_of(dispatch(request, pause)), c.error) << c.name;
    // The journal is shared by all rows, so it has to stay empty from the first to the last.
    EXPECT_EQ(fact_count(), 0u) << c.name;
    // Undoes the withdrawal, so that a row placed after it would start with both mailboxes served.
    back.mailboxes->set({"acc-1", std::string(testing::kBox)});
    ++index;
  }
}

// The whitelist would let this draft go, so the missing session is what stops it.
TEST_F(DispatchTest, WithoutAVendorSessionNothingIsJournalled) {
  account->set_session(std::nullopt);
  ASSERT_TRUE(autonomy.set({AutonomyLevel::whitelistAuto, {{"alice@example.test", false}}}));
  // Without a session the principal is asked for instead of assumed; the draft is saved and the
  // facts are listed under that same value, or the empty list would prove nothing.
  auto principal = resolve_ai_principal(*runtime);
  ASSERT_TRUE(principal);
  auto saved = back.drafts->save_owned_draft(*principal, testing::draft_fields());
  ASSERT_TRUE(saved);
  EXPECT_EQ(result_of(dispatch(request_for(*saved, false))), kScope);
  auto facts = file.journal.journal->list_facts(*principal, "");
  ASSERT_TRUE(facts);
  EXPECT_TRUE(facts->empty());
}

// A mail-center fact is settled only under the vendor user id it carries:
// a session that has not learnt its id yet claims no mail-center send, while
// a local send (never settled that way) goes on.
TEST_F(DispatchTest, AMailCenterSendIsNotClaimedWithoutTheVendorUserId) {
  // Signed in, but with an empty user id.
  sign_in("");
  const DraftView center = save(std::string(testing::kBox));
  EXPECT_EQ(result_of(dispatch(confirmed(center))), kScope);
  EXPECT_EQ(fact_count(), 0u);
  const DraftView local = save();
  auto sent = dispatch(confirmed(local));
  ASSERT_TRUE(sent) << result_of(sent);
  auto fact = stored(key_of(local));
  ASSERT_TRUE(fact);
  // The local send goes through with the empty id recorded in its fact.
  EXPECT_EQ(fact->session_id, "");

  sign_in("u-1");
  // The refusal left no fact for this draft, so it can still be confirmed and sent once the id is
  // known.
  auto again = dispatch(confirmed(center));
  ASSERT_TRUE(again) << result_of(again);
  fact = stored(key_of(center));
  ASSERT_TRUE(fact);
  EXPECT_EQ(fact->session_id, "u-1");
}

// What a repeated send is told depends on how far it gets: a used token asks for a new
// confirmation, an unused one meets the journalled send, and after delivery the missing draft is
// met first.
TEST_F(DispatchTest, ADraftIsJournalledOnceWhateverComesAfter) {
  allow_automatic();
  const DraftView view = save();
  ASSERT_TRUE(dispatch(request_for(view, false)));
  EXPECT_EQ(result_of(dispatch(request_for(view, false))), kDispatched) << "automatic again";

  // Two confirmations of one draft: the second token finds the send
  // journalled while the draft is stored, and the draft gone once it was
  // delivered.
  const DraftView other = save();
  // All three confirmations are made before the first dispatch, as a journalled send would refuse
  // any later one.
  const SendRequest first = confirmed(other);
  const SendRequest second = confirmed(other);
  const SendRequest third = confirmed(other);
  auto sent = dispatch(first);
  ASSERT_TRUE(sent);
  EXPECT_EQ(result_of(dispatch(first)), "AI_CONFIRMATION_REQUIRED 请重新确认当前草稿内容");
  EXPECT_EQ(result_of(dispatch(second)), kDispatched);
  // A delivered outcome removes the stored draft, which is what the third token then runs into.
  ASSERT_TRUE(
      journal_ai_delivery(*runtime, bound, *back.drafts, *sent, DeliveryOutcome::delivered));
  EXPECT_EQ(result_of(dispatch(third)), kScope);
  // One fact for each of the two drafts, in spite of six further or repeated attempts at most.
  EXPECT_EQ(fact_count(), 2u);
}

// Both threads pass the decision before either claims. With one token the loser finds the approval
// already taken; automatic sends have no token, so there the loser is stopped by the fact in the
// journal.
TEST_F(DispatchTest, RacingSendsOfOneDraftJournalItOnce) {
  const struct {
    const char* name;
    bool one_token;
    std::string loser;
  } cases[] = {{"one token twice", true, kScope}, {"automatic twice", false, kDispatched}};
  for (const auto& c : cases) {
    // Left out for the first row, which must rest on its token alone.
    if (!c.one_token) allow_automatic();
    const DraftView view = save();
    const SendRequest request = c.one_token ? confirmed(view) : request_for(view, false);
    // One for each row, since the count is used up once both threads have met.
    Meeting meeting(2);
    std::string results[2];
    // Each thread writes to a slot of its own, and the results are read after both joins, so they
    // need no lock.
    std::thread a([&] { results[0] = result_of(dispatch(request, std::ref(meeting))); });
    std::thread b([&] { results[1] = result_of(dispatch(request, std::ref(meeting))); });
    a.join();
    b.join();
    // Either thread may win. An opening parenthesis sorts before a capital letter, so the success
    // comes first in both cases.
    std::sort(std::begin(results), std::end(results));
    EXPECT_EQ(results[0], "(success)") << c.name;
    EXPECT_EQ(results[1], c.loser) << c.name;
    EXPECT_EQ(state_of(key_of(view)), "dispatched") << c.name;
  }
  EXPECT_EQ(fact_count(), 2u);
}

TEST_F(DispatchTest, TheClaimIsCommittedBeforeTheDispatchReturns) {
  const DraftView view = save();
  std::string seen;
  auto bound_dispatch = dispatch(confirmed(view), [&](std::string_view point, std::string_view) {
    // At this point the fact has been claimed but the dispatch has not yet returned to its caller.
    if (point != kPauseAfterClaim) return;
    // Another process, reading the file itself.
    seen = file.sql(
        "SELECT reference || ' ' || json_extract(record,'$.state') FROM "
        "ai_execution_facts");
  });
  ASSERT_TRUE(bound_dispatch);
  // The whole output is compared, so there must be exactly one row. A claim still inside an open
  // transaction would not be visible to the other reader.
  EXPECT_EQ(seen, "smtp-" + view.id + " dispatched\n");
}

// The binding comes after the claim, so the fact is already in the journal when it fails. It stays
// there as dispatched, which blocks another send of the draft.
TEST_F(DispatchTest, ABrokenBindingTableRefusesAfterTheClaim) {
  for (bool facts_table : {true, false}) {
    // A world for each pass, so that the second one runs with just its own table poisoned.
    testing::SendWorld world;
    (facts_table ? world.bound.facts.poison() : world.bound.contexts.poison());
    const DraftView view = world.save();
    EXPECT_EQ(result_of(world.dispatch(world.confirmed(view))), kScope);
    FactRecord key;
    key.principal = kEmail;
    key.resource = "mailbox:acc-1";
    key.request_ref = "smtp-" + view.id;
    EXPECT_EQ(world.state_of(key), "dispatched") << "nothing sent, never dispatched again";
  }
}

// Each outcome maps to one journal state, and delivery alone removes the draft; the other three
// keep it.
TEST_F(DispatchTest, OutcomesAreBookedOverTheBoundFact) {
  const struct {
    DeliveryOutcome outcome;
    const char* state;
    bool kept;
  } cases[] = {
      {DeliveryOutcome::delivered, "succeeded", false},
      {DeliveryOutcome::queued, "queued", true},
      {DeliveryOutcome::failed, "failed", true},
      {DeliveryOutcome::unknown, "pending_unknown", true},
  };
  for (const auto& c : cases) {
    // A new draft for each outcome, because a draft can be dispatched once.
    const DraftView view = save();
    auto sent = dispatch(confirmed(view));
    ASSERT_TRUE(sent);
    EXPECT_EQ(result_of(journal_ai_delivery(*runtime, bound, *back.drafts, *sent, c.outcome)),
              "(success)");
    EXPECT_EQ(state_of(key_of(view)), c.state);
    EXPECT_EQ(draft_kept(view), c.kept) << c.state;
  }
}

// The three rows share one draft, so the row that removes it has to come last. "mail-" is not a
// known route and "smtp" has no id after it; both are booked as succeeded without touching the
// draft.
TEST_F(DispatchTest, OnlyADeliveredSmtpOrCenterReferenceDropsItsDraft) {
  const DraftView view = save();
  const struct {
    std::string reference;
    bool kept;
  } cases[] = {{"mail-" + view.id, true}, {"smtp", true}, {"smtp-" + view.id, false}};
  for (const auto& c : cases) {
    // Journalled and bound by hand, since a dispatch would not produce the first two references.
    FactRecord fact = testing::delivery_fact(c.reference, "smtp", std::string(kEmail),
                                             "mailbox:acc-1", FactState::dispatched);
    ASSERT_TRUE(file.journal.journal->begin_dispatch(fact));
    bound.facts.with_lock([&](auto& map) { map[c.reference] = fact; });
    // The message id matches none of the facts, yet the booking works: the fact is found by its
    // reference.
    const BoundDispatch key{"<x@kiv-mail.local>", c.reference};
    ASSERT_EQ(result_of(journal_ai_delivery(*runtime, bound, *back.drafts, key,
                                            DeliveryOutcome::delivered)),
              "(success)");
    EXPECT_EQ(state_of(fact), "succeeded") << c.reference;
    EXPECT_EQ(draft_kept(view), c.kept) << c.reference;
  }
}

TEST_F(DispatchTest, BookingRefusals) {
  const DraftView view = save();
  auto sent = dispatch(confirmed(view));
  ASSERT_TRUE(sent);
  // Well formed, but not bound by any dispatch, so there is no fact to book over.
  const BoundDispatch never{"<smtp-x@kiv-mail.local>", "smtp-x"};
  const std::string before = file.journal.dump();
  EXPECT_EQ(result_of(journal_ai_delivery(*runtime, bound, *back.drafts, never,
                                          DeliveryOutcome::delivered)),
            kScope);
  // The refusal leaves the journal exactly as it was.
  EXPECT_EQ(file.journal.dump(), before);

  testing::DraftBackEnd bare;
  // The bound sends and the dispatch are still good here; what this runtime lacks is the
  // installation.
  ExecutionRuntime no_host(account, bare.store);
  EXPECT_EQ(result_of(journal_ai_delivery(no_host, bound, *back.drafts, *sent,
                                          DeliveryOutcome::delivered)),
            "AI_HOST AI host installation is not configured");

  // Makes the stored record unreadable while the bound fact stays intact, so the booking itself
  // fails.
  file.journal.exec("UPDATE ai_execution_facts SET record='not json'");
  EXPECT_EQ(result_of(journal_ai_delivery(*runtime, bound, *back.drafts, *sent,
                                          DeliveryOutcome::delivered)),
            "AI_FACTS 发送结果未能落账，请保留引用核对");
  // The draft is removed after a successful booking; here it stays, although the mail was reported
  // as delivered.
  EXPECT_TRUE(draft_kept(view));

  // A separate object, so that the poisoned lock is the sole cause and the sends bound above are
  // left alone.
  BoundSends broken;
  broken.facts.poison();
  EXPECT_EQ(result_of(journal_ai_delivery(*runtime, broken, *back.drafts, *sent,
                                          DeliveryOutcome::unknown)),
            kScope);
}

}  // namespace
}  // namespace kiv::ai
