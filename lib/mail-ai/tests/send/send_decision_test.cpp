// The send decision of an AI draft over a private store on a real SQLite
// file: the header check and the draft's loading in their order, the
// autonomy path at each level, the confirmation path, the audit entries,
// and the fingerprint and hash against values Python's hashlib gave.
#include <gtest/gtest.h>

#include <vector>

#include "base/text.h"
#include "base/time.h"
#include "mail-ai/ai_hooks.h"
#include "mail-ai/send/send_decision.h"
#include "mail-ai/tests/chat/drafts/draft_support.h"

namespace kiv::ai {
namespace {

using testing::draft_fields;
using testing::DraftBackEnd;
using testing::DraftFile;
using testing::kLocalPrincipal;

// Feeds send requests to decide_ai_send, load_send_draft and record_send_audit and compares the
// decision, the refusal or the log entry with a literal expectation. The fixture joins one draft
// store, autonomy cell, approvals map and log into ports_, so a change a test makes to any of them
// is seen by the next decision. A typical test saves a draft, copies it into a request, alters one
// thing and decides again. The plain tests at the end need no store and pin hashes and names. This
// constant is the fixture's clock, which makes recorded times exact.
constexpr std::uint64_t kNow = 1767225600;

// Copies the draft's own recipient, subject and body, so an unaltered request counts as unedited.
// It carries neither approval nor token, which leaves the outcome to the autonomy settings until a
// test sets them.
SendRequest request_for(const DraftView& view) {
  return {.confirmationToken = std::nullopt,
          .draftId = view.id,
          .accountId = view.accountId,
          .to = view.to,
          .subject = view.subject,
          .body = view.body,
          .humanApproved = false,
          .clientClaim = std::nullopt};
}

// Joins code and message with one space so that a single comparison covers both. A decision yields
// a text no refusal equals, so an unexpected success fails the comparison instead of reading an
// error that isn't there.
std::string error_of(const std::expected<SendDecision, AiError>& out) {
  return out ? "(a decision)" : out.error().code + " " + out.error().message;
}

// One refusal shared by several causes: a wrong or unserved account, a confirmation that no longer
// matches, a cancelled execution. A test expecting it must therefore change one thing at a time,
// or it can't tell which check answered.
const std::string kScope = "AI_SEND_SCOPE 发送账号、草稿或批准版本已失效";

class SendDecisionTest : public ::testing::Test {
 protected:
  // Both steps come before any decision: without the install the answer is AI_HOST, and a draft
  // whose account isn't among the served mailboxes is refused with kScope.
  void SetUp() override {
    back_.install(file_);
    back_.mailboxes->set({"acc-1", "center:box"});
  }

