// The execution registry without a core: principals, context creation and
// registration, the epoch, revalidation, cancellation of one operation and
// of all, and the facts listing over an in-memory journal.
#include <gtest/gtest.h>

#include <regex>

#include "mail-ai/account/session.h"
#include "mail-ai/backend/ai_backend.h"
#include "mail-ai/settings/execution_registry.h"
#include "mail-ai/tests/corehost/core_host_support.h"

namespace kiv::ai {
namespace {

using json::Value;

// Exercises the registry calls directly on an ExecutionRuntime built from a shared account state
// and a private store, with journal and mailbox list kept in memory. The account's session, or
// else the installation, decides the principal; a created context carries that principal, the
// resource and the current epoch in its scope. Later changes to the session, the mailbox list, the
// epoch or a recorded cancellation are then held against that scope by revalidation. An
// installation has to be set on the runtime before a context can be made, and a session has to be
// set before the contexts meant to belong to it.
StoredSession session_of(std::string email) {
  return StoredSession{"at-secret", "rt-secret", "dev-1", "u-1", std::move(email)};
}

// Mailbox list that a test can change, or make fail, after the runtime has already been given it.
// The mutex is mutable because listing is const in the interface, yet it must lock against set().
class ListedMailboxes final : public AiMailboxSource {
 public:
  std::expected<std::vector<std::string>, std::string> list_ai_mailboxes() const override {
    std::lock_guard lock(mutex_);
    if (fail_) return std::unexpected(std::string("store locked"));
    return ids_;
  }
  // Swaps list and failure flag under one lock, so a reader sees both old or both new. With fail
  // true the ids are still stored but listing returns an error instead of them.
  void set(std::vector<std::string> ids, bool fail) {
    std::lock_guard lock(mutex_);
    ids_ = std::move(ids);
    fail_ = fail;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> ids_{"1", "center:c-9"};
  bool fail_ = false;
};

// Each test begins signed out, with epoch 1 and an installed host. The journal and mailbox list
// are shared pointers held by both the fixture and the installation, so a change made through the
// fixture shows up in the next registry call.
class ExecutionRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { install(); }

  AiHostInstallation installation() const {
    return AiHostInstallation{"production", "inst-1", journal_, mailboxes_};
  }
  void install() { ASSERT_TRUE(runtime_->store->installation.set(installation())); }
  // Replaces the runtime with one whose store has no installation, keeping the same account state.
  // Calling install() afterwards opens the new runtime, not the old one, and contexts of the old
  // registry are not carried over.
  void unopened() {
    runtime_ = std::make_shared<ExecutionRuntime>(account_, std::make_shared<AiPrivateStore>());
  }

  void set_mailboxes(std::vector<std::string> ids, bool fail = false) {
    mailboxes_->set(std::move(ids), fail);
  }

  // Creates a context that is expected to succeed. A refusal is reported as a test failure and
  // gives a null pointer, so tests of refusals call create_execution_context themselves.
  std::shared_ptr<ExecutionContext> context(std::string resource = "operation:rewrite",
                                            std::vector<std::string> bound = {}) {
    auto created = create_execution_context(runtime_, std::move(resource), std::move(bound));
    EXPECT_TRUE(created) << created.error().code << " " << created.error().message;
    return created ? *created : nullptr;
  }

  // Counts raw entries, including those whose context has died but has not been dropped yet. It
  // takes calls_mutex itself, so do not call it while holding that lock.
  std::size_t registered() {
    std::lock_guard lock(runtime_->registry.calls_mutex);
    return runtime_->registry.calls.size();
  }

