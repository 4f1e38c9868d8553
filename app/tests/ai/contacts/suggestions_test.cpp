// The suggestions command on a real store file around a scripted digest:
// the reply's keys in order, the digest's messages (unread, undeleted, of
// accounts AI may read, 200 at most), the three-day boundary, pending
// commitments per contact, the unsubscribe order and a failing digest.
#include "app/ai/contacts/suggestions.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "app/secrets.h"
#include "app/tests/commands/store_state.h"
#include "base/time.h"

namespace kiv::app {
namespace suggestions_test {

using json::Value;

// The digest operation as the command sees it: the items it was given, a
// text naming their count, or a failure.
class DigestHooks : public ai::AiHooks {
 public:
  // Records the items before any outcome is chosen, so a test can inspect them even after a
  // failure. The outcomes are tried in order: returned error, exception, empty digest for nothing
  // unread, then a text with the item count and ten characters per item, so three items give "n=3"
  // and 30.
  std::expected<ai::DailyDigest, ai::AiError> build_daily_digest_hook(
      std::vector<ai::DigestItem> items, std::uint32_t unread) override {
    std::lock_guard lock(mutex);
    seen = items;
    if (fail) return std::unexpected(ai::ai_error_new("AI_LLM", "boom"));
    if (panic) throw std::runtime_error("digest task died");
    if (unread == 0) return ai::DailyDigest{};
    return ai::DailyDigest{"n=" + std::to_string(items.size()), items.size() * 10, unread};
  }
  // Held while the hook runs, as the command may call it from a worker thread. Tests read seen
  // without it, but only once the reply is there.
  std::mutex mutex;
  std::vector<ai::DigestItem> seen;
  // The two flags stand for different failures: fail returns an error value, panic throws. With
  // both set, fail wins.
  bool fail = false;
  bool panic = false;
};

class SuggestionsCommand : public testing::StoreStateTest {
 protected:
  void SetUp() override {
    // The base must run first: it provides the state_ that the next lines change.
    StoreStateTest::SetUp();
    state_->blocking = std::make_shared<RuntimeBlockingExecutor>(runtime_);
    state_->ai_hooks = hooks_;
    // Each message that should be left out differs from u1 in one deciding point: read is seen,
    // gone is deleted, off1 belongs to a disabled account. u2 is flagged, which must not keep it
    // out.
    exec(R"(
      INSERT INTO accounts (id, display_name, email, imap_host, imap_port, imap_tls, smtp_host,
                            smtp_port, smtp_tls, auth_method, disabled) VALUES
        ('off','O','o@x.test','h',993,'ssl','h',465,'ssl','password',1);
      INSERT INTO folders (id, account_id, name, path) VALUES
        ('a:INBOX','a','INBOX','INBOX'), ('off:INBOX','off','INBOX','INBOX');
      INSERT INTO messages (id, account_id, folder_id, uid, from_addr, preview, seen, deleted,
                            flagged) VALUES
        ('u1','a','a:INBOX',1,'ann@x.test','first',0,0,0),
        ('u2','a','a:INBOX',2,'bob@x.test','second',0,0,1),
        ('read','a','a:INBOX',3,'c@x.test','seen',1,0,0),
        ('gone','a','a:INBOX',4,'d@x.test','deleted',0,1,0),
        ('off1','off','off:INBOX',1,'e@x.test','disabled account',0,0,0);
    )");
  }

  Envelope suggest(std::vector<std::string> ids, std::vector<FollowUpRow> follow = {},
                   std::vector<UnsubRow> unsub = {}) {
    // Drives the command to its end, so the reply and what the hook saw can be checked right
    // after.
    return run(
        commands::ai_suggestions(*state_, std::move(ids), std::move(follow), std::move(unsub)));
  }

