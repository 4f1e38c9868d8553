// The confirmation of an AI draft over a private store on a real SQLite
// file: each refusal in its order and words, the journal read for an
// earlier send of the draft, the route of the reference, the token's form,
// and the approval it enters, which the send decision then honours only
// for the content and stored version confirmed.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "mail-ai/send/confirmation.h"
#include "mail-ai/send/send_decision.h"
#include "mail-ai/tests/chat/drafts/draft_support.h"
#include "mail-ai/tests/send/journal/counting_journal.h"
#include "mail-ai/tests/send/send_fact.h"

namespace kiv::ai {
namespace {

using testing::draft_fields;
using testing::DraftBackEnd;
using testing::DraftFile;
using testing::kLocalPrincipal;

// Several different checks answer with this one text, so a test that expects it must make sure
// that its own change is the sole fault in the request.
const std::string kScope = "AI_SEND_SCOPE 发送账号、草稿或批准版本已失效";

// Copies the view field by field, which gives a request that would be confirmed as it stands;
// tests then spoil what they are about. It carries no token, so a test of the decision adds the
// one it was given.
SendRequest request_for(const DraftView& view) {
  return {.confirmationToken = std::nullopt,
          .draftId = view.id,
          .accountId = view.accountId,
          .to = view.to,
          .subject = view.subject,
          .body = view.body,
          .humanApproved = true,
          .clientClaim = AutonomyLevel::confirmSend};
}

// Joins code and message so that one comparison covers both. A success turns into a text of its
// own, so an unexpected one shows up readably in the failure output.
template <class T>
std::string error_of(const std::expected<T, AiError>& out) {
  return out ? "(success)" : out.error().code + " " + out.error().message;
}

// The kind is "smtp" even where a test uses a mail-center reference or mailbox; what these tests
// vary is the reference, the resource and the state.
FactRecord send_fact(std::string reference, std::string resource, FactState state) {
  return testing::delivery_fact(std::move(reference), "smtp", std::string(kLocalPrincipal),
                                std::move(resource), state);
}

class ConfirmationTest : public ::testing::Test {
 protected:
  // Serves one mailbox for each route: "acc-1" goes by smtp and "center:box" by the mail center.
  void SetUp() override {
    back_.install(file_);
    back_.mailboxes->set({"acc-1", "center:box"});
  }

  // A failed save is reported and gives an empty view, so the caller goes on instead of stopping
  // here.
  DraftView save(DraftFields fields = draft_fields()) {
    auto saved = back_.drafts->save_owned_draft(kLocalPrincipal, std::move(fields));
    EXPECT_TRUE(saved);
    return saved ? *saved : DraftView{};
  }
  // Uses ports_, so the approval lands in approvals_, where approvals() counts it.
  std::expected<std::string, AiError> confirm(const SendRequest& request) {
    return check_ai_send(ports_, back_.runtime, request);
  }
  // Counts under the lock. If the lock is broken the expectation fails and the result is 0, so
  // this cannot be used after approvals_ has been poisoned.
  std::size_t approvals() {
    std::size_t n = 0;
    EXPECT_TRUE(approvals_.with_lock([&](PendingApprovals::Map& map) { n = map.size(); }));
    return n;
  }

