// The pending-draft store in both of its modes: on the private store's
// real SQLite file and in memory before a connection is installed.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "mail-ai/tests/chat/drafts/draft_support.h"

namespace kiv::ai {
namespace {

using testing::draft_fields;
using testing::DraftFile;

// Saves, loads, lists and deletes pending drafts through a PendingDraftStore that shares one
// DraftStorage with the test. Installing a connection into that storage selects the file; without
// one the drafts stay in memory, so the parameterized tests put the same body through both modes.
// The tests for the file alone also run raw SQL, to see the row a save wrote or to plant rows that
// the store must refuse. Store calls return an expected value, which keeps a storage failure apart
// from a draft that is not there: the first is an error, the second an empty optional or false.
enum class Mode { durable, memory };

class PendingDraftStoreTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (GetParam() == Mode::durable) {
      // The connection has to be in place before the first save, since drafts saved earlier would
      // stay behind in memory. A fatal failure here keeps the test body from running at all.
      ASSERT_TRUE(storage_->install(file_.open_draft_connection()));
    }
  }

  // ASSERT macros cannot be used in a function that returns a value, so a refused save is reported
  // with EXPECT and gives an empty view instead of dereferencing an expected that holds an error.
  DraftView save(std::string_view principal, DraftFields fields = draft_fields()) {
    auto saved = store_.save_owned_draft(principal, std::move(fields));
    EXPECT_TRUE(saved) << saved.error().code;
    return saved ? *saved : DraftView{};
  }
  // Keeps the order in which the store returns the drafts, which ListOrder depends on. An error
  // also gives an empty list, but the EXPECT has then already failed the test, so it cannot pass
  // for "no drafts".
  std::vector<std::string> listed_ids(std::string_view principal) {
    auto views = store_.principal_drafts(principal);
    EXPECT_TRUE(views) << views.error().code;
    std::vector<std::string> ids;
    if (views) {
      for (const DraftView& v : *views) ids.push_back(v.id);
    }
    return ids;
  }

  // Declared first and so destroyed last, after the store and the storage that work on this file.
  DraftFile file_;
  std::shared_ptr<DraftStorage> storage_ = std::make_shared<DraftStorage>();
  // The initializer reads storage_, which must therefore be declared above. Store and test share
  // the one storage, so the install in SetUp reaches a store that is already built.
  PendingDraftStore store_{storage_};
};

INSTANTIATE_TEST_SUITE_P(Modes, PendingDraftStoreTest,
                         ::testing::Values(Mode::durable, Mode::memory), [](const auto& info) {
                           // The returned word ends the test's name, as in
                           // Modes/PendingDraftStoreTest.ListOrder/Durable. It must be unique
                           // within the suite and free of spaces and punctuation.
                           return info.param == Mode::durable ? "Durable" : "Memory";
                         });

TEST_P(PendingDraftStoreTest, SaveGivesANewVersion4IdAndLoadGivesTheDraftBack) {
  const DraftView a = save("alice");
  const DraftView b = save("alice");
  // The fixed 4 is the UUID version and [89ab] the variant. Only lower-case hex digits pass, and
  // regex_match must cover the whole id, so nothing may stand before or after it.
  static const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a.id, v4)) << a.id;
  EXPECT_NE(a.id, b.id);
  const DraftFields f = draft_fields();
  // The view is the saved fields plus the new id. The locked recipient is no part of it and shows
  // up only in the loaded PendingDraft below.
  EXPECT_EQ(a, (DraftView{a.id, f.inReplyTo, f.to, f.subject, f.body, f.quoted, f.accountId,
                          f.createdAt}));
  auto loaded = store_.load_pending_draft("alice", a.id);
  ASSERT_TRUE(loaded) << loaded.error().code;
  ASSERT_TRUE(*loaded);
  // The first star opens the expected, the second the optional inside it.
  EXPECT_EQ(**loaded, (PendingDraft{a, "alice@example.test"}));

  DraftFields unlocked = draft_fields();
  // A draft without a locked recipient must come back with an empty optional; an optional holding
  // an empty string would fail the check below.
  unlocked.locked_to.reset();
  const DraftView c = save("alice", unlocked);
  loaded = store_.load_pending_draft("alice", c.id);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_FALSE((*loaded)->locked_to);
}

TEST_P(PendingDraftStoreTest, ADraftIsItsPrincipalsAlone) {
  const DraftView a = save("alice");
  // A foreign draft looks just like an unknown id: the call succeeds and the optional is empty, so
  // the answer does not tell bob that the draft exists.
  auto for_bob = store_.load_pending_draft("bob", a.id);
  ASSERT_TRUE(for_bob);
  EXPECT_FALSE(*for_bob);
  // Byte for byte: no case folding, no trimming.
  for (std::string_view other : {"Alice", "alice ", ""}) {
    auto loaded = store_.load_pending_draft(other, a.id);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded) << other;
  }
  auto bob_delete = store_.delete_pending_draft("bob", a.id);
  ASSERT_TRUE(bob_delete);
  EXPECT_FALSE(*bob_delete);
  EXPECT_TRUE(listed_ids("bob").empty());
  EXPECT_EQ(listed_ids("alice"), std::vector<std::string>{a.id});
}

