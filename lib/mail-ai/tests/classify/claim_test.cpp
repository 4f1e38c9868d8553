// The journal claim of background classification over an in-memory
// journal: one record per message and never a second, the account check
// before any write, the watermark of the given ids only, a failed or
// revoked write-back, claims given back, and two claims racing for the
// same messages.
#include "mail-ai/classify/claim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "mail-ai/account/session.h"
#include "mail-ai/backend/ai_backend.h"
#include "mail-ai/settings/execution_registry.h"
#include "mail-ai/tests/corehost/core_host_support.h"

namespace kiv::ai {
namespace {

// The id prefix alone decides the owner: "b-" belongs to account b, "x-" fails the lookup, and
// anything else, such as "m1", belongs to account a. Tests can therefore use plain "m" ids as a's
// mail and need a prefix only to provoke a refusal.
class OwnedMessages final : public AiMailboxSource {
 public:
  std::expected<std::vector<std::string>, std::string> list_ai_mailboxes() const override {
    return std::vector<std::string>{"a", "b"};
  }
  std::expected<std::string, std::string> message_account(
      std::string_view reference) const override {
    if (reference.starts_with("b-")) return std::string("b");
    if (reference.starts_with("x-")) return std::unexpected(std::string("message unavailable"));
    return std::string("a");
  }
};

// gtest builds a new fixture for each test, so every test starts with its own runtime and journal,
// and the record counts below include nothing from an earlier test.
class ClassificationClaimTest : public ::testing::Test {
 protected:
  // A claim needs an installed host, as the runtime without one shows by failing with AI_HOST. The
  // journal is shared with the fixture, so tests read back what the claims wrote. The strings
  // given here return in each record as environment "production" and principal "local:inst-1".
  void SetUp() override {
    ASSERT_TRUE(runtime_->store->installation.set(
        AiHostInstallation{"production", "inst-1", journal_, std::make_shared<OwnedMessages>()}));
  }

  // Claims for account "a" and records a failure without stopping the test, because ASSERT cannot
  // be used in a function that returns a value. The caller then goes on with a default-constructed
  // result, so a test that must not continue has to check it itself. The streamed error() is
  // evaluated only when the expectation fails.
  ClaimedClassification claim(const std::vector<std::string>& ids) {
    auto claimed = claim_background_classification(runtime_, "a", ids);
    EXPECT_TRUE(claimed) << claimed.error().code << " " << claimed.error().message;
    return claimed ? std::move(*claimed) : ClaimedClassification{};
  }

