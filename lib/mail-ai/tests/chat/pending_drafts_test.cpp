// The back end's pending-draft list and discard over a private store on a
// real file: the checks in their order, the mailbox and delivery filters,
// and the base interface without a store.
#include <gtest/gtest.h>

#include "mail-ai/ai_hooks.h"
#include "mail-ai/chat/pending_drafts.h"
#include "mail-ai/tests/chat/drafts/draft_support.h"
#include "mail-ai/tests/send/journal/counting_journal.h"

namespace kiv::ai {
namespace {

using testing::draft_fields;
using testing::DraftBackEnd;
using testing::DraftFile;
using testing::kLocalPrincipal;

// A journal that cannot be read.
class UnreadableJournal final : public ExecutionJournal {
 public:
  // Writes succeed, so a failure seen with this journal comes from reading it.
  std::expected<void, std::string> begin_dispatch(FactRecord) override { return {}; }
  std::expected<void, std::string> record_outcome(FactRecord) override { return {}; }
  std::expected<std::vector<FactRecord>, std::string> list_facts(std::string_view,
                                                                 std::string_view) override {
    return std::unexpected(std::string("disk I/O error"));
  }
  // The return type has no room for an error, so this read can only say "no fact"; list_facts is
  // where the journal reports its failure.
  std::optional<FactRecord> read_fact(std::string_view, std::string_view,
                                      std::string_view) override {
    return std::nullopt;
  }
};

// Takes a ready-made fact and replaces kind and principal. The principal has to be the one whose
// drafts are listed, or the fact would belong to somebody else's deliveries.
FactRecord delivery_fact(std::string kind, std::string reference) {
  FactRecord f = testing::model_fact(std::move(reference));
  f.kind = std::move(kind);
  f.principal = std::string(kLocalPrincipal);
  return f;
}

class PendingDraftHooks : public ::testing::Test {
 protected:
  // Puts the back end on file_, so that the tests can plant rows by SQL and write facts to the
  // journal that the listing consults.
  void SetUp() override { back_.install(file_); }

  DraftView save(std::string account, std::uint64_t created = 100) {
    auto saved = back_.drafts->save_owned_draft(kLocalPrincipal, draft_fields(account, created));
    EXPECT_TRUE(saved);
    return saved ? *saved : DraftView{};
  }
  // Goes through the back end's listing with its filters, not through the store's own
  // principal_drafts. The order is kept for the comparisons.
  std::vector<std::string> listed() {
    auto views = list_pending_ai_drafts(*back_.runtime, *back_.drafts);
    EXPECT_TRUE(views) << views.error().code << " " << views.error().message;
    std::vector<std::string> ids;
    if (views) {
      for (const DraftView& v : *views) ids.push_back(v.id);
    }
    return ids;
  }
  // Writes only the beginning of a dispatch and no outcome, which is already enough to hide a
  // draft. The ASSERT leaves just this helper, but the test is still marked as failed.
  void journal(std::string kind, std::string reference) {
    auto written = file_.journal.journal->begin_dispatch(delivery_fact(kind, reference));
    ASSERT_TRUE(written) << written.error();
  }