  std::shared_ptr<AccountState> account_ = std::make_shared<AccountState>();
  std::shared_ptr<ExecutionRuntime> runtime_ =
      std::make_shared<ExecutionRuntime>(account_, std::make_shared<AiPrivateStore>());
  std::shared_ptr<testing::MemoryJournal> journal_ = std::make_shared<testing::MemoryJournal>();
  std::shared_ptr<ListedMailboxes> mailboxes_ = std::make_shared<ListedMailboxes>();
};

TEST_F(ExecutionRegistryTest, PrincipalFromTheSessionOrTheInstallation) {
  // Without a session the installation names the principal, as in "local:inst-1". With a session
  // its email is used and no host is needed. A blank email is an error and does not fall back to
  // the local principal, even when a host is there.
  struct Case {
    std::optional<std::string> email;
    bool host;
    std::expected<std::string, AiError> principal;
  } cases[] = {
      {std::nullopt, true, "local:inst-1"},
      {std::nullopt, false,
       std::unexpected(ai_error_new("AI_HOST", "AI host installation is not configured"))},
      {"   ", true, std::unexpected(ai_error_new("NEEDS_REAUTH", "Account identity is missing"))},
      {"", false, std::unexpected(ai_error_new("NEEDS_REAUTH", "Account identity is missing"))},
      {" Ann@Example.test ", true, " Ann@Example.test "},  // as stored
      {"ann@example.test", false, "ann@example.test"},
  };
  for (const auto& c : cases) {
    // A new runtime per row keeps an installation made for an earlier row from answering for a row
    // that has none.
    unopened();
    if (c.host) install();
    account_->set_session(c.email ? std::optional(session_of(*c.email)) : std::nullopt);
    EXPECT_EQ(resolve_ai_principal(*runtime_), c.principal) << c.email.value_or("(none)");
  }
}

TEST_F(ExecutionRegistryTest, ContextsCarryScopeAndAFreshV4Id) {
  // Set before any creation, because a context copies the epoch into its scope when it is made;
  // the 7 in the expected scope comes from here.
  runtime_->registry.epoch = 7;
  auto a = context("operation:rewrite");
  auto b = context("mailbox:1", {"1"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->scope, (Scope{"mail", "production", "local:inst-1", "operation:rewrite", 7}));
  EXPECT_EQ(b->scope.resource, "mailbox:1");
  EXPECT_EQ(b->bound_mailboxes, std::vector<std::string>{"1"});
  EXPECT_FALSE(a->cancelled->load());
  // In the version 4 form the third group begins with 4 and the fourth with 8, 9, a or b; the
  // other digits are free.
  const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    // The context dies at the end of each pass, so its registry entry is expired by the time the
    // next one is created.
    auto c = context();
    ASSERT_TRUE(c);
    const std::string id = c->operation_id();
    EXPECT_TRUE(std::regex_match(id, v4)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_NE(a->operation_id(), b->operation_id());

  // The weak entries keep nothing alive; a later creation drops the dead.
  auto held = context();
  EXPECT_EQ(registered(), 3u);  // a, b, held: the loop's entries went as they died
  b.reset();
  held.reset();
  // Creating this one sweeps out the expired entries of b and held: three entries lose two and
  // gain one, which leaves two.
  auto next = context();
  EXPECT_EQ(registered(), 2u);  // a and next
  // Taken only after the last registered() call, which locks the same mutex.
  std::lock_guard lock(runtime_->registry.calls_mutex);
  EXPECT_TRUE(runtime_->registry.calls.contains(a->operation_id()));
  EXPECT_TRUE(runtime_->registry.calls.contains(next->operation_id()));
}

TEST_F(ExecutionRegistryTest, WithoutTheHostNothingIsCreated) {
  unopened();
  // The refused creation must leave no entry behind, and the same runtime must work once the
  // installation is set, so the refusal is not remembered.
  auto created = create_execution_context(runtime_, "operation:x", {});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), ai_error_new("AI_HOST", "AI host installation is not configured"));
  EXPECT_EQ(registered(), 0u);
  install();
  EXPECT_TRUE(create_execution_context(runtime_, "operation:x", {}));
}

TEST_F(ExecutionRegistryTest, CancelAllCancelsEarlierContextsAndLaterOnesMeetTheNewEpoch) {
  auto before_a = context();
  auto before_b = context("mailbox:1", {"1"});
  ASSERT_TRUE(revalidate_execution(*before_a));
  EXPECT_EQ(before_a->scope.epoch, 1u);
  // Has two effects: the epoch goes from 1 to 2, and the cancel flag of each live context is set,
  // whatever its resource. Running work can watch the flag, while revalidation also has the epoch
  // to compare.
  cancel_all_ai_operations(*runtime_);
  EXPECT_EQ(runtime_->registry.epoch.load(), 2u);
  EXPECT_TRUE(before_a->cancelled->load());
  EXPECT_TRUE(before_b->cancelled->load());
  EXPECT_EQ(revalidate_execution(*before_a), std::unexpected(std::string("execution revoked")));

  // Made under epoch 2, so the earlier call does not touch it; it stays valid until the next
  // cancel-all moves the epoch to 3.
  auto after = context();
  EXPECT_EQ(after->scope.epoch, 2u);
  EXPECT_FALSE(after->cancelled->load());
  EXPECT_TRUE(revalidate_execution(*after));
  cancel_all_ai_operations(*runtime_);
  EXPECT_EQ(runtime_->registry.epoch.load(), 3u);
  EXPECT_TRUE(after->cancelled->load());
}

TEST_F(ExecutionRegistryTest, RevalidationTexts) {
  const std::unexpected<std::string> revoked("execution revoked");
  const std::unexpected<std::string> principal("execution principal changed");
  const std::unexpected<std::string> mailbox("mailbox authorization revoked");

  auto cancelled = context();
  cancel_core_execution(*cancelled);
  EXPECT_EQ(revalidate_execution(*cancelled), revoked);

  // An epoch moved on without the context being reached (made meanwhile
  // elsewhere) still counts as superseded.
  auto superseded = context();
  // Moves the epoch directly, without setting the context's flag, so the refusal below can only
  // come from comparing scope.epoch with the registry.
  runtime_->registry.epoch.fetch_add(1);
  EXPECT_EQ(revalidate_execution(*superseded), revoked);

  auto recorded = context();
  // Cancellation looks for the ID the context carries now, so the generated one is replaced before
  // "turn-1" is cancelled.
  recorded->set_operation_id("turn-1");
  ASSERT_TRUE(cancel_ai_operation(*runtime_, "turn-1"));
  EXPECT_EQ(revalidate_execution(*recorded), revoked);

  // Made while signed out, so its principal is "local:inst-1". Signing in changes the current
  // principal, and the context no longer matches.
  auto local = context();
  account_->set_session(session_of("ann@example.test"));
  EXPECT_EQ(revalidate_execution(*local), principal);
  auto ann = context("mailbox:1", {"1"});
  EXPECT_TRUE(revalidate_execution(*ann));
  account_->set_session(session_of("bob@example.test"));
  EXPECT_EQ(revalidate_execution(*ann), principal);
  account_->set_session(session_of("   "));
  EXPECT_EQ(revalidate_execution(*ann), principal);
  // The principal is compared afresh on each call and a mismatch is not latched: with ann back,
  // the same context passes again.
  account_->set_session(session_of("ann@example.test"));
  EXPECT_TRUE(revalidate_execution(*ann));

  // The context is bound to mailbox "1", so a list without it revokes the authorization.
  set_mailboxes({"center:c-9"});
  EXPECT_EQ(revalidate_execution(*ann), mailbox);
  // The list does hold "1" here, but reading it fails. A list that cannot be read counts as a
  // refusal, not as permission.
  set_mailboxes({"1"}, true);
  EXPECT_EQ(revalidate_execution(*ann), mailbox);
  set_mailboxes({"1"});
  EXPECT_TRUE(revalidate_execution(*ann));

  ExecutionContext by_hand;  // no registry behind it
  EXPECT_EQ(revalidate_execution(by_hand), revoked);
}

TEST_F(ExecutionRegistryTest, CancelOneOperationOfThePrincipal) {
  // Both ends of the accepted length, counted in bytes: 1 and 256 pass, 0 and 257 are refused. No
  // running operation has these names, and the accepted ones still answer true.
  struct Case {
    std::size_t bytes;
    bool accepted;
  } lengths[] = {{0, false}, {1, true}, {256, true}, {257, false}};
  for (const auto& c : lengths) {
    auto result = cancel_ai_operation(*runtime_, std::string(c.bytes, 'x'));
    if (c.accepted) {
      EXPECT_EQ(result, true) << c.bytes;
    } else {
      EXPECT_EQ(result, std::unexpected(ai_error_new("INVALID_ARGUMENT", "invalid operation ID")))
          << c.bytes;
    }
  }

  // The principal is fixed at creation, so bob's context has to be made before ann signs in. Both
  // then use the ID "op-1", and only the principal tells them apart.
  account_->set_session(session_of("bob@example.test"));
  auto bob = context();
  bob->set_operation_id("op-1");
  account_->set_session(session_of("ann@example.test"));
  auto ann_1 = context();
  auto ann_2 = context();
  auto ann_other = context();
  ann_1->set_operation_id("op-1");
  ann_2->set_operation_id("op-1");

  // Reaches both of ann's contexts named "op-1". Repeating it, or naming an ID that is not
  // running, also gives true, so a caller cannot tell from the result whether anything was
  // stopped.
  EXPECT_EQ(cancel_ai_operation(*runtime_, "op-1"), true);
  EXPECT_EQ(cancel_ai_operation(*runtime_, "op-1"), true);
  EXPECT_EQ(cancel_ai_operation(*runtime_, "not-running"), true);
  EXPECT_TRUE(ann_1->cancelled->load());
  EXPECT_TRUE(ann_2->cancelled->load());
  EXPECT_FALSE(ann_other->cancelled->load());
  EXPECT_FALSE(bob->cancelled->load());
  EXPECT_EQ(runtime_->registry.epoch.load(), 1u);  // one operation, not an invalidation
  std::lock_guard lock(runtime_->registry.cancellations_mutex);
  // The record is a set of principal and ID pairs: the repeated "op-1" appears once, an ID that is
  // not running is kept too, and the refused lengths 0 and 257 are absent.
  EXPECT_EQ(runtime_->registry.cancellations,
            (std::set<std::pair<std::string, std::string>>{{"local:inst-1", "x"},
                                                           {"local:inst-1", std::string(256, 'x')},
                                                           {"ann@example.test", "op-1"},
                                                           {"ann@example.test", "not-running"}}));
}

TEST_F(ExecutionRegistryTest, CancellationWithoutAPrincipalRecordsNothing) {
  // A blank email yields no principal, and without one there is no pair to record; the call fails
  // before it changes the set.
  account_->set_session(session_of(" "));
  EXPECT_EQ(cancel_ai_operation(*runtime_, "op"),
            std::unexpected(ai_error_new("NEEDS_REAUTH", "Account identity is missing")));
  std::lock_guard lock(runtime_->registry.cancellations_mutex);
  EXPECT_TRUE(runtime_->registry.cancellations.empty());
}

// Builds a record with only the fields the listing needs. The optional ones, such as the token
// counts and http_status, stay unset, and the listing writes those as null.
FactRecord fact(std::string ref, std::string principal, std::string resource) {
  FactRecord f;
  f.request_ref = std::move(ref);
  f.kind = "model";
  f.authorization = "managed";
  f.principal = std::move(principal);
  f.environment = "production";
  f.resource = std::move(resource);
  f.epoch = 3;
  f.operation = "rewrite";
  f.session_id = "s-1";
  f.request_hash = "h";
  f.idempotency_uuid = "u";
  return f;
}

TEST_F(ExecutionRegistryTest, FactsListingOfThePrincipal) {
  const std::string me = "local:inst-1";
  FactRecord full = fact("r-full", me, "mailbox:1");
  full.server_request_id = "srv-1";
  full.effect_id = "e-1";
  full.http_status = 200;
  full.prompt_tokens = 10;
  full.completion_tokens = 4;
  // The keys are out of alphabetical order on purpose of the check: the listing sorts its own
  // fields by name but must keep z before a inside the audit value.
  full.audit = Value{{"z", 1}, {"a", 2}};
  full.reconciliation = Value{{"state", "done"}};
  full.state = FactState::completed;
  full.attempt = 1;
  // Five records go in, and the expected listing follows the order of dispatch: r-bare, r-full,
  // r-center. r-revoked and r-bob drop out between them.
  ASSERT_TRUE(journal_->begin_dispatch(fact("r-bare", me, "operation:rewrite")));
  ASSERT_TRUE(journal_->begin_dispatch(full));
  ASSERT_TRUE(journal_->begin_dispatch(fact("r-revoked", me, "mailbox:2")));
  ASSERT_TRUE(journal_->begin_dispatch(fact("r-center", me, "mailbox:center:c-9")));
  ASSERT_TRUE(journal_->begin_dispatch(fact("r-bob", "bob@example.test", "mailbox:1")));

  auto all = list_execution_facts(*runtime_, "");
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 3u);  // "mailbox:2" is no AI mailbox any more; bob's are not mine
  EXPECT_EQ(
      json::write_ordered((*all)[0]),
      R"({"attempt":0,"audit":null,"authorization":"managed","completion_tokens":null,)"
      R"("effect_id":null,"environment":"production","epoch":3,"http_status":null,)"
      R"("idempotency_uuid":"u","kind":"model","operation":"rewrite","principal":"local:inst-1",)"
      R"("prompt_tokens":null,"reconciliation":null,"request_hash":"h","request_ref":"r-bare",)"
      R"("resource":"operation:rewrite","server_request_id":null,"session_id":"s-1",)"
      R"("state":"dispatched"})");
  EXPECT_EQ(
      json::write_ordered((*all)[1]),
      R"({"attempt":1,"audit":{"z":1,"a":2},"authorization":"managed","completion_tokens":4,)"
      R"("effect_id":"e-1","environment":"production","epoch":3,"http_status":200,)"
      R"("idempotency_uuid":"u","kind":"model","operation":"rewrite","principal":"local:inst-1",)"
      R"("prompt_tokens":10,"reconciliation":{"state":"done"},"request_hash":"h",)"
      R"("request_ref":"r-full","resource":"mailbox:1","server_request_id":"srv-1",)"
      R"("session_id":"s-1","state":"completed"})");
  EXPECT_EQ((*all)[2]["request_ref"], "r-center");