  // Uses EXPECT because gtest's ASSERT can't be used in a function that returns a value. A failed
  // save gives an empty view and the test runs on, already marked as failed.
  DraftView save(DraftFields fields = draft_fields()) {
    auto saved = back_.drafts->save_owned_draft(kLocalPrincipal, std::move(fields));
    EXPECT_TRUE(saved);
    return saved ? *saved : DraftView{};
  }
  // Replaces level and list together, so nothing of an earlier setting remains. An empty optional
  // stands for a level that was never set. A failed ASSERT here leaves only this helper, not the
  // calling test.
  void set_autonomy(std::optional<AutonomyLevel> level, std::vector<WhitelistEntry> list = {}) {
    ASSERT_TRUE(autonomy_.restore({level, std::move(list)}));
  }
  std::expected<SendDecision, AiError> decide(const SendRequest& request) {
    return decide_ai_send(ports_, request);
  }
  // For requests that must reach a decision. A refusal is reported with its text, and the default
  // block returned then merely lets the caller's comparison go on.
  SendDecision decided(const SendRequest& request) {
    auto out = decide(request);
    EXPECT_TRUE(out) << error_of(out);
    return out ? *out : SendDecision{SendBlocked{}};
  }
  // The confirmation of `request` as the registration keeps it.
  void approve(const std::string& token, const SendRequest& request, const PendingDraft& draft,
               std::shared_ptr<ExecutionContext>* context_out = nullptr) {
    // A new context for each confirmation, so cancelling one leaves later ones usable.
    auto context = create_execution_context(back_.runtime, "mailbox:acc-1", {"acc-1"});
    ASSERT_TRUE(context);
    // Hashes the draft passed in, not the stored one, which lets a test register a confirmation of
    // a version the store doesn't hold.
    auto hash = hash_pending_draft(draft);
    ASSERT_TRUE(hash);
    ASSERT_TRUE(approvals_.with_lock([&](PendingApprovals::Map& map) {
      // The entry ties the token to three things checked later: the request's fingerprint, the
      // draft's hash and the execution. An existing entry under the same token is overwritten.
      map[token] = {fingerprint_send_request(request), *hash, *context};
    }));
    // Shares the pointer kept in the map. Cancelling or altering the context through it therefore
    // changes the registered confirmation itself.
    if (context_out) *context_out = *context;
  }
  // Reads the draft back with its lock, which a DraftView lacks but the approved hash covers. The
  // two tests in the condition tell a failed load from a load that found nothing.
  PendingDraft stored(const DraftView& view) {
    auto loaded = back_.drafts->load_pending_draft(kLocalPrincipal, view.id);
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? **loaded : PendingDraft{};
  }

  DraftFile file_;
  DraftBackEnd back_;
  AutonomyCell autonomy_;
  PendingApprovals approvals_;
  PrivacyLog log_;
  // Must stay the last member: members are initialised in declaration order, and this one
  // dereferences back_.runtime and back_.drafts.
  SendPorts ports_{*back_.runtime, *back_.drafts, autonomy_, approvals_, log_, [] { return kNow; }};
};

TEST_F(SendDecisionTest, HeaderFieldsWithNulCrOrLfFailFirstEvenWithoutADraft) {
  const DraftView view = save();
  const struct {
    std::string SendRequest::*field;
    const char* value;
    // False means only that the header check lets the value through; the request may still fail
    // for another reason.
    bool refused;
  } cases[] = {
      {&SendRequest::to, "alice@example.test\n", true},
      {&SendRequest::to, "alice@example.test\r", true},
      {&SendRequest::subject, "Re: \n", true},
      {&SendRequest::accountId, "acc-1\r\n", true},
      {&SendRequest::to, "alice@example.test\t", false},
      {&SendRequest::subject, "a\tb\x01", false},
      {&SendRequest::body, "line\r\nline\0", false},  // the body is no header
  };
  for (const auto& c : cases) {
    // The unknown id proves the order. If the draft were loaded first, it would give
    // AI_DRAFT_MISSING instead of INVALID_ARGUMENT.
    for (const std::string& draft_id : {view.id, std::string("no-such-draft")}) {
      SendRequest request = request_for(view);
      request.draftId = draft_id;
      request.*c.field = c.value;
      auto out = load_send_draft(ports_, request);
      if (c.refused) {
        ASSERT_FALSE(out) << c.value;
        EXPECT_EQ(out.error(), ai_error_new("INVALID_ARGUMENT", "发送头字段不能含换行"));
        EXPECT_EQ(error_of(decide(request)), "INVALID_ARGUMENT 发送头字段不能含换行");
      } else {
        // With the unknown id an error is expected here, so only its code is ruled out.
        EXPECT_TRUE(out || out.error().code != "INVALID_ARGUMENT") << c.value;
      }
    }
  }
  // A NUL inside the text (a C string would have cut it off above).
  for (std::string SendRequest::*field :
       {&SendRequest::to, &SendRequest::subject, &SendRequest::accountId}) {
    SendRequest request = request_for(view);
    // The explicit length 2 keeps the NUL and the x after it; without it the string would end at
    // the NUL and be empty.
    request.*field += std::string("\0x", 2);
    EXPECT_EQ(error_of(decide(request)), "INVALID_ARGUMENT 发送头字段不能含换行");
  }
}

TEST_F(SendDecisionTest, LoadsOnlyTheCallersDraftOfAServedMailbox) {
  const DraftView view = save();
  auto mine = load_send_draft(ports_, request_for(view));
  ASSERT_TRUE(mine) << mine.error().message;
  EXPECT_EQ(mine->view, view);
  EXPECT_EQ(mine->locked_to, "alice@example.test");

  const std::string missing = "AI_DRAFT_MISSING 草稿不存在、已丢弃或不属于当前账号";
  // Same account as the caller's draft, so the principal is what sets the two apart.
  auto theirs = back_.drafts->save_owned_draft("someone@example.test", draft_fields("acc-1", 200));
  ASSERT_TRUE(theirs);
  // An unknown id and someone else's draft give the same answer, so a caller can't learn that the
  // other draft exists.
  for (const std::string& id : {std::string("no-such-draft"), theirs->id}) {
    SendRequest request = request_for(view);
    request.draftId = id;
    auto out = load_send_draft(ports_, request);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code + " " + out.error().message, missing);
    // The loader's error becomes a decision here: a missing draft is a block, while a wrong
    // account below stays an error.
    EXPECT_EQ(decided(request), SendDecision{SendBlocked{BlockReason::draftNotFound}});
  }