  // Must stay above back_, so that the file is destroyed after the back end that uses it.
  DraftFile file_;
  DraftBackEnd back_;
};

TEST_F(PendingDraftHooks, OnlyDraftsOfServedMailboxesAreListed) {
  const DraftView local = save("acc-1", 300);
  const DraftView center = save("center:box", 100);
  const DraftView gone = save("acc-2", 200);
  save("acc-1 ", 400);            // byte for byte: not acc-1
  EXPECT_TRUE(listed().empty());  // no mailbox served: nothing
  // acc-2 is left out on purpose; its draft is the one that must be hidden.
  back_.mailboxes->set({"acc-1", "center:box"});
  // Saved in this order with times 300 and 100. In the next test the times rise with the saves and
  // the list follows again, so it goes by the order of saving, not by createdAt.
  EXPECT_EQ(listed(), (std::vector<std::string>{local.id, center.id}));
  // Hidden from the list, still there for load and delete.
  auto loaded = back_.drafts->load_pending_draft(kLocalPrincipal, gone.id);
  ASSERT_TRUE(loaded && *loaded);
  // Discard asks only for the principal and the id; that acc-2 is not served does not stop it.
  auto discarded = discard_pending_ai_draft(*back_.runtime, *back_.drafts, gone.id);
  ASSERT_TRUE(discarded);
  EXPECT_TRUE(*discarded);
}

TEST_F(PendingDraftHooks, AJournalledDeliveryHidesItsDraft) {
  // All five mailboxes are served, so only the journal can hide a draft in this test.
  back_.mailboxes->set({"acc-1", "acc-2", "acc-3", "center:box", "center:two"});
  const DraftView smtp = save("acc-1", 1);
  const DraftView smtp_kept = save("acc-2", 2);
  const DraftView center = save("center:box", 3);
  const DraftView center_kept = save("center:two", 4);
  const DraftView model_kept = save("acc-3", 5);
  // The reference to match is route, hyphen and id, as draft_delivery_reference builds it: "smtp-"
  // for acc-1, but "center-" for center:box.
  journal("smtp", "smtp-" + smtp.id);
  journal("center", "smtp-" + center.id);  // another route: hides nothing
  journal("smtp", "center-" + center.id);  // either delivery kind will do
  journal("center", "smtp-" + center_kept.id);
  // The reference fits this draft, but a fact of kind "model" is no delivery, so the draft stays
  // in the list.
  journal("model", "smtp-" + model_kept.id);
  // References are compared whole. One more character at the end makes it another reference, and
  // smtp_kept stays visible.
  journal("smtp", "smtp-" + smtp_kept.id + "x");
  EXPECT_EQ(listed(), (std::vector<std::string>{smtp_kept.id, center_kept.id, model_kept.id}));
  // Not deleted by being hidden.
  auto loaded = back_.drafts->load_pending_draft(kLocalPrincipal, smtp.id);
  ASSERT_TRUE(loaded && *loaded);
}

// The drafts' delivery facts are read by their references, in any mailbox,
// and nothing else of the journal: a long history costs the listing nothing.
TEST_F(PendingDraftHooks, TheDeliveriesAreLookedUpByReferenceNotInAListing) {
  // Passes calls on to the file's journal and counts the listings, which the last check reads.
  // This test needs a back end of its own, because the host is installed with the wrapped journal.
  auto counting = std::make_shared<testing::CountingJournal>(file_.journal.journal);
  DraftBackEnd back;
  back.install_host(counting);
  back.mailboxes->set({"acc-1", "acc-2"});
  // Fifty facts that match neither draft form the history which the listing must not walk through.
  for (int n = 0; n < 50; ++n) {
    ASSERT_TRUE(counting->begin_dispatch(delivery_fact("smtp", "smtp-old-" + std::to_string(n))));
  }
  auto saved = [&](const char* account) {
    auto view = back.drafts->save_owned_draft(kLocalPrincipal, testing::draft_fields(account));
    EXPECT_TRUE(view);
    return view ? view->id : std::string();
  };
  const std::string sent = saved("acc-1");
  const std::string kept = saved("acc-2");
  ASSERT_TRUE(counting->begin_dispatch(delivery_fact("smtp", "smtp-" + sent)));
  auto views = list_pending_ai_drafts(*back.runtime, *back.drafts);
  ASSERT_TRUE(views) << views.error().message;
  ASSERT_EQ(views->size(), 1u);
  EXPECT_EQ((*views)[0].id, kept);
  // One draft was hidden and one kept without a single listing of the journal, so the facts were
  // found by reference.
  EXPECT_EQ(counting->listings, 0);
}

TEST_F(PendingDraftHooks, RefusalsInTheirOrder) {
  save("acc-1");
  // A draft is there to be listed, yet the failing mailbox lookup decides the answer. The error is
  // the fixed scope error, without the cause.
  back_.mailboxes->fail();
  auto no_accounts = list_pending_ai_drafts(*back_.runtime, *back_.drafts);
  ASSERT_FALSE(no_accounts);
  EXPECT_EQ(no_accounts.error(), (AiError{"AI_SEND_SCOPE", "发送账号、草稿或批准版本已失效"}));

  // No host is installed on this back end, and both operations must say so.
  DraftBackEnd no_host;
  auto host = list_pending_ai_drafts(*no_host.runtime, *no_host.drafts);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error(), (AiError{"AI_HOST", "AI host installation is not configured"}));
  // No draft has this id. The answer is still AI_HOST and not false, so the host is checked before
  // the draft is looked up.
  auto discard = discard_pending_ai_draft(*no_host.runtime, *no_host.drafts, "x");
  ASSERT_FALSE(discard);
  EXPECT_EQ(discard.error().code, "AI_HOST");