TEST_P(PendingDraftStoreTest, DeleteIsTrueOnceThenFalse) {
  const DraftView a = save("alice");
  const DraftView b = save("alice");
  // An id that was not saved is an ordinary false, not an error.
  auto missing = store_.delete_pending_draft("alice", "6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a11");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto first = store_.delete_pending_draft("alice", a.id);
  auto second = store_.delete_pending_draft("alice", a.id);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  auto gone = store_.load_pending_draft("alice", a.id);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(listed_ids("alice"), std::vector<std::string>{b.id});
}

TEST_P(PendingDraftStoreTest, ListOrder) {
  // Saved newest first, two of them at the same time.
  const DraftView late = save("alice", draft_fields("acc-1", 300));
  const DraftView tie1 = save("alice", draft_fields("acc-1", 200));
  const DraftView tie2 = save("alice", draft_fields("acc-1", 200));
  // Lies between alice's times of 300 and 200, so a list that forgot the principal would show it
  // in the middle.
  save("bob", draft_fields("acc-1", 250));
  if (GetParam() == Mode::durable) {
    // The file returns the drafts in the order they were saved, the two of equal time included.
    EXPECT_EQ(listed_ids("alice"), (std::vector<std::string>{late.id, tie1.id, tie2.id}));
  } else {
    // In memory the list runs from the oldest to the newest, and equal times are ordered by id.
    // The ids are not known beforehand, so minmax works out which of the two comes first.
    const auto [low, high] = std::minmax(tie1.id, tie2.id);
    EXPECT_EQ(listed_ids("alice"), (std::vector<std::string>{low, high, late.id}));
  }
}

TEST_P(PendingDraftStoreTest, ConcurrentDeletesOfOneDraftRemoveItOnce) {
  for (int round = 0; round < 20; ++round) {
    const DraftView a = save("alice");
    std::promise<void> start;
    // Both threads wait on this future, so that neither delete starts before set_value and the two
    // run as close together as possible.
    std::shared_future<void> go = start.get_future().share();
    // Captures by reference, which holds because both get() calls finish within the same round,
    // while a, go and the store are still alive.
    auto remove = [&] {
      go.wait();
      auto done = store_.delete_pending_draft("alice", a.id);
      return done && *done;
    };
    // launch::async gives each delete a thread of its own. A deferred call would run only inside
    // get(), one after the other, and nothing would overlap.
    auto one = std::async(std::launch::async, remove);
    auto two = std::async(std::launch::async, remove);
    start.set_value();
    // Exactly one delete may report true. Two successes would add up to 2, and a failed call
    // counts as 0, so two errors do not pass either.
    EXPECT_EQ(int(one.get()) + int(two.get()), 1) << round;
  }
  EXPECT_TRUE(listed_ids("alice").empty());
}

class DurableDraftStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(storage_->install(file_.open_draft_connection())); }

  DraftFile file_;
  std::shared_ptr<DraftStorage> storage_ = std::make_shared<DraftStorage>();
  PendingDraftStore store_{storage_};
};

TEST_F(DurableDraftStore, TheRowHoldsTheRecordsExactBytes) {
  DraftFields fields = draft_fields();
  // Quotes, a tab, a control character, multi-byte text and a slash are characters that JSON
  // writers may spell in different ways, so a change in the stored form shows here.
  fields.body = "Quote \" tab\t U+0001 \x01 中文 /";
  auto saved = store_.save_owned_draft("alice@example.test", fields);
  ASSERT_TRUE(saved);
  const OwnedDraft owned{"alice@example.test", {*saved, fields.locked_to}};
  EXPECT_EQ(file_.sql("SELECT id || '|' || principal FROM ai_pending_drafts"),
            saved->id + "|alice@example.test\n");
  // The column as SQLite holds it, byte for byte (hex, so no shell or
  // output encoding stands between).
  std::string hex;
  // The loop variable must be unsigned: as a negative char, a byte such as 0xE4 would index
  // outside the digits. Here it gives digits[14] and digits[4], so "E4", in upper case like
  // SQLite's hex().
  for (unsigned char c : serialize_owned_draft(owned)) {
    static constexpr char digits[] = "0123456789ABCDEF";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  EXPECT_EQ(file_.sql("SELECT hex(record) FROM ai_pending_drafts"), hex + "\n");
  EXPECT_EQ(file_.sql("SELECT typeof(record) FROM ai_pending_drafts"), "text\n");
}

TEST_F(DurableDraftStore, DraftsOutliveTheConnection) {
  auto saved = store_.save_owned_draft("alice", draft_fields());
  ASSERT_TRUE(saved);
  // The second storage has its own connection and shares no memory with the first, so the draft
  // can only come from the file.
  auto storage = std::make_shared<DraftStorage>();
  ASSERT_TRUE(storage->install(file_.open_draft_connection()));
  PendingDraftStore reopened(storage);
  auto loaded = reopened.load_pending_draft("alice", saved->id);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->view, *saved);
}

