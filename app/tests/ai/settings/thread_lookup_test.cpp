// The thread lookup of the AI message source over real store files: a
// local account's messages through the store search (its own account only,
// newest uid first, the limit's bounds, terms matched literally), the
// mail-center cache (filters on lower-cased text, dated entries first,
// ties and undated by id descending, unread only for a false "is_read"),
// and the refusals of both branches.
#include <gtest/gtest.h>

#include "app/ai/settings/source.h"
#include "app/tests/accounts/account_builders.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/settings.h"
#include "mail-core/tests/store/fixture.h"

namespace kiv::app {
namespace {

using json::Value;

// Looks up threads through load_thread_messages, which takes one of two paths by the form of the
// account id. A plain id searches the messages table, and a "center:" id filters and sorts the
// cached answers of that mail-center account. Both paths return the same ThreadEntry values, raise
// a limit of 0 to one result, and refuse an unavailable account or a query that names a different
// mailbox. The fixture supplies three local accounts and one mail-center account; the cache is
// filled by the test that needs it.
Value lookup_center_account(const char* id, const char* email) {
  return Value{{"id", id},       {"connectionId", "c"}, {"origin", "o"},     {"subject", "s"},
               {"email", email}, {"displayName", "d"},  {"disabled", false}, {"blocked", false}};
}

// Keeps the order of the entries, so comparing the ids also checks the sorting.
std::vector<std::string> lookup_ids(const std::vector<ai::ThreadEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

// Sets only the terms and the limit. Tests that need a mailbox, sender, subject or recipient
// filter add it to the returned query.
ai::ThreadQuery lookup_query(std::vector<std::string> terms, std::uint32_t limit = 10) {
  ai::ThreadQuery q;
  q.terms = std::move(terms);
  q.limit = limit;
  return q;
}

// The same subject is stored in several accounts, so a search that strayed beyond its own account
// would return extra ids.
class ThreadLookupStore : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    mail::AccountConfig off = testing::example_account("off");
    off.disabled = true;
    for (const auto& a : {testing::example_account("acc"), testing::example_account("acc2"), off}) {
      ASSERT_TRUE(store::store_upsert_account(store(), a));
    }
    store::testing::add_folder(store(), "f1", "acc", "INBOX");
    store::testing::add_folder(store(), "f2", "acc2", "INBOX");
    store::testing::add_folder(store(), "f3", "off", "INBOX");
    // All local messages share one date, which leaves the uid to decide what is newest.
    auto msg = [&](const char* id, const char* account, const char* folder, int uid,
                   const char* subject, bool seen) {
      store::testing::add_message(store(), {.id = id,
                                            .account = account,
                                            .folder = folder,
                                            .uid = uid,
                                            .subject = subject,
                                            .from_name = "Ann",
                                            .from_addr = "ann@example.test",
                                            .date = "2026-12-01T10:00:00Z",
                                            .seen = seen,
                                            .preview = std::string("preview of ") + id});
    };
    msg("L1", "acc", "f1", 1, "Budget", true);
    msg("L2", "acc", "f1", 2, "Re: Budget", false);
    msg("L3", "acc", "f1", 3, "回复：Budget plan", true);
    msg("L4", "acc", "f1", 4, "Lunch", true);
    msg("L5", "acc", "f1", 5, "Rates 500 up", true);
    // Has a higher uid than the messages of "acc", so it would come first if the search took in
    // other accounts.
    msg("X1", "acc2", "f2", 9, "Budget", false);
    msg("O1", "off", "f3", 1, "Budget", false);

    Value accounts = Value::array({lookup_center_account("a_b", "box@c.test")});
    put(store::kCenterAccountsKey, accounts.dump());
  }
  void put(std::string_view key, const std::string& value) {
    ASSERT_TRUE(store::store_put_setting(store(), key, value));
  }
  // Takes the message by value because it sets the mailbox and then moves the message into the
  // stored answer.
  void cache_message(Value message) {
    message["mailbox"] = "box@c.test";
    // The id has to be read before the message is moved from. As it ends the key, caching the same
    // id again would replace the earlier row.
    const std::string key = "mail-center:data:a_b:cache:" + message["id"].get<std::string>();
    put(key, Value{{"data", Value{{"message", std::move(message)}}},
                   {"offline", false},
                   {"cachedAt", "2026-01-01T00:00:00+00:00"}}
                 .dump());
  }
};

TEST_F(ThreadLookupStore, LocalAccountNewestFirstWithinItsOwnAccount) {
  auto found = load_thread_messages(store(), "acc", lookup_query({"Budget"}));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(lookup_ids(*found), (std::vector<std::string>{"L3", "L2", "L1"}));
  const ai::ThreadEntry& l2 = (*found)[1];
  // The last member, unread, is the reverse of the stored seen flag: L2 was stored with seen false
  // and so reads as true.
  EXPECT_EQ(l2, (ai::ThreadEntry{"L2", "acc", "Re: Budget", "Ann", "ann@example.test",
                                 "preview of L2", "2026-12-01T10:00:00Z", true}));
  EXPECT_FALSE((*found)[0].unread);

  // A limit of 0 is raised to 1 and does not mean "no results" or "no limit".
  EXPECT_EQ(lookup_ids(*load_thread_messages(store(), "acc", lookup_query({"Budget"}, 0))),
            std::vector<std::string>{"L3"});
  // Terms must all match, and without regard to case: three subjects contain "budget", but only L3
  // also has "plan".
  EXPECT_EQ(lookup_ids(*load_thread_messages(store(), "acc", lookup_query({"budget", "plan"}))),
            std::vector<std::string>{"L3"});
  // A LIKE wildcard in a term is a literal character.
  EXPECT_TRUE(load_thread_messages(store(), "acc", lookup_query({"5_0"}))->empty());
  // As patterns, "5_0" would find "Rates 500 up" and "%" would find every message; both must find
  // nothing.
  EXPECT_TRUE(load_thread_messages(store(), "acc", lookup_query({"%"}))->empty());

  ai::ThreadQuery same = lookup_query({"Budget"});
  same.mailbox_id = "acc";
  // Naming the account's own id in the query is allowed and changes nothing.
  EXPECT_EQ(load_thread_messages(store(), "acc", same)->size(), 3u);
  ai::ThreadQuery other = lookup_query({"Budget"});
  other.mailbox_id = "acc2";
  EXPECT_EQ(load_thread_messages(store(), "acc", other),
            std::unexpected(std::string("cross-mailbox query denied")));
  for (const char* refused : {"off", "nobody"}) {
    EXPECT_EQ(load_thread_messages(store(), refused, lookup_query({"Budget"})),
              std::unexpected(std::string("mailbox unavailable")))
        << refused;
  }
  // Through the source, as the summary reads it: the other account's
  // message of the same subject is neither found nor readable.
  AppMessageSource source("acc", store());
  EXPECT_EQ(lookup_ids(*source.load_thread(lookup_query({"Budget"}))),
            (std::vector<std::string>{"L3", "L2", "L1"}));
  EXPECT_EQ(source.load_message("X1"),
            std::unexpected(std::string("cross-mailbox message denied")));
}

TEST_F(ThreadLookupStore, LocalLimitStopsAtTwoHundred) {
  // A single transaction spares SQLite a separate commit for each of the 205 inserts.
  exec("BEGIN");
  for (int i = 0; i < 205; ++i) {
    store::testing::add_message(store(), {.id = "B" + std::to_string(i),
                                          .account = "acc",
                                          .folder = "f1",
                                          .uid = 100 + i,
                                          .subject = "Bulk",
                                          .from_addr = "b@example.test"});
  }
  exec("COMMIT");
  // Asks for 500 of the 205 matches. The result is cut to 200 after sorting by uid, so B204 with
  // uid 304 comes first and the oldest five are dropped.
  auto found = load_thread_messages(store(), "acc", lookup_query({"Bulk"}, 500));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->size(), 200u);
  EXPECT_EQ(found->front().id, "B204");
}