  // Naming an account narrows the listing to the resource "mailbox:1", so the fact for
  // "operation:rewrite" is left out although it has the same principal.
  auto one = list_execution_facts(*runtime_, "1");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0]["request_ref"], "r-full");

  // An unlisted mailbox is denied, and so is the bare prefix "center:" with no ID after it. An
  // unreadable mailbox list fails even when no account is named, because the listing filters by
  // it. The last row passes the mailbox check and fails at the journal.
  struct Case {
    std::string account;
    bool mailboxes_fail, journal_fails;
    AiError error;
  } failures[] = {
      {"2", false, false, ai_error_new("AI_SCOPE_DENIED", "Mailbox not authorized")},
      {"center:", false, false, ai_error_new("AI_SCOPE_DENIED", "Mailbox not authorized")},
      {"", true, false, ai_error_new("INTERNAL", "mailbox authority")},
      {"1", false, true, ai_error_new("AI_FACTS", "Cannot query execution journal")},
  };
  for (const auto& c : failures) {
    set_mailboxes({"1", "center:c-9"}, c.mailboxes_fail);
    journal_->refuse_list = c.journal_fails;
    EXPECT_EQ(list_execution_facts(*runtime_, c.account), std::unexpected(c.error)) << c.account;
  }
  journal_->refuse_list = false;
  set_mailboxes({"1"});
  // A principal with no facts gets an empty array, not an error.
  account_->set_session(session_of("nobody@example.test"));
  auto none = list_execution_facts(*runtime_, "");
  ASSERT_TRUE(none);
  EXPECT_EQ(json::write_ordered(*none), "[]");

  ExecutionRuntime closed(account_, std::make_shared<AiPrivateStore>());
  EXPECT_EQ(list_execution_facts(closed, ""),
            std::unexpected(ai_error_new("AI_HOST", "AI host installation is not configured")));
}