  // This must stay declared before runtime_, whose initializer reads it; members are initialized
  // in declaration order.
  std::shared_ptr<AccountState> account_ = std::make_shared<AccountState>();
  std::shared_ptr<ExecutionRuntime> runtime_ =
      std::make_shared<ExecutionRuntime>(account_, std::make_shared<AiPrivateStore>());
  std::shared_ptr<testing::MemoryJournal> journal_ = std::make_shared<testing::MemoryJournal>();
};

TEST_F(ClassificationClaimTest, OneRecordPerMessageAndNeverASecond) {
  // The digest of "m1" as sha256sum gives it.
  EXPECT_EQ(classification_claim_reference("m1"), "classify-" + classification_request_hash("m1"));
  // A fixed digest pins the hash function itself. The check above only ties the reference to that
  // function and would hold for a different hash as well.
  EXPECT_EQ(classification_request_hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  ClaimedClassification first = claim({"m1", "m2", "m3"});
  EXPECT_EQ(first.claimed, (std::vector<std::string>{"m1", "m2", "m3"}));
  ASSERT_TRUE(first.claim);
  const auto records = journal_->records();
  ASSERT_EQ(records.size(), 3u);
  // Record i belongs to message i + 1, so the journal has to return records in the order the ids
  // were claimed.
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string id = "m" + std::to_string(i + 1);
    EXPECT_EQ(records[i].request_ref, classification_claim_reference(id));
    EXPECT_EQ(records[i].request_hash, classification_request_hash(id));
    EXPECT_EQ(records[i].kind, "background");
    EXPECT_EQ(records[i].operation, "classify_mail");
    EXPECT_EQ(records[i].principal, "local:inst-1");
    EXPECT_EQ(records[i].environment, "production");
    EXPECT_EQ(records[i].resource, "mailbox:a");
    EXPECT_EQ(records[i].epoch, 1u);
    // The record is already dispatched when the claim returns, before any commit. That state is
    // enough to keep later claims off the message.
    EXPECT_EQ(records[i].state, FactState::dispatched);
  }
  EXPECT_EQ(first.claim->records().size(), 3u);
  auto scope = first.claim->begin();
  ASSERT_TRUE(scope);
  EXPECT_EQ(*scope, (Scope{"mail", "production", "local:inst-1", "mailbox:a", 1}));

  // Answers go by position: m2 has a record, m4 has none. The same m2 asked for under mailbox b is
  // unclaimed, so the lookup depends on the mailbox as well as on the message.
  EXPECT_EQ(classification_claimed(*runtime_, "a", {"m2", "m4"}), (std::vector<bool>{true, false}));
  EXPECT_EQ(classification_claimed(*runtime_, "b", {"m2"}), (std::vector<bool>{false}));

  // Ids that already have a record are left out without an error. Of m2, m4 and m1 only m4 is new,
  // which takes the journal from 3 records to 4.
  ClaimedClassification again = claim({"m2", "m4", "m1"});
  EXPECT_EQ(again.claimed, (std::vector<std::string>{"m4"}));
  EXPECT_EQ(journal_->records().size(), 4u);

  // An empty id list is a success with a usable claim object that holds no records, so callers
  // need no special case for it.
  ClaimedClassification empty = claim({});
  EXPECT_TRUE(empty.claimed.empty());
  ASSERT_TRUE(empty.claim);
  EXPECT_TRUE(empty.claim->records().empty());
}

TEST_F(ClassificationClaimTest, AnotherAccountsMessageFailsBeforeAnyWrite) {
  // The stranger sits between two valid ids. Code that wrote while it checked would leave a record
  // for m1, and the empty journal afterwards rules that out. A foreign message and a failed lookup
  // give the same error.
  for (const char* stranger : {"b-1", "x-1"}) {
    auto refused = claim_background_classification(runtime_, "a", {"m1", stranger, "m2"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              ai_error_new("AI_SCOPE_DENIED", "Background mailbox is no longer authorized"));
  }
  EXPECT_TRUE(journal_->records().empty());

  journal_->refuse_begin = true;
  auto unwritten = claim_background_classification(runtime_, "a", {"m1"});
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error(), ai_error_new("AI_FACTS", std::string(kClaimNotWritten)));

  // This runtime's store never had an installation set, unlike the one prepared in SetUp.
  auto unopened = std::make_shared<ExecutionRuntime>(account_, std::make_shared<AiPrivateStore>());
  auto no_host = claim_background_classification(unopened, "a", {"m1"});
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().code, "AI_HOST");
}

TEST_F(ClassificationClaimTest, CommitRunsTheWriteBackOnceAndCompletesTheGivenIds) {
  ClaimedClassification claimed = claim({"m1", "m2", "m3"});
  int runs = 0;
  const ClaimWriteBack write_back = [&]() -> std::expected<void, AiError> {
    ++runs;
    return {};
  };
  // Order does not matter, and "other", which this claim does not hold, is ignored without an
  // error. m2 was claimed but not given, so it stays dispatched.
  ASSERT_TRUE(claimed.claim->commit({"m3", "other", "m1"}, write_back));
  EXPECT_EQ(runs, 1);
  const auto records = journal_->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].state, FactState::completed);
  EXPECT_EQ(records[1].state, FactState::dispatched);
  EXPECT_EQ(records[2].state, FactState::completed);

  // A failed write-back leaves every record dispatched and its error stands.
  ClaimedClassification next = claim({"m4", "m5"});
  const ClaimWriteBack failing = []() -> std::expected<void, AiError> {
    return std::unexpected(ai_error_new("INTERNAL", "classification write"));
  };
  auto failed = next.claim->commit({"m4", "m5"}, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ai_error_new("INTERNAL", "classification write"));
  // The journal still holds the records of the first claim, two of them completed, so the loop
  // picks out m4 and m5 by hash.
  for (const auto& r : journal_->records()) {
    if (r.request_hash == classification_request_hash("m4") ||
        r.request_hash == classification_request_hash("m5")) {
      EXPECT_EQ(r.state, FactState::dispatched);
    }
  }
  EXPECT_TRUE(claim({"m4", "m5"}).claimed.empty()) << "never claimed again";

  // The watermark write refused.
  ClaimedClassification third = claim({"m6"});
  // Set only after m6 is claimed, so the claim's own record gets written. The write-back succeeds
  // here, and the error comes from the journal refusing the outcome.
  journal_->refuse_outcome = true;
  auto unsaved = third.claim->commit({"m6"}, write_back);
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error(), ai_error_new("AI_FACTS", "Cannot save classification watermark"));
}

