// Commitment extraction, the contact commands and the suggestions through
// kiv-invoke with the real core and a scripted provider: the newest ten
// messages of the thread go to the model, ids are stable, a re-extraction
// keeps what the user decided, a mailbox AI may not read and a sign-out
// while the provider stalls store nothing, a wildcard address reads no
// other correspondent's mail, and a failing digest leaves a partial reply.
#include <gtest/gtest.h>

#include <span>

#include "base/digest.h"
#include "tests/support/kiv-invoke/tests/model_invoke_fixture.h"

namespace kiv::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;

// Each test scripts the provider's reply, opens a session with start_configured() and checks the
// JSON answers. The extraction tests also count the rows of ai_commitments over a connection of
// their own, which shows whether an answer left anything behind. An empty list of recorded
// requests proves that a call was turned down before the model was asked. The script is set before
// the session starts, and a test that swaps the provider later sets the model configuration again.
constexpr const char* kFound =
    R"({"items":[{"who":"them","what":"send the slides","dueHint":"2024-10-20","confidence":0.9},)"
    R"({"who":"me","what":"unsure","dueHint":"","confidence":0.5}]})";

// Builds a raw message with CRLF line ends and the empty line that separates headers from body.
// The subject is fixed here; the variations in case and blanks are made in the subject column by
// the caller.
std::string thread_mail(const std::string& from, const std::string& to, const std::string& body,
                        int day) {
  return "From: " + from + "\r\nTo: " + to +
         "\r\nSubject: Plan\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nDate: " +
         std::to_string(day) + " Jan 2024 10:00:00 +0000\r\n\r\n" + body + "\r\n";
}

class ContactsInvoke : public ModelInvokeFixture {
 protected:
  // Odd days come from Bob and even days from the user. Dates rise with the number in the id, so
  // the newest ten of the thread are t3 to t12.
  void SetUp() override {
    ModelInvokeFixture::SetUp();
    // Twelve messages with Bob in one thread, alternating sides; one of
    // another thread and one of another correspondent.
    for (int day = 1; day <= 12; ++day) {
      const bool mine = day % 2 == 0;
      const std::string from = mine ? "a@example.test" : "Bob <bob@example.test>";
      const std::string to = mine ? "Bob <bob@example.test>, carl@example.test" : "a@example.test";
      char body[16];
      // The zero padding matters to the checks for absent text: an unpadded "body-1" would also be
      // found inside "body-10", "body-11" and "body-12".
      std::snprintf(body, sizeof body, "body-%02d", day);
      // Days 3, 6, 9 and 12 store the subject as " PLAN ", the others as "Plan". They form one
      // thread only if the key is trimmed and compared without regard to case.
      add("t" + std::to_string(day), mine ? "a@example.test" : "bob@example.test",
          mine ? "Bob <bob@example.test>, carl@example.test" : "a@example.test",
          day % 3 == 0 ? " PLAN " : "Plan", day, thread_mail(from, to, body, day));
    }
    // This message and the next are newer than the whole thread. If the filter by subject or by
    // correspondent were lost, they would be the first to enter the newest ten.
    add("other-thread", "bob@example.test", "a@example.test", "Budget", 13,
        thread_mail("bob@example.test", "a@example.test", "budget-body", 13));
    add("other-person", "eve@example.test", "a@example.test", "Plan", 14,
        thread_mail("eve@example.test", "a@example.test", "eve-body", 14));
  }