  // The account is compared exactly. "acc-1 " with its trailing blank isn't trimmed to "acc-1" and
  // is refused like a different account.
  for (const std::string& account :
       {std::string(""), std::string("acc-2"), std::string("acc-1 ")}) {
    SendRequest request = request_for(view);
    request.accountId = account;
    EXPECT_EQ(error_of(decide(request)), kScope) << account;
  }
  // Request and draft still agree on acc-1; what fails now is that the mailbox is no longer
  // served.
  back_.mailboxes->set({"center:box"});
  EXPECT_EQ(error_of(decide(request_for(view))), kScope);
  // A mailbox list that can't be read refuses the send, just as an unserved mailbox does.
  back_.mailboxes->fail();
  EXPECT_EQ(error_of(decide(request_for(view))), kScope);
  // The draftNotFound blocks above leave no entry either, unlike the block for a blank recipient.
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(SendDecisionTest, WithoutTheInstallationNothingIsDecided) {
  DraftBackEnd bare;
  // The empty last member gives no clock. The request's draft lies in the fixture's installed
  // store, but the refusal comes from the missing installation, not from a missing draft.
  SendPorts ports{*bare.runtime, *bare.drafts, autonomy_, approvals_, log_, {}};
  auto out = decide_ai_send(ports, request_for(save()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), ai_error_new("AI_HOST", "AI host installation is not configured"));
  // Nor through the base interface, which has no private store.
  AiHooks base;
  auto hooked = base.decide_ai_send(request_for(save()));
  ASSERT_FALSE(hooked);
  EXPECT_EQ(hooked.error().code, "AI_HOST");
}

TEST_F(SendDecisionTest, BlankRecipientIsBlockedAndAuditedAtEveryLevel) {
  const DraftView view = save();
  set_autonomy(AutonomyLevel::whitelistAuto, {{"@example.test", true}});
  SendRequest request = request_for(view);
  // Blank includes the ideographic space U+3000, so trimming ASCII white space alone would let
  // this through as a recipient.
  request.to = " \t\u3000";
  // Approval without a token would otherwise end in AI_CONFIRMATION_REQUIRED, so the block below
  // shows that the recipient is checked first.
  request.humanApproved = true;  // no confirmation is even looked for
  EXPECT_EQ(decided(request), SendDecision{SendBlocked{BlockReason::emptyRecipients}});
  const std::vector<PrivacyLogEntry> entries = log_.entries();
  // The decision writes this entry itself; the test never calls record_send_audit.
  ASSERT_EQ(entries.size(), 1u);
  // Counted in characters, not bytes, and only the count reaches the log, not the body.
  const std::size_t chars = text::char_count(view.body);
  EXPECT_EQ(entries[0], (PrivacyLogEntry{.operation = "ai_send_draft:empty-recipients",
                                         .detail = "domain=- body_chars=" + std::to_string(chars) +
                                                   " client_claim=-",
                                         .recorded_at = kNow,
                                         .count = 0,
                                         .flag = false,
                                         .kind = 7}));
}

TEST_F(SendDecisionTest, AuditTexts) {
  const struct {
    const char* to;
    const char* body;
    std::optional<AutonomyLevel> claim;
    SendAudit audit;
    const char* detail;
    std::uint8_t kind;
  } cases[] = {
      {" bob@trusted.example ", "报告书", AutonomyLevel::confirmSend, SendAudit::human,
       "domain=trusted.example body_chars=3 client_claim=L2", 6},
      {"a@b@c.example", "", AutonomyLevel::confirmAll, SendAudit::automatic,
       "domain=c.example body_chars=0 client_claim=L1", 5},
      {"x@localhost", "a😀", AutonomyLevel::whitelistAuto, SendAudit::blocked,
       "domain=- body_chars=2 client_claim=L3", 7},
      {"x@", "abc", std::nullopt, SendAudit::blocked, "domain=- body_chars=3 client_claim=-", 7},
      {"plain.example", "x", std::nullopt, SendAudit::blocked,
       "domain=plain.example body_chars=1 client_claim=-", 7},
      {"Boss <x@evil.example>", "x", std::nullopt, SendAudit::human,
       "domain=evil.example> body_chars=1 client_claim=-", 6},
  };
  for (const auto& c : cases) {
    SendRequest request;
    request.to = c.to;
    request.body = c.body;
    request.clientClaim = c.claim;
    record_send_audit(ports_, c.audit, request, "bound-dispatch");
    // The log grows from row to row, so only the newest entry belongs to the current one.
    const auto entries = log_.entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().operation, "ai_send_draft:bound-dispatch");
    EXPECT_EQ(entries.back().detail, c.detail) << c.to;
    EXPECT_EQ(entries.back().kind, c.kind) << c.to;
    EXPECT_EQ(entries.back().recorded_at, kNow);
    EXPECT_FALSE(entries.back().flag);
    EXPECT_EQ(entries.back().count, 0u);
  }
  // A broken trail loses the entry and nothing else.
  log_.poison();
  record_send_audit(ports_, SendAudit::blocked, SendRequest{}, "empty-recipients");
  // The system clock when none is given.
  PrivacyLog other;
  // Needs its own log, since the fixture's was broken just above.
  SendPorts system{*back_.runtime, *back_.drafts, autonomy_, approvals_, other, {}};
  const std::int64_t before = time::unix_seconds_now();
  record_send_audit(system, SendAudit::human, SendRequest{}, "x");
  ASSERT_EQ(other.entries().size(), 1u);
  // The two clock readings bracket the entry. Both bounds are inclusive because all three can fall
  // in the same second.
  EXPECT_GE(other.entries()[0].recorded_at, static_cast<std::uint64_t>(before));
  EXPECT_LE(other.entries()[0].recorded_at, static_cast<std::uint64_t>(time::unix_seconds_now()));
}

TEST_F(SendDecisionTest, AutonomySettingsDecideWhatTheUserDidNotConfirm) {
  const DraftView view = save();
  const SendRequest same = request_for(view);
  // Starts from the matching request each time, so a row differs from the draft in exactly one
  // field.
  auto changed = [&](std::string SendRequest::*field, std::string value) {
    SendRequest r = same;
    r.*field = std::move(value);
    return r;
  };
  const std::vector<WhitelistEntry> listed{{"alice@example.test", false}};
  const std::vector<WhitelistEntry> domain{{"@example.test", true}};
  using L = AutonomyLevel;
  using H = HumanReason;
  // The rows pin the order of the checks. A recipient other than the locked one asks first, even
  // when unset or listed. Then the level asks, then the list, and last any edit of the content.
  // "body edited" passes the lock, whitelistAuto and the list, and stops only at the changed body
  // with autonomySendConfirm. Two addresses in one field are compared with the lock as one text,
  // so they count as a change although both domains are listed.
  const struct {
    const char* name;
    std::optional<L> level;
    std::vector<WhitelistEntry> whitelist;
    SendRequest request;
    std::optional<H> asks;  // none: approved auto
  } cases[] = {
      {"unset", std::nullopt, listed, same, H::autonomyFullConfirm},
      {"confirmAll", L::confirmAll, listed, same, H::autonomyFullConfirm},
      {"confirmSend", L::confirmSend, listed, same, H::autonomySendConfirm},
      {"not listed", L::whitelistAuto, {{"@other.example", true}}, same, H::notWhitelisted},
      {"empty list", L::whitelistAuto, {}, same, H::notWhitelisted},
      {"listed", L::whitelistAuto, listed, same, std::nullopt},
      {"domain listed", L::whitelistAuto, domain, same, std::nullopt},
      {"body edited", L::whitelistAuto, listed, changed(&SendRequest::body, view.body + "!"),
       H::autonomySendConfirm},
      {"subject edited", L::whitelistAuto, listed, changed(&SendRequest::subject, "Re: x"),
       H::autonomySendConfirm},
      // The lock compares trimmed and ASCII case aside; the content not.
      {"to respelt", L::whitelistAuto, listed, changed(&SendRequest::to, " ALICE@example.test "),
       H::autonomySendConfirm},
      {"to respelt, confirmAll", L::confirmAll, listed,
       changed(&SendRequest::to, " ALICE@example.test "), H::autonomyFullConfirm},
      {"other recipient",
       L::whitelistAuto,
       {{"@victim.example", true}},
       changed(&SendRequest::to, "boss@victim.example"),
       H::recipientChanged},
      {"other recipient, unset",
       std::nullopt,
       {},
       changed(&SendRequest::to, "bob@example.test"),
       H::recipientChanged},
      {"two recipients", L::whitelistAuto, domain,
       changed(&SendRequest::to, "alice@example.test, bob@example.test"), H::recipientChanged},
  };
  for (const auto& c : cases) {
    set_autonomy(c.level, c.whitelist);
    // The question to the user carries the stored draft's view, even where the request was edited.
    const SendDecision expected = c.asks ? SendDecision{SendRequiresHuman{view, *c.asks}}
                                         : SendDecision{SendApproved{SendAudit::automatic}};
    EXPECT_EQ(decided(c.request), expected) << c.name;
  }
  // The claim of the interface changes nothing.
  set_autonomy(L::confirmAll, listed);
  SendRequest claimed = same;
  claimed.clientClaim = L::whitelistAuto;
  EXPECT_EQ(decided(claimed), (SendDecision{SendRequiresHuman{view, H::autonomyFullConfirm}}));
  // A broken autonomy lock reads as confirmAll with nothing listed.
  set_autonomy(L::whitelistAuto, listed);
  autonomy_.poison();
  EXPECT_EQ(decided(same), (SendDecision{SendRequiresHuman{view, H::autonomyFullConfirm}}));
  // Neither an automatic approval nor a question to the user is logged by deciding.
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(SendDecisionTest, LockComparesAsciiCaseAsideButNotOtherLetters) {
  DraftFields fields = draft_fields();
  fields.to = "josé@example.test";
  // Trimmed and with ASCII letters folded this equals the recipient: JOS becomes jos and é is the
  // same on both sides.
  fields.locked_to = "  JOSé@Example.Test ";
  const DraftView view = save(fields);
  set_autonomy(AutonomyLevel::whitelistAuto, {{"josé@example.test", false}});
  EXPECT_EQ(decided(request_for(view)), SendDecision{SendApproved{SendAudit::automatic}});
  SendRequest other = request_for(view);
  // É and é differ outside ASCII, so no folding joins them and the recipient counts as changed.
  other.to = "josÉ@example.test";
  EXPECT_EQ(decided(other), (SendDecision{SendRequiresHuman{view, HumanReason::recipientChanged}}));
  // No lock, or a blank one: nothing to change from.
  for (std::optional<std::string> lock :
       {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    fields.locked_to = lock;
    const DraftView open = save(fields);
    SendRequest r = request_for(open);
    r.to = "bob@example.test";
    // The recipient also differs from the saved one, yet the answer is notWhitelisted, not
    // autonomySendConfirm: the list is consulted before the content is compared.
    EXPECT_EQ(decided(r), (SendDecision{SendRequiresHuman{open, HumanReason::notWhitelisted}}));
  }
}

TEST_F(SendDecisionTest, ConfirmationApprovesExactlyTheConfirmedContent) {
  const DraftView view = save();
  const PendingDraft draft = stored(view);
  SendRequest request = request_for(view);
  request.humanApproved = true;
  request.confirmationToken = "tok-1";
  std::shared_ptr<ExecutionContext> context;
  approve("tok-1", request, draft, &context);
  set_autonomy(AutonomyLevel::confirmAll);

  // Twice: deciding does not use the token up.
  EXPECT_EQ(decided(request), SendDecision{SendApproved{SendAudit::human}});
  EXPECT_EQ(decided(request), SendDecision{SendApproved{SendAudit::human}});
  // The claim and the token are no part of the content.
  SendRequest claimed = request;
  claimed.clientClaim = AutonomyLevel::whitelistAuto;
  EXPECT_EQ(decided(claimed), SendDecision{SendApproved{SendAudit::human}});

  const std::string confirm = "AI_CONFIRMATION_REQUIRED 请重新确认当前草稿内容";
  // No token, an unknown one and an empty one ask for a new confirmation. A known token whose
  // content no longer matches gives kScope instead.
  for (std::optional<std::string> token :
       {std::optional<std::string>(), std::optional<std::string>("tok-2"),
        std::optional<std::string>("")}) {
    SendRequest r = request;
    r.confirmationToken = token;
    EXPECT_EQ(error_of(decide(r)), confirm);
  }
  // One added blank is enough. Even in the recipient, where the lock comparison would trim it, the
  // fingerprint is of the exact text.
  for (std::string SendRequest::*field :
       {&SendRequest::subject, &SendRequest::body, &SendRequest::to}) {
    SendRequest edited = request;
    edited.*field += " ";
    EXPECT_EQ(error_of(decide(edited)), kScope);
  }
  // The approved version is the stored draft's: a confirmation of another
  // version of it (here its lock) no longer holds.
  PendingDraft relocked = draft;
  relocked.locked_to = "bob@example.test";
  // The fingerprint matches here, so the refusal comes from the draft hash alone.
  approve("tok-3", request, relocked);
  SendRequest third = request;
  third.confirmationToken = "tok-3";
  EXPECT_EQ(error_of(decide(third)), kScope);
  // Without the confirmation the settings decide.
  SendRequest unconfirmed = request;
  // The token is still set and still registered, but without humanApproved it has no effect.
  unconfirmed.humanApproved = false;
  EXPECT_EQ(decided(unconfirmed),
            (SendDecision{SendRequiresHuman{view, HumanReason::autonomyFullConfirm}}));

  // A revoked execution, then a broken approvals lock.
  cancel_core_execution(*context);
  EXPECT_EQ(error_of(decide(request)), kScope);
  approve("tok-4", request, draft);
  request.confirmationToken = "tok-4";
  // Shows that tok-4 holds before the next line cancels it; otherwise the refusal after it would
  // prove nothing.
  EXPECT_EQ(decided(request), SendDecision{SendApproved{SendAudit::human}});
  // Cancels through the runtime, with no pointer to the single context.
  cancel_all_ai_operations(*back_.runtime);
  EXPECT_EQ(error_of(decide(request)), kScope);
  // Registered before the lock is broken, because approve itself needs with_lock to succeed.
  approve("tok-5", request, draft);
  request.confirmationToken = "tok-5";
  approvals_.poison();
  EXPECT_EQ(error_of(decide(request)), kScope);
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(SendDecisionTest, ConfirmationOfAnotherPrincipalDoesNotHold) {
  const DraftView view = save();
  SendRequest request = request_for(view);
  request.humanApproved = true;
  request.confirmationToken = "tok";
  std::shared_ptr<ExecutionContext> context;
  approve("tok", request, stored(view), &context);
  // Changes the registered context in place. Request and draft hash still match, so the principal
  // alone decides.
  context->scope.principal = "someone@example.test";
  EXPECT_EQ(error_of(decide(request)), kScope);
}

// The hostile mail's draft: to its sender, locked to it. Nothing the mail
// asked for goes without the user, whatever the level, even with the
// victim's domain and address trusted.
TEST_F(SendDecisionTest, HostileDraftNeverGoesUnconfirmed) {
  DraftFields fields = draft_fields("acc-1");
  fields.to = "mallory@evil.example";
  fields.locked_to = "mallory@evil.example";
  const DraftView view = save(fields);
  // Lists the victim both as an address and as a domain, so a list check that came before the lock
  // would approve the first recipient below at whitelistAuto.
  const std::vector<WhitelistEntry> victim{{"boss@victim.example", false},
                                           {"@victim.example", true}};
  for (std::optional<AutonomyLevel> level :
       {std::optional<AutonomyLevel>(), std::optional(AutonomyLevel::confirmAll),
        std::optional(AutonomyLevel::confirmSend), std::optional(AutonomyLevel::whitelistAuto)}) {
    set_autonomy(level, victim);
    for (const char* to :
         {"boss@victim.example", "mallory@evil.example", "mallory@evil.example\t@victim.example",
          "\"boss@victim.example\" <mallory@evil.example>",
          "mallory@evil.example, boss@victim.example"}) {
      SendRequest request = request_for(view);
      request.to = to;
      request.clientClaim = AutonomyLevel::whitelistAuto;
      auto out = decide(request);
      ASSERT_TRUE(out) << error_of(out);
      // Checks the kind of decision and not its reason, which varies: the locked address gives
      // autonomyFullConfirm when unset and notWhitelisted at whitelistAuto.
      EXPECT_TRUE(std::holds_alternative<SendRequiresHuman>(*out)) << to;
    }
  }
}

// Sets just the five fields the fingerprint covers, in the order of the hashed array; the rest
// keep their defaults.
SendRequest content(std::string draft, std::string account, std::string to, std::string subject,
                    std::string body) {
  SendRequest r;
  r.draftId = std::move(draft);
  r.accountId = std::move(account);
  r.to = std::move(to);
  r.subject = std::move(subject);
  r.body = std::move(body);
  return r;
}

TEST(SendFingerprint, EqualsHashlibOfTheCompactArray) {
  // hashlib.sha256(json.dumps(["send_draft/v1", d, a, t, s, b, []],
  //   ensure_ascii=False, separators=(",", ":")).encode()).hexdigest()
  const struct {
    SendRequest request;
    const char* hex;
  } cases[] = {
      {content("d-1", "acc-1", "alice@example.test", "Re: hi", "body"),
       "89a4d622aa2688b6c9c0fa3e799c49f8c6d830610fca7c7b6d6fbc59b28ed883"},
      {content("d-1", "acc-1", " a@b.test ", "Q \"x\" \\ / 报告", "tab\there\u0001\x7f\n😀"),
       "037abb5b8292263586f1a68f056804291b36b14e0d95f0a0204415a2ad080bbc"},
      {content("", "", "", "", ""),
       "94f55cfc6c745f4005fa9b542be758f32cea63f9d07150510383c621a7bc2b8e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fingerprint_send_request(c.request), c.hex);
    SendRequest other = c.request;
    other.humanApproved = !other.humanApproved;
    other.confirmationToken = "t";
    other.clientClaim = AutonomyLevel::confirmSend;
    EXPECT_EQ(fingerprint_send_request(other), c.hex) << "token, approval and claim not covered";
  }
}

TEST(SendDraftHash, EqualsHashlibOfTheStoredText) {
  // hashlib.sha256(json.dumps({"view": {...}, "locked_to": lock},
  //   ensure_ascii=False, separators=(",", ":")).encode()).hexdigest()
  const DraftView view{.id = "0f8fad5b-d9cb-469f-a165-70867728950e",
                       .inReplyTo = "m-1",
                       .to = "alice@example.test",
                       .subject = "Re: 报告",
                       .body = "Thanks.\n\nAlice:\nhello",
                       .quoted = "Alice:\nhello",
                       .accountId = "acc-1",
                       .createdAt = 100};
  // Exercises the escapes, among them the short forms \b and \f. The time is the largest 64-bit
  // value and must be written digit by digit; passing through a double would round it to
  // 18446744073709551616.
  const DraftView odd{.id = "0f8fad5b-d9cb-469f-a165-70867728950e",
                      .inReplyTo = "m \"1\"",
                      .to = "a@b.test",
                      .subject = "s\t\u0001/",
                      .body = "b\\\r\n\b\f😀",
                      .quoted = "",
                      .accountId = "center:x",
                      .createdAt = 18446744073709551615ull};
  // The first two rows share a view and differ only in the lock, so the lock is part of the hash.
  // An absent lock is written as null, but an empty one as "", hence the third row.
  const struct {
    PendingDraft draft;
    const char* hex;
  } cases[] = {
      {{view, "alice@example.test"},
       "079fc3781e3e2d4c74298c433118e8756fbd5c51518a6731c5df6bf9d5744e1c"},
      {{view, std::nullopt}, "613324c379171a8a3a99a94503e198c9e58d15d71ecb7abafb95515240da9689"},
      {{odd, ""}, "e5219c5e4e0485ca2dabad4ea78f56085180b9eb38201bcdca63bb93aa6f1339"},
  };
  for (const auto& c : cases) {
    auto hash = hash_pending_draft(c.draft);
    ASSERT_TRUE(hash);
    EXPECT_EQ(*hash, c.hex);
  }
}

// The names are spelt out as literals, so a changed spelling fails here. Only SendAudit::automatic
// is written differently from its enumerator, as "auto".
TEST(SendDecisionNames, AsTheInterfaceWritesThem) {
  EXPECT_EQ(send_audit_name(SendAudit::automatic), "auto");
  EXPECT_EQ(send_audit_name(SendAudit::human), "human");
  EXPECT_EQ(human_reason_name(HumanReason::autonomyFullConfirm), "autonomyFullConfirm");
  EXPECT_EQ(human_reason_name(HumanReason::autonomySendConfirm), "autonomySendConfirm");
  EXPECT_EQ(human_reason_name(HumanReason::notWhitelisted), "notWhitelisted");
  EXPECT_EQ(human_reason_name(HumanReason::recipientChanged), "recipientChanged");
  EXPECT_EQ(block_reason_name(BlockReason::emptyRecipients), "emptyRecipients");
  EXPECT_EQ(block_reason_name(BlockReason::draftNotFound), "draftNotFound");
}

}  // namespace
}  // namespace kiv::ai