TEST_F(ClassificationClaimTest, ARevokedExecutionWritesNothing) {
  ClaimedClassification claimed = claim({"m1"});
  // The claim is taken first, so its record exists when the cancel revokes it. After that begin
  // and commit both refuse, each with its own error.
  cancel_all_ai_operations(*runtime_);
  auto begun = claimed.claim->begin();
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error(),
            ai_error_new("AI_SCOPE_DENIED", "Background mailbox is no longer authorized"));
  int runs = 0;
  // The counter shows that the revocation is noticed before the write-back is called, so no labels
  // are written under a revoked claim.
  auto committed = claimed.claim->commit({"m1"}, [&]() -> std::expected<void, AiError> {
    ++runs;
    return {};
  });
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), ai_error_new("AI_CANCELLED", "Background execution revoked"));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(journal_->records().front().state, FactState::dispatched);
}

// A run that ends without its labels gives back what no request carried:
// only its own records of the given ids, revoked or not; a completed one,
// another claim's and the ones not given stay, and a later claim takes the
// given-back ids again.
TEST_F(ClassificationClaimTest, ReleaseGivesBackOnlyThisClaimsGivenDispatchedRecords) {
  ClaimedClassification first = claim({"m1", "m2"});
  ASSERT_TRUE(first.claim->commit({"m1"}, []() -> std::expected<void, AiError> { return {}; }));
  ClaimedClassification second = claim({"m3", "m4", "m5"});
  cancel_all_ai_operations(*runtime_);
  // Of the four ids only m3 and m5 count: m1 belongs to the first claim and m9 to none. m4 was not
  // given, so it is the one record the second claim keeps.
  EXPECT_EQ(second.claim->release({"m1", "m3", "m5", "m9"}), 2u);
  EXPECT_EQ(second.claim->records().size(), 1u);
  EXPECT_EQ(first.claim->release({"m1"}), 0u) << "a completed record stays";
  EXPECT_EQ(classification_claimed(*runtime_, "a", {"m1", "m2", "m3", "m4", "m5"}),
            (std::vector<bool>{true, true, false, true, false}));
  // The earlier cancel does not stop a new claim. m4 is still held by the second claim and is left
  // out.
  EXPECT_EQ(claim({"m3", "m4", "m5"}).claimed, (std::vector<std::string>{"m3", "m5"}));
  EXPECT_EQ(second.claim->release({}), 0u);
}

// The two lists hold ids 0 to 39 and 20 to 59, so both threads want 20 to 39. However the race
// goes, 60 distinct ids must come out, each claimed once: fewer would mean a lost message, a count
// of 2 a double claim.
TEST_F(ClassificationClaimTest, RacingClaimsShareTheMessagesOut) {
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) ids.push_back("m" + std::to_string(i));
  const std::vector<std::string> left(ids.begin(), ids.begin() + 40);
  const std::vector<std::string> right(ids.begin() + 20, ids.end());
  // Each thread writes only its own result, and the results are read after both joins, so they
  // need no lock.
  ClaimedClassification a, b;
  std::thread t1([&] { a = claim(left); });
  std::thread t2([&] { b = claim(right); });
  t1.join();
  t2.join();
  std::map<std::string, int> seen;
  for (const auto& id : a.claimed) ++seen[id];
  for (const auto& id : b.claimed) ++seen[id];
  EXPECT_EQ(seen.size(), ids.size());
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(journal_->records().size(), ids.size());
}

}  // namespace
}  // namespace kiv::ai