TEST_F(ExecutionRegistryTest, TheBackEndCancelsThroughItsRegistry) {
  AiBackend hooks(account_);
  // SetUp installed the host only in the fixture's runtime. The back end builds its own from the
  // account, so its store needs the installation as well.
  ASSERT_TRUE(hooks.execution()->store->installation.set(installation()));
  EXPECT_EQ(hooks.host_installation()->installation_id, "inst-1");  // one installation
  auto running = create_execution_context(hooks.execution(), "operation:chat", {});
  ASSERT_TRUE(running);
  hooks.cancel_account_login();  // not an identity change
  EXPECT_EQ(hooks.execution()->registry.epoch.load(), 1u);
  EXPECT_EQ(hooks.cancel_ai_operation((*running)->operation_id()), true);
  EXPECT_TRUE((*running)->cancelled->load());

  // The base object has no store: its answers are an unopened one's.
  AiHooks base;
  // The length is checked before the host: 257 bytes give INVALID_ARGUMENT even with no
  // installation, while a well-formed ID gets as far as the AI_HOST refusal.
  EXPECT_EQ(base.cancel_ai_operation(std::string(257, 'a')),
            std::unexpected(ai_error_new("INVALID_ARGUMENT", "invalid operation ID")));
  EXPECT_EQ(base.cancel_ai_operation("op"),
            std::unexpected(ai_error_new("AI_HOST", "AI host installation is not configured")));
  EXPECT_EQ(base.list_execution_facts(""),
            std::unexpected(ai_error_new("AI_HOST", "AI host installation is not configured")));
}

}  // namespace
}  // namespace kiv::ai