  DraftFile file_;
  DraftBackEnd back_;
  AutonomyCell autonomy_;
  PendingApprovals approvals_;
  PrivacyLog log_;
  // Stays last: members are initialised in the order of their declaration, and this one is built
  // from those above.
  SendPorts ports_{*back_.runtime, *back_.drafts, autonomy_, approvals_, log_, {}};
};

// The checks run in the order header characters, draft, account, recipients. The first row has two
// faults, a line feed and an unknown draft, and has to report the line feed.
TEST_F(ConfirmationTest, RefusalsInTheirOrderAndWordsLeaveNoApproval) {
  const DraftView view = save();
  const DraftView center = save(draft_fields("center:box", 200));
  const struct {
    const char* name;
    // Spoils a request that would otherwise pass, so the error belongs to this change.
    std::function<void(SendRequest&)> change;
    std::string error;
  } cases[] = {
      {"line feed in to, no such draft",
       [](SendRequest& r) {
         r.to += "\n";
         r.draftId = "none";
       },
       "INVALID_ARGUMENT 发送头字段不能含换行"},
      {"CR in subject", [](SendRequest& r) { r.subject += "\r"; },
       "INVALID_ARGUMENT 发送头字段不能含换行"},
      {"NUL in account", [](SendRequest& r) { r.accountId += std::string(1, '\0'); },
       "INVALID_ARGUMENT 发送头字段不能含换行"},
      {"no such draft", [](SendRequest& r) { r.draftId = "none"; },
       "AI_DRAFT_MISSING 草稿不存在、已丢弃或不属于当前账号"},
      {"draft of another mailbox", [&](SendRequest& r) { r.accountId = center.accountId; }, kScope},
      {"empty account", [](SendRequest& r) { r.accountId.clear(); }, kScope},
      {"blank recipients", [](SendRequest& r) { r.to = " \t\u3000"; },
       "INVALID_ARGUMENT 收件人不能为空"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that changes do not pile up.
    SendRequest request = request_for(view);
    c.change(request);
    EXPECT_EQ(error_of(confirm(request)), c.error) << c.name;
  }
  EXPECT_EQ(approvals(), 0u);

  // A mailbox the installation stopped serving, then an account source
  // that fails: the same refusal, the inner text kept back.
  back_.mailboxes->set({"center:box"});
  // The request is the unspoiled one, so the refusal comes from the list of served mailboxes
  // alone.
  EXPECT_EQ(error_of(confirm(request_for(view))), kScope);
  back_.mailboxes->fail();
  EXPECT_EQ(error_of(confirm(request_for(view))), kScope);
  EXPECT_EQ(approvals(), 0u);
}

// The draft "d-1" was not saved either, yet the error is about the installation: that is looked at
// before the draft.
TEST_F(ConfirmationTest, WithoutTheInstallationNothingIsConfirmed) {
  DraftBackEnd bare;
  SendPorts ports{*bare.runtime, *bare.drafts, autonomy_, approvals_, log_, {}};
  SendRequest request =
      request_for(DraftView{"d-1", "m", "a@example.test", "s", "b", "", "acc-1", 1});
  EXPECT_EQ(error_of(check_ai_send(ports, bare.runtime, request)),
            "AI_HOST AI host installation is not configured");
}

// Without the table the journal cannot say whether the draft was sent before. The confirmation is
// then refused; an unreadable journal does not count as an empty one.
TEST_F(ConfirmationTest, AJournalThatCannotBeReadRefusesWithItsOwnText) {
  const DraftView view = save();
  file_.journal.exec("DROP TABLE ai_execution_facts");
  EXPECT_EQ(error_of(confirm(request_for(view))), "AI_FACTS Cannot query previous delivery");
  EXPECT_EQ(approvals(), 0u);
}

// A send counts when both its reference and its mailbox match those of the draft. Its state plays
// no part: even a failed send blocks a new confirmation.
TEST_F(ConfirmationTest, AnyJournalledSendOfTheDraftRefusesAConfirmationWhateverItsState) {
  const DraftView view = save();
  const DraftView other = save(draft_fields("acc-1", 300));
  const DraftView center = save(draft_fields("center:box", 400));
  auto& journal = *file_.journal.journal;
  // Another draft's send, the same reference in another mailbox and the
  // other route's reference do not count.
  ASSERT_TRUE(journal.begin_dispatch(
      send_fact("smtp-" + other.id, "mailbox:acc-1", FactState::dispatched)));
  ASSERT_TRUE(journal.begin_dispatch(
      send_fact("smtp-" + view.id, "mailbox:center:box", FactState::dispatched)));
  // The center draft would be sent as "center-" and its id, so a fact under "smtp-" and the same
  // id is not its own.
  ASSERT_TRUE(journal.begin_dispatch(
      send_fact("smtp-" + center.id, "mailbox:center:box", FactState::dispatched)));
  EXPECT_TRUE(confirm(request_for(view)));
  EXPECT_TRUE(confirm(request_for(center)));
  // The first fact above blocks the draft that it names, though it did not block the draft beside
  // it.
  EXPECT_EQ(error_of(confirm(request_for(other))),
            "AI_SEND_ALREADY_DISPATCHED 发送已派发，请核对回执与发件箱，勿重发");

  for (FactState state : {FactState::failed, FactState::pending_unknown, FactState::succeeded}) {
    // Each state needs a new draft, since the one before is already blocked by its own fact.
    const DraftView fresh = save(draft_fields("acc-1", 500));
    FactRecord fact = send_fact("smtp-" + fresh.id, "mailbox:acc-1", FactState::dispatched);
    ASSERT_TRUE(journal.begin_dispatch(fact));
    // Only the state changes between claim and outcome, so the outcome is written to the same
    // journal entry.
    fact.state = state;
    ASSERT_TRUE(journal.record_outcome(fact)) << fact_state_name(state);
    EXPECT_EQ(error_of(confirm(request_for(fresh))),
              "AI_SEND_ALREADY_DISPATCHED 发送已派发，请核对回执与发件箱，勿重发")
        << fact_state_name(state);
  }
  ASSERT_TRUE(journal.begin_dispatch(
      send_fact("center-" + center.id, "mailbox:center:box", FactState::dispatched)));
  // The draft that was confirmed above is now refused, because this fact has the reference of its
  // own route. Its kind still says "smtp", which makes no difference.
  EXPECT_EQ(error_of(confirm(request_for(center))),
            "AI_SEND_ALREADY_DISPATCHED 发送已派发，请核对回执与发件箱，勿重发");
}

// However many sends the mailbox's journal holds, a confirmation reads the
// one key its draft's send would be under, not the mailbox's history.
TEST_F(ConfirmationTest, TheDraftsSendIsLookedUpByItsKeyNotInAListing) {
  // Wraps the real journal, so facts are still stored and found while calls that list them are
  // counted.
  auto counting = std::make_shared<testing::CountingJournal>(file_.journal.journal);
  DraftBackEnd back;
  back.install_host(counting);
  back.mailboxes->set({"acc-1"});
  auto saved = [&] {
    auto view = back.drafts->save_owned_draft(kLocalPrincipal, draft_fields());
    EXPECT_TRUE(view);
    return view ? *view : DraftView{};
  };
  SendPorts ports{*back.runtime, *back.drafts, autonomy_, approvals_, log_, {}};
  // Old sends in the same mailbox under other references; a search through a listing would have to
  // go past them.
  for (int n = 0; n < 50; ++n) {
    ASSERT_TRUE(counting->begin_dispatch(
        send_fact("smtp-old-" + std::to_string(n), "mailbox:acc-1", FactState::succeeded)));
  }
  const DraftView fresh = saved();
  EXPECT_TRUE(check_ai_send(ports, back.runtime, request_for(fresh)));
  const DraftView sent = saved();
  ASSERT_TRUE(
      counting->begin_dispatch(send_fact("smtp-" + sent.id, "mailbox:acc-1", FactState::failed)));
  EXPECT_EQ(error_of(check_ai_send(ports, back.runtime, request_for(sent))),
            "AI_SEND_ALREADY_DISPATCHED 发送已派发，请核对回执与发件箱，勿重发");
  // Covers both outcomes above, the confirmation that passed and the one that was refused.
  EXPECT_EQ(counting->listings, 0);
}

// The prefix is "center:" with its colon and in lower case. Nothing has to follow it, so "center:"
// alone takes the center route, while "center" and "Center:box" go by smtp.
TEST(SendRoute, OnlyAMailCenterIdWithItsColonTakesTheCenterRoute) {
  const struct {
    const char* account;
    const char* route;
  } cases[] = {
      {"center:box", "center"}, {"center:", "center"}, {"center", "smtp"}, {"centerbox", "smtp"},
      {"Center:box", "smtp"},   {"cente:", "smtp"},    {"", "smtp"},       {"acc-1", "smtp"}};
  for (const auto& c : cases) {
    EXPECT_EQ(send_route(c.account), c.route) << c.account;
    SendRequest request;
    request.accountId = c.account;
    request.draftId = "d-9";
    // The reference is the route, a hyphen and the draft id: "center:box" with "d-9" gives
    // "center-d-9".
    EXPECT_EQ(send_reference(request), std::string(c.route) + "-d-9");
  }
}

TEST_F(ConfirmationTest, EachConfirmationEntersAFreshTokenBoundToThisContentAndVersion) {
  const DraftView view = save();
  // The version digit must be 4 and the group after it must start with 8, 9, a or b, as in a
  // random UUID.
  const std::regex uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> tokens;
  // What the caller believes of the level, the token and its approval do
  // not change what is confirmed.
  for (int i = 0; i < 3; ++i) {
    SendRequest request = request_for(view);
    // The second round denies human approval; the third brings an old token and makes no claim of
    // a level. All three must be confirmed alike.
    request.humanApproved = i != 1;
    request.confirmationToken = i == 2 ? std::optional<std::string>("old") : std::nullopt;
    request.clientClaim = i == 2 ? std::nullopt : std::optional(AutonomyLevel::whitelistAuto);
    auto token = confirm(request);
    ASSERT_TRUE(token) << error_of(token);
    EXPECT_TRUE(std::regex_match(*token, uuid4)) << *token;
    tokens.insert(*token);
  }
  EXPECT_EQ(tokens.size(), 3u);
  // Confirming the same draft again adds an approval and leaves the earlier ones in place.
  ASSERT_EQ(approvals(), 3u);

  auto stored = back_.drafts->load_pending_draft(kLocalPrincipal, view.id);
  // The first test is for a read that worked, the second for a draft that was found.
  ASSERT_TRUE(stored && *stored);
  const std::string hash = *hash_pending_draft(**stored);
  ASSERT_TRUE(approvals_.with_lock([&](PendingApprovals::Map& map) {
    for (const auto& [token, approval] : map) {
      // Computed from an unvaried request, yet equal for all three approvals: the approval flag,
      // the token and the claimed level are not part of the fingerprint.
      EXPECT_EQ(approval.fingerprint, fingerprint_send_request(request_for(view)));
      EXPECT_EQ(approval.approved_hash, hash);
      // Inside the lambda a failed assertion leaves the lambda alone; the test body goes on after
      // it.
      ASSERT_TRUE(approval.context);
      EXPECT_EQ(approval.context->scope.principal, kLocalPrincipal);
      EXPECT_EQ(approval.context->scope.resource, "mailbox:acc-1");
      EXPECT_EQ(approval.context->bound_mailboxes, std::vector<std::string>{"acc-1"});
    }
  }));

  // The decision honours each token for exactly this content, any number
  // of times; an edit of the request after confirming does not go.
  for (const std::string& token : tokens) {
    SendRequest request = request_for(view);
    request.confirmationToken = token;
    auto decided = decide_ai_send(ports_, request);
    ASSERT_TRUE(decided) << error_of(decided);
    EXPECT_EQ(*decided, SendDecision{SendApproved{SendAudit::human}});
    // Tries the three content fields in turn; a single added space is enough to break the match
    // with the confirmed fingerprint.
    for (std::string SendRequest::*field :
         {&SendRequest::to, &SendRequest::subject, &SendRequest::body}) {
      SendRequest edited = request;
      edited.*field += " ";
      EXPECT_EQ(error_of(decide_ai_send(ports_, edited)), kScope);
    }
  }
  EXPECT_EQ(approvals(), 3u);  // deciding consumes nothing
}

// The request still equals the confirmed one, so its fingerprint matches. What differs is the hash
// of the stored draft, which the decision compares with the one approved.
TEST_F(ConfirmationTest, AStoredDraftChangedAfterConfirmingIsNoLongerTheApprovedVersion) {
  const DraftView view = save();
  auto token = confirm(request_for(view));
  ASSERT_TRUE(token) << error_of(token);
  // The same view with its lock gone: the stored record differs.
  file_.journal.exec(
      "UPDATE ai_pending_drafts SET record=replace(record,"
      "'\"locked_to\":\"alice@example.test\"','\"locked_to\":null')");
  SendRequest request = request_for(view);
  request.confirmationToken = *token;
  EXPECT_EQ(error_of(decide_ai_send(ports_, request)), kScope);
}

// Neither the request nor the draft changes here; the execution that the approval belongs to is
// what ceases to be valid.
TEST_F(ConfirmationTest, AnInvalidationAfterConfirmingRevokesTheApproval) {
  const DraftView view = save();
  auto token = confirm(request_for(view));
  ASSERT_TRUE(token);
  cancel_all_ai_operations(*back_.runtime);
  SendRequest request = request_for(view);
  request.confirmationToken = *token;
  EXPECT_EQ(error_of(decide_ai_send(ports_, request)), kScope);
}

// Calls the registration directly, which allows chosen tokens and contexts that a confirmation
// would not produce.
TEST_F(ConfirmationTest, RegistrationRefusesARevokedExecutionOrABrokenApprovalsLock) {
  auto context = create_execution_context(back_.runtime, "mailbox:acc-1", {"acc-1"});
  ASSERT_TRUE(context);
  EXPECT_TRUE(register_send_approval(**context, {"f", "h", *context}, approvals_, "t-1"));
  EXPECT_TRUE(register_send_approval(**context, {"f2", "h2", *context}, approvals_, "t-1"));
  ASSERT_TRUE(approvals_.with_lock([](PendingApprovals::Map& map) {
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at("t-1").fingerprint, "f2");  // replaced
  }));

  // The mailbox withdrawn from AI, then the execution cancelled.
  back_.mailboxes->set({"center:box"});
  EXPECT_EQ(error_of(register_send_approval(**context, {"f", "h", *context}, approvals_, "t-2")),
            kScope);
  // Serves the mailbox again, so that the next refusal is due to the cancelled flag alone.
  back_.mailboxes->set({"acc-1"});
  (*context)->cancelled->store(true);
  EXPECT_EQ(error_of(register_send_approval(**context, {"f", "h", *context}, approvals_, "t-3")),
            kScope);
  ExecutionContext handmade;  // no runtime
  EXPECT_EQ(error_of(register_send_approval(handmade, {"f", "h", nullptr}, approvals_, "t-4")),
            kScope);
  // Just "t-1" is there: the three refused registrations left nothing behind.
  EXPECT_EQ(approvals(), 1u);

  const DraftView view = save();
  // Comes last, since counting the approvals needs this lock. The draft itself is in order, so the
  // refusal comes from entering the approval.
  approvals_.poison();
  EXPECT_EQ(error_of(confirm(request_for(view))), kScope);
}

}  // namespace
}  // namespace kiv::ai