  // Built with the fixture, before SetUp hands it to the state. Each test gets a fresh one, so
  // failure flags don't carry over.
  std::shared_ptr<DigestHooks> hooks_ = std::make_shared<DigestHooks>();
};

TEST_F(SuggestionsCommand, ReplyKeysInOrderWithTheDigestOfUnreadMailOnly) {
  // Of seven ids three remain: u1, u2 and u1 again. Repeats are kept and count towards unread, and
  // the order is that of the request, not of the table.
  Envelope e = suggest({"u1", "read", "gone", "off1", "nope", "u2", "u1"});
  ASSERT_TRUE(e.ok()) << e.error().debug();
  Value golden = Value::parse(R"({"digest":{"text":"n=3","unread":3,"egressChars":30},)"
                              R"("followUp":{"items":[],"commitments":[],"partial":false},)"
                              R"("unsubscribe":{"items":[]},"generatedAt":0})");
  // The time can't be known beforehand, so it is copied from the reply; the text comparison then
  // covers the other values and the order of keys.
  golden["generatedAt"] = e.data().at("generatedAt");
  EXPECT_EQ(e.data().dump(), golden.dump());
  std::vector<std::string> senders;
  for (const auto& item : hooks_->seen) senders.push_back(item.sender + "/" + item.preview);
  EXPECT_EQ(senders, (std::vector<std::string>{"ann@x.test/first", "bob@x.test/second",
                                               "ann@x.test/first"}));

  // With no ids the digest is empty, yet not partial: nothing failed.
  Envelope none = suggest({});
  EXPECT_EQ(none.data().at("digest").dump(), R"({"text":"","unread":0,"egressChars":0})");
  EXPECT_EQ(none.data().at("followUp").at("partial"), false);
}

TEST_F(SuggestionsCommand, AtMostTwoHundredDigestIds) {
  // Unknown ids count towards the limit, so 200 pass and 201 are refused whatever the store holds.
  std::vector<std::string> ids(200, "nope");
  EXPECT_TRUE(suggest(ids).ok());
  ids.push_back("nope");
  EXPECT_EQ(suggest(ids).error(), AppError("INVALID_ARGUMENT", "操作失败：请稍后重试。"));
  state_->store.poison();
  // Even a request without ids needs the store lock.
  EXPECT_EQ(suggest({}).error(), AppError("INTERNAL", "存储忙"));
}

TEST_F(SuggestionsCommand, FollowUpsFromThreeWholeDaysWithPendingCommitments) {
  exec(R"(
    INSERT INTO ai_commitments (id, contact_addr, what, status) VALUES
      ('c1','Ann@x.test','a','pending'), ('c2','ann@x.test','b','pending'),
      ('c3','ann@x.test','c','done'), ('c4','ann@x.test','d','dismissed'),
      ('c5','ann@x.test','e','scheduled');
  )");
  // The clock may tick during a call: retried (bounded) until one reply
  // was computed in the second the rows were made for.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::int64_t now = time::unix_seconds_now();
    // t1 has waited 259200 seconds, exactly three days, and is in; t2 is one second short and t3
    // lies in the future, so both are out. t4 has the smallest possible time, where a plain
    // subtraction from now would overflow.
    Envelope e = suggest({}, {{"t1", " ann@x.test ", "s1", now - 259'200},
                              {"t2", "ann@x.test", "s2", now - 259'199},
                              {"t3", "ann@x.test", "s3", now + 10},
                              {"t4", "   ", "s4", INT64_MIN},
                              {"t5", "nobody@x.test", "s5", now - 30 * 86'400}});
    ASSERT_TRUE(e.ok());
    // One second later t2 would reach 259200 too and appear as an extra item, so only a reply of
    // the same second can be compared.
    if (e.data().at("generatedAt") != now) continue;
    // Rows keep the order of the request. Addresses are echoed with their blanks, though the
    // lookup for t1 ignored them. The wait of t4 is capped at INT32_MAX, and its blank address has
    // no commitments.
    EXPECT_EQ(e.data().at("followUp").at("items").dump(),
              Value::array({Value({{"threadKey", "t1"},
                                   {"withAddr", " ann@x.test "},
                                   {"subject", "s1"},
                                   {"waitingDays", 3},
                                   {"pendingCommitments", 2}}),
                            Value({{"threadKey", "t4"},
                                   {"withAddr", "   "},
                                   {"subject", "s4"},
                                   {"waitingDays", INT32_MAX},
                                   {"pendingCommitments", 0}}),
                            Value({{"threadKey", "t5"},
                                   {"withAddr", "nobody@x.test"},
                                   {"subject", "s5"},
                                   {"waitingDays", 30},
                                   {"pendingCommitments", 0}})})
                  .dump());
    return;
  }
  FAIL() << "no reply within one second of its rows";
}

TEST_F(SuggestionsCommand, UnsubscribeCandidatesRankedAndFiltered) {
  // Five rows fall out, each for one reason: two has too few unread, imp is of another class, cap
  // differs in letter case, no lacks an unsubscribe option and the last has a blank address.
  Envelope e = suggest({}, {},
                       {{"b", 5, "newsletter", true},
                        {"a", 5, "promotion", true},
                        {"c", 9, "newsletter", true},
                        {"two", 2, "newsletter", true},
                        {"imp", 9, "important", true},
                        {"cap", 9, "Newsletter", true},
                        {"no", 9, "promotion", false},
                        {"  ", 9, "promotion", true}});
  ASSERT_TRUE(e.ok());
  std::vector<std::string> order;
  for (const Value& item : e.data().at("unsubscribe").at("items")) {
    order.push_back(item.at("fromAddr").get<std::string>());
  }
  // Most unread first, then by address: a and b tie at 5 and swap their places from the request.
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(e.data().at("unsubscribe").at("items")[0].dump(),
            R"({"fromAddr":"c","unread":9,"class":"newsletter","hasUnsubscribe":true})");
}

TEST_F(SuggestionsCommand, AFailingDigestIsPartialAndTheRestStays) {
  // Ten days is far from the three-day boundary, so a clock tick during the test changes nothing.
  const std::int64_t old = time::unix_seconds_now() - 10 * 86'400;
  for (bool panic : {false, true}) {
    SCOPED_TRACE(panic);
    // Exactly one flag is set in each round: first the returned error, then the exception. Both
    // must end in the same reply.
    hooks_->fail = !panic;
    hooks_->panic = panic;
    Envelope e = suggest({"u1"}, {{"t", "x@x.test", "s", old}}, {{"c", 9, "newsletter", true}});
    ASSERT_TRUE(e.ok());
    // The same empty digest as for a request without ids; only partial tells the two apart.
    EXPECT_EQ(e.data().at("digest").dump(), R"({"text":"","unread":0,"egressChars":0})");
    EXPECT_EQ(e.data().at("followUp").at("partial"), true);
    EXPECT_EQ(e.data().at("followUp").at("items").size(), 1u);
    EXPECT_EQ(e.data().at("unsubscribe").at("items").size(), 1u);
  }
}

// Needs no store or runtime, hence no fixture: it only reads JSON into rows.
TEST(SuggestionRows, ObjectOrArrayFormEveryKeyRequired) {
  struct Case {
    const char* json;
    bool ok;
  };
  // Objects may carry extra keys but must have the four known ones; arrays go by position and must
  // not be short. A fraction is refused as a time, while the smallest 64-bit value is accepted.
  const Case follow[] = {
      {R"({"threadKey":"t","withAddr":"w","subject":"s","lastSentAt":-9223372036854775808})", true},
      {R"(["t","w","s",5])", true},
      {R"({"threadKey":"t","withAddr":"w","subject":"s","lastSentAt":1,"extra":0})", true},
      {R"({"threadKey":"t","withAddr":"w","subject":"s"})", false},
      {R"({"threadKey":"t","withAddr":"w","subject":"s","lastSentAt":1.5})", false},
      {R"(["t","w","s"])", false},
      {R"("t")", false},
  };
  for (const Case& c : follow) {
    SCOPED_TRACE(c.json);
    // The texts are all valid JSON, so a refusal comes from the reader, not from the parser.
    EXPECT_EQ(ArgReader<FollowUpRow>::read(Value::parse(c.json)).has_value(), c.ok);
  }
  auto array = ArgReader<FollowUpRow>::read(Value::parse(R"(["t","w","s",5])"));
  ASSERT_TRUE(array);
  // The fourth position is lastSentAt.
  EXPECT_EQ(array->lastSentAt, 5);
  // Any class text is read; filtering by class is left to the command. The unread count must fit
  // 32 unsigned bits: -1 and 4294967296, which is 2^32, are refused rather than wrapped to another
  // number.
  const Case unsub[] = {
      {R"({"fromAddr":"f","unread":3,"class":"anything","hasUnsubscribe":true})", true},
      {R"(["f",3,"newsletter",false])", true},
      {R"({"fromAddr":"f","unread":-1,"class":"newsletter","hasUnsubscribe":true})", false},
      {R"({"fromAddr":"f","unread":4294967296,"class":"newsletter","hasUnsubscribe":true})", false},
      {R"({"fromAddr":"f","unread":3,"class":"newsletter","hasUnsubscribe":"yes"})", false},
  };
  for (const Case& c : unsub) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ArgReader<UnsubRow>::read(Value::parse(c.json)).has_value(), c.ok);
  }
}

}  // namespace suggestions_test
}  // namespace kiv::app