  // The mailboxes can be read here, which leaves the journal as the cause. This test saves no
  // draft in this back end, so the journal's failure counts even when there is nothing to list.
  // Its "disk I/O error" does not appear in the message.
  DraftBackEnd unreadable;
  unreadable.install_host(std::make_shared<UnreadableJournal>());
  unreadable.mailboxes->set({"acc-1"});
  auto facts = list_pending_ai_drafts(*unreadable.runtime, *unreadable.drafts);
  ASSERT_FALSE(facts);
  EXPECT_EQ(facts.error(), (AiError{"AI_FACTS", "Cannot query delivery facts"}));
}

TEST_F(PendingDraftHooks, ADamagedRowFailsTheWholeList) {
  back_.mailboxes->set({"acc-1"});
  save("acc-1");
  // The record is valid JSON but an array, so it cannot be read as a draft. The good draft saved
  // above is not returned either: a list without the damaged row would hide the loss.
  EXPECT_EQ(file_.sql("INSERT INTO ai_pending_drafts VALUES('bad','" +
                      std::string(kLocalPrincipal) + "','[]')"),
            "");
  auto views = list_pending_ai_drafts(*back_.runtime, *back_.drafts);
  ASSERT_FALSE(views);
  EXPECT_EQ(views.error(), (AiError{"AI_DRAFT_STORAGE", "Cannot read or save private draft"}));
}

TEST_F(PendingDraftHooks, DiscardUsesTheCurrentPrincipal) {
  // Belongs to another principal than the one the runtime acts for. Discarding it answers false,
  // the same as an unknown id, and no error tells the caller whose it is.
  auto other = back_.drafts->save_owned_draft("alice@example.test", draft_fields());
  ASSERT_TRUE(other);
  auto refused = discard_pending_ai_draft(*back_.runtime, *back_.drafts, other->id);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  const DraftView mine = save("acc-1");
  auto padded = discard_pending_ai_draft(*back_.runtime, *back_.drafts, " " + mine.id);
  ASSERT_TRUE(padded);
  EXPECT_FALSE(*padded);  // the id as given; trimming is the command's
  auto removed = discard_pending_ai_draft(*back_.runtime, *back_.drafts, mine.id);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
}

// Without an override, both hooks give the same AI_HOST error as a back end that has no host.
TEST(PendingDraftHooksBase, TheBaseHasNoStore) {
  AiHooks base;
  auto listed = base.list_pending_ai_drafts();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), (AiError{"AI_HOST", "AI host installation is not configured"}));
  auto discarded = base.discard_pending_ai_draft("x");
  ASSERT_FALSE(discarded);
  EXPECT_EQ(discarded.error().code, "AI_HOST");
}

// The colon belongs to the prefix and case counts: "center:" alone is enough, while "center" and
// "Center:x" go the smtp way.
TEST(DraftDeliveryRoute, CenterPrefixOnly) {
  EXPECT_EQ(draft_delivery_route("center:x"), "center");
  EXPECT_EQ(draft_delivery_route("center:"), "center");
  EXPECT_EQ(draft_delivery_route("center"), "smtp");
  EXPECT_EQ(draft_delivery_route("Center:x"), "smtp");
  // The seventh member is accountId, the only one that changes between these two views. Only the
  // route and the draft's id enter the reference, not the mailbox name.
  EXPECT_EQ(draft_delivery_reference({"d", "", "", "", "", "", "center:x", 0}), "center-d");
  EXPECT_EQ(draft_delivery_reference({"d", "", "", "", "", "", "acc", 0}), "smtp-d");
}

}  // namespace
}  // namespace kiv::ai