TEST_F(ThreadLookupStore, CenterCacheFiltersAndOrder) {
  // Without a time the received_at key is left out. The extra members are applied last, so they
  // can replace a default, as m5 does with its subject.
  auto message = [](const char* id, std::optional<const char*> at, Value extra) {
    Value m{{"id", id},
            {"sender", "Bob <bob@c.test>"},
            {"subject", "Budget"},
            {"text_body", "Numbers inside"}};
    if (at) m["received_at"] = *at;
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
  };
  cache_message(message("m1", "2026-01-02", Value{{"is_read", false}}));
  cache_message(message("m2", std::nullopt, Value::object()));
  cache_message(message("m3", "2026-01-03", Value{{"is_read", "no"}}));
  cache_message(message("m4", "2026-01-02", Value{{"is_read", true}}));
  cache_message(message("m5", std::nullopt, Value{{"subject", "Lunch"}}));
  // The address is in upper case for the recipient filter below, and the 250-character body is
  // longer than a preview may be.
  cache_message(message(
      "m6", "2026-01-01",
      Value{{"recipients", Value::array({"R1@x.test"})}, {"text_body", std::string(250, 'y')}}));
  cache_message(message("m7", std::nullopt, Value{{"received_at", 5}}));

  // The upper-case term still finds "Budget". m5 is left out because neither its subject "Lunch"
  // nor its other text contains the word.
  auto all = load_thread_messages(store(), "center:a_b", lookup_query({"BUDGET"}));
  ASSERT_TRUE(all) << all.error();
  // m3 is dated the 3rd; m4 and m1 share the 2nd, so the higher id goes first; m6 is dated the
  // 1st. m7 and m2 have no usable date and follow at the end, again by descending id.
  EXPECT_EQ(lookup_ids(*all),
            (std::vector<std::string>{"center:a_b:m3", "center:a_b:m4", "center:a_b:m1",
                                      "center:a_b:m6", "center:a_b:m7", "center:a_b:m2"}));
  const ai::ThreadEntry& m1 = (*all)[2];
  EXPECT_EQ(m1, (ai::ThreadEntry{"center:a_b:m1", "center:a_b", "Budget", "", "Bob <bob@c.test>",
                                 "Numbers inside", "2026-01-02", true}));
  EXPECT_FALSE((*all)[0].unread) << "\"is_read\" that is not a boolean reads as read";
  EXPECT_FALSE((*all)[5].unread) << "a missing \"is_read\" reads as read";
  // The preview is the first 200 characters of the body.
  EXPECT_EQ((*all)[3].preview, std::string(200, 'y'));
  EXPECT_EQ((*all)[4].received_at, std::nullopt) << "a received_at that is no string";

  ai::ThreadQuery q = lookup_query({});
  q.recipients = {"r1@X.test"};
  EXPECT_EQ(lookup_ids(*load_thread_messages(store(), "center:a_b", q)),
            std::vector<std::string>{"center:a_b:m6"});
  q = lookup_query({});
  // Both filters apply together: every cached message is from Bob, so the subject is what narrows
  // the result to m5.
  q.subjects = {"lunch"};
  q.senders = {"BOB"};
  EXPECT_EQ(lookup_ids(*load_thread_messages(store(), "center:a_b", q)),
            std::vector<std::string>{"center:a_b:m5"});
  EXPECT_EQ(load_thread_messages(store(), "center:a_b", lookup_query({"budget"}, 0))->size(), 1u);

  q = lookup_query({"budget"});
  // The query is refused as a whole, even though its term alone would find messages.
  q.attachments_only = true;
  EXPECT_EQ(
      load_thread_messages(store(), "center:a_b", q),
      std::unexpected(std::string("Attachment search is not available in this provider cache")));
  // Starts from a fresh query, because the attachment flag set before would be refused on its own
  // account.
  q = lookup_query({"budget"});
  q.mailbox_id = "acc";
  EXPECT_EQ(load_thread_messages(store(), "center:a_b", q),
            std::unexpected(std::string("cross-mailbox query denied")));
  // "zz" is not among the stored mail-center accounts, so the answer is a refusal and not an empty
  // list.
  EXPECT_EQ(load_thread_messages(store(), "center:zz", lookup_query({"budget"})),
            std::unexpected(std::string("mailbox unavailable")));
}

}  // namespace
}  // namespace kiv::app