TEST_F(DurableDraftStore, TheRecordsOwnerDecidesNotOnlyTheColumn) {
  // The row's principal column will say alice while the record inside names mallory. Load and
  // delete must then both answer "not there", and the count below shows that the row survived.
  const OwnedDraft other{"mallory", {{"d-1", "", "", "", "", "", "acc-1", 0}, std::nullopt}};
  EXPECT_EQ(file_.sql("INSERT INTO ai_pending_drafts VALUES('d-1','alice','" +
                      serialize_owned_draft(other) + "')"),
            "");
  auto loaded = store_.load_pending_draft("alice", "d-1");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  auto removed = store_.delete_pending_draft("alice", "d-1");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_EQ(file_.sql("SELECT count(*) FROM ai_pending_drafts"), "1\n");
  // The list trusts its query's filter.
  auto listed = store_.principal_drafts("alice");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, "d-1");
}

TEST_F(DurableDraftStore, DamageAndRefusalsAreTheStorageErrorAndChangeNothing) {
  // Every failure in this test must equal this one error, code and message, so no detail from the
  // database can slip through.
  const AiError storage{"AI_DRAFT_STORAGE", "Cannot read or save private draft"};
  auto good = store_.save_owned_draft("alice", draft_fields());
  ASSERT_TRUE(good);
  // Two kinds of damage: a text record whose principal is a number, and a record stored as a blob
  // instead of text.
  EXPECT_EQ(file_.sql("INSERT INTO ai_pending_drafts VALUES('bad','alice','{\"principal\":1}');"
                      "INSERT INTO ai_pending_drafts VALUES('blob','alice',x'7B7D');"),
            "");
  // Delete is refused as well. The count of 3 further down shows that the good row and both
  // damaged ones are still there.
  for (std::string_view id : {"bad", "blob"}) {
    auto loaded = store_.load_pending_draft("alice", id);
    ASSERT_FALSE(loaded) << id;
    EXPECT_EQ(loaded.error(), storage);
    auto removed = store_.delete_pending_draft("alice", id);
    ASSERT_FALSE(removed) << id;
    EXPECT_EQ(removed.error(), storage);
  }
  // One damaged row spoils the whole list, not part of it.
  auto listed = store_.principal_drafts("alice");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), storage);
  EXPECT_EQ(file_.sql("SELECT count(*) FROM ai_pending_drafts"), "3\n");

  // A write the database refuses stores nothing, in memory neither.
  EXPECT_EQ(file_.sql("CREATE TRIGGER refuse BEFORE INSERT ON ai_pending_drafts BEGIN "
                      "SELECT RAISE(ABORT, 'secret detail'); END;"),
            "");
  // The trigger aborts the insert with its own message, which must not appear in the error
  // returned.
  auto refused = store_.save_owned_draft("alice", draft_fields());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), storage);
  EXPECT_EQ(file_.sql("SELECT count(*) FROM ai_pending_drafts"), "3\n");
  EXPECT_EQ(file_.sql("DROP TABLE ai_pending_drafts"), "");
  // This id was valid until the table was dropped; a table that cannot be read is an error, not an
  // absent draft.
  auto dropped = store_.load_pending_draft("alice", good->id);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), storage);
}

// Installing a connection does not carry the drafts in memory over to the file. The early draft
// reads as absent afterwards, without an error, and the table holds only the later one.
TEST(MemoryDraftStore, DraftsKeptInMemoryAreUnreachableOnceAConnectionIsInstalled) {
  DraftFile file;
  auto storage = std::make_shared<DraftStorage>();
  PendingDraftStore store(storage);
  auto early = store.save_owned_draft("alice", draft_fields());
  ASSERT_TRUE(early);
  ASSERT_TRUE(storage->install(file.open_draft_connection()));
  auto loaded = store.load_pending_draft("alice", early->id);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  auto later = store.save_owned_draft("alice", draft_fields());
  ASSERT_TRUE(later);
  EXPECT_EQ(file.sql("SELECT id FROM ai_pending_drafts"), later->id + "\n");
}

// The text passed in does not reach the message; the caller gets the same fixed error whatever the
// detail was.
TEST(SendScopeError, DropsTheDetail) {
  EXPECT_EQ(send_scope_error("token 1234 unknown"),
            (AiError{"AI_SEND_SCOPE", "发送账号、草稿或批准版本已失效"}));
}

}  // namespace
}  // namespace kiv::ai