  void add(const std::string& id, const std::string& from, const std::string& to,
           const std::string& subject, int day, const std::string& raw) {
    // Needs this->, because inside its own initialiser the bare name already means the new
    // variable. The store:: below still finds the namespace, since a name before :: is not looked
    // up among variables.
    auto store = this->store();
    auto st = store::prepare(store,
                             "INSERT INTO messages (id, account_id, folder_id, uid, subject, "
                             "from_addr, to_addr, date, seen, raw) VALUES (?1,'a','a:INBOX',?2,?3,"
                             "?4,?5,?6,0,?7)");
    ASSERT_TRUE(st);
    char date[32];
    // Two-digit days keep the text dates in time order: "2024-01-09" sorts before "2024-01-10",
    // while an unpadded 9 would sort after it.
    std::snprintf(date, sizeof date, "2024-01-%02dT10:00:00Z", day);
    st->bind_text(1, id)
        .bind_int(2, 100 + day)
        .bind_text(3, subject)
        .bind_text(4, from)
        .bind_text(5, to)
        .bind_text(6, date)
        .bind_blob(7, std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    ASSERT_TRUE(st->run());
  }

  // Opens a separate connection to read what is really in the file. Any failure gives -1, which
  // matches neither 0 nor 1, so a broken query cannot pass for an empty table.
  std::int64_t stored_commitments() const {
    auto store = store::open_store_connection(db().string());
    if (!store) return -1;
    auto st = store::prepare(*store, "SELECT COUNT(*) FROM ai_commitments");
    if (!st) return -1;
    auto row = st->step();
    // Two checks: the step itself may fail, and a successful step may bring no row.
    return row && *row ? st->integer(0) : -1;
  }

  static Value extract(InvokeSession& s, const std::string& addr, const std::string& key,
                       const std::string& account = "a") {
    return s.resolve("ai_extract_commitments",
                     Value{{"addr", addr}, {"threadKey", key}, {"accountId", account}});
  }
};

TEST_F(ContactsInvoke, ExtractionSendsTheNewestTenAndKeepsTheUsersDecision) {
  answer_with(kFound);
  auto s = start_configured();
  const Value first = extract(*s, " Bob@Example.test ", " plan");
  ASSERT_EQ(first["ok"], true) << first.dump();
  // The scripted reply holds two items. The one with an empty dueHint and a confidence of 0.5 is
  // not kept.
  ASSERT_EQ(first["data"].size(), 1u) << first.dump();
  ASSERT_EQ(provider_->requests().size(), 1u);
  const std::string prompt = last_prompt();
  // Twelve messages less the newest ten leaves out days 1 and 2, so days 3 to 12 must be in the
  // prompt.
  for (int day = 3; day <= 12; ++day) {
    char body[16];
    std::snprintf(body, sizeof body, "body-%02d", day);
    EXPECT_NE(prompt.find(body), std::string::npos) << body;
  }
  for (const char* absent : {"body-01", "body-02", "budget-body", "eve-body"}) {
    EXPECT_EQ(prompt.find(absent), std::string::npos) << absent;
  }
  // Day 12 is even and therefore the user's own message, day 11 is Bob's; the two labels tell the
  // model which side is speaking.
  EXPECT_NE(prompt.find("- [我方] 2024-01-12T10:00:00Z"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("- [对方] 2024-01-11T10:00:00Z"), std::string::npos) << prompt;

  // The oldest message the prompt held carries the commitment.
  const Value& c = first["data"][0];
  const std::string id =
      "cm-" + digest::fnv1a64_hex("Bob@Example.test" + std::string("t3") + "send the slides");
  EXPECT_EQ(c["id"], id);
  EXPECT_EQ(c["messageId"], "t3");
  EXPECT_EQ(c["who"], "them");
  EXPECT_EQ(c["dueHint"], "2024-10-20");
  // The model's fraction 0.9 is reported as a whole percentage.
  EXPECT_EQ(c["confidence"], 90);
  EXPECT_EQ(c["status"], "pending");
  // Pins the number of fields, so one added or dropped fails here even if the values above still
  // match.
  EXPECT_EQ(c.size(), 10u);
  EXPECT_EQ(stored_commitments(), 1);

  // Dismissed stays dismissed when the same promise is found again.
  ASSERT_EQ(s->resolve("ai_commitment_action", Value{{"id", id}, {"action", "dismiss"}})["ok"],
            true);
  const Value again = extract(*s, "Bob@Example.test", "PLAN");
  ASSERT_EQ(again["ok"], true) << again.dump();
  // The reply offers the item afresh, but it falls on the existing id: the row count stays at 1
  // and the user's status survives.
  EXPECT_EQ(again["data"][0]["id"], id);
  EXPECT_EQ(again["data"][0]["status"], "dismissed");
  EXPECT_EQ(stored_commitments(), 1);

  // The profile lists it under the contact's lower-cased address.
  const Value profile = s->resolve("ai_contact_profile", Value{{"addr", "BOB@example.test"}});
  ASSERT_EQ(profile["ok"], true) << profile.dump();
  EXPECT_EQ(profile["data"]["stat"]["addr"], "bob@example.test");
  EXPECT_EQ(profile["data"]["commitments"][0]["status"], "dismissed");
  const Value contacts = s->resolve("ai_contacts", Value::object());
  ASSERT_EQ(contacts["ok"], true) << contacts.dump();
  std::vector<std::string> addrs;
  for (const Value& row : contacts["data"]) addrs.push_back(row["addr"].get<std::string>());
  // Carl appears only as second recipient of the user's own messages, so recipients count as
  // contacts too. The user's own address is absent, and Bob is listed once for his thirteen
  // messages.
  EXPECT_EQ(addrs, (std::vector<std::string>{"bob@example.test", "carl@example.test",
                                             "eve@example.test"}));
  EXPECT_EQ(s->finish(), 0) << s->err();
}

TEST_F(ContactsInvoke, WildcardAddressesAndBlankArgumentsReadNothing) {
  answer_with(kFound);
  auto s = start_configured();
  // In an SQL LIKE pattern "%example.test" would match both Bob and Eve. Taken literally, none of
  // the three equals a stored address, so the answer is a success with an empty list.
  for (const char* addr : {"%", "_", "%example.test"}) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(extract(*s, addr, "plan"), (Value{{"ok", true}, {"data", Value::array()}}));
  }
  // Nothing is left after trimming, which is an argument error, unlike an address that merely has
  // no mail.
  EXPECT_EQ(extract(*s, "   ", "plan"), model_failed("INVALID_ARGUMENT", "地址与线程键不能为空"));
  EXPECT_EQ(extract(*s, "bob@example.test", "plan", ""),
            model_failed("STORAGE", "Thread mailbox mismatch"));
  EXPECT_TRUE(provider_->requests().empty());
  EXPECT_EQ(stored_commitments(), 0);
  EXPECT_EQ(s->finish(), 0) << s->err();
}

TEST_F(ContactsInvoke, AMailboxAiMayNotReadStoresNothing) {
  // A usable reply is scripted although no request is expected: had the model been asked, a
  // commitment could be stored and the count below would show it.
  answer_with(kFound);
  { write_store("UPDATE accounts SET disabled=1 WHERE id='a'"); }
  auto s = start_configured();
  const Value denied = extract(*s, "bob@example.test", "plan");
  EXPECT_EQ(denied["ok"], false) << denied.dump();
  EXPECT_EQ(denied["error"]["code"], "AI_SCOPE_DENIED") << denied.dump();
  EXPECT_TRUE(provider_->requests().empty());
  EXPECT_EQ(stored_commitments(), 0);
  EXPECT_EQ(s->finish(), 0) << s->err();
}

TEST_F(ContactsInvoke, SignOutWhileTheProviderStallsStoresNothing) {
  provider_.emplace([](const RecordedRequest&, std::size_t) {
    ScriptedAnswer a = model_chat_reply(kFound);
    a.stall = true;
    return a;
  });
  auto s = start_configured();
  // send() returns an id without waiting for the answer, which leaves the session free to take the
  // sign-out while this call is open.
  const int pending =
      s->send("ai_extract_commitments",
              Value{{"addr", "bob@example.test"}, {"threadKey", "plan"}, {"accountId", "a"}});
  // Makes sure the request has reached the provider, so the sign-out lands in the middle of the
  // call and not before it. The 120 seconds are a limit, not a delay.
  ASSERT_TRUE(provider_->wait_stalled(120s));
  EXPECT_EQ(s->resolve("ai_logout", Value::object())["ok"], true);
  const Value answer = s->answer_of(pending, 120s);
  ASSERT_TRUE(answer.contains("resolve")) << answer.dump();
  EXPECT_EQ(answer["resolve"]["ok"], false) << answer.dump();
  EXPECT_EQ(answer["resolve"]["error"]["code"], "AI_CANCELLED") << answer.dump();
  // Released only after the cancelled answer has arrived, so the cancellation cannot owe anything
  // to the provider's reply.
  provider_->release();
  EXPECT_EQ(stored_commitments(), 0);
  EXPECT_EQ(s->finish(), 0) << s->err();
}

TEST_F(ContactsInvoke, SuggestionsAnswerAndAFailingDigestIsPartial) {
  answer_with("今天有 2 封需要处理。");
  auto s = start_configured();
  const Value args{
      {"digestMessageIds", Value::array({"t1", "t2"})},
      {"follow", Value::array({Value::array({"plan", "bob@example.test", "Plan", 0})})},
      {"unsubscribe", Value::array({Value{{"fromAddr", "n@x.test"},
                                          {"unread", 4},
                                          {"class", "newsletter"},
                                          {"hasUnsubscribe", true}}})}};
  const Value ok = s->resolve("ai_suggestions", args);
  ASSERT_EQ(ok["ok"], true) << ok.dump();
  EXPECT_EQ(ok["data"]["digest"]["text"], "今天有 2 封需要处理。") << ok.dump();
  // Both digest messages, t1 and t2, were inserted with seen=0.
  EXPECT_EQ(ok["data"]["digest"]["unread"], 2);
  EXPECT_EQ(ok["data"]["followUp"]["partial"], false);
  EXPECT_EQ(ok["data"]["followUp"]["items"][0]["withAddr"], "bob@example.test");
  EXPECT_EQ(ok["data"]["unsubscribe"]["items"][0]["fromAddr"], "n@x.test");

  provider_.emplace([](const RecordedRequest&, std::size_t) {
    return failing_answer(500, R"({"error":{"message":"boom"}})");
  });
  // The provider object was replaced, so the configuration is written again from the new one
  // before the next call.
  ASSERT_TRUE(s->resolve("ai_config_set", Value{{"cfg", model_config()}})["ok"].get<bool>());
  const Value partial = s->resolve("ai_suggestions", args);
  ASSERT_EQ(partial["ok"], true) << partial.dump();
  // The failed digest falls back to empty text and zeros while the command still reports ok.
  // Comparing the dump pins the order of the keys as well.
  EXPECT_EQ(partial["data"]["digest"].dump(), R"({"text":"","unread":0,"egressChars":0})");
  EXPECT_EQ(partial["data"]["followUp"]["partial"], true);
  // These items survive although the provider now fails each request, so they do not depend on a
  // model reply.
  EXPECT_EQ(partial["data"]["followUp"]["items"].size(), 1u);
  EXPECT_EQ(partial["data"]["unsubscribe"]["items"].size(), 1u);
  EXPECT_EQ(s->finish(), 0) << s->err();
}

}  // namespace
}  // namespace kiv::testing
