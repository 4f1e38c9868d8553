// The notification commands through kiv-invoke on a real store file: the
// filter's argument checks and decisions, and the strictness kept in memory
// and under "notifyStrictness" across a restart.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_value.h"
#include "mail-core/store/schema.h"
#include "mail-core/store/settings.h"
#include "tests/support/kiv-invoke/tests/invoke_fixture.h"

namespace {

namespace fs = std::filesystem;
using kiv::json::Value;
using kiv::testing::InvokeSession;

// Runs the notification commands in invoke sessions and compares their replies with values built
// by small helpers. Two kinds of failure are kept apart: bad arguments make the raw call answer
// with "reject", while a failed write resolves with ok false and an error code. The restart tests
// finish one session before they touch the store or start the next, so what the later session
// reports can only come from the file.
Value ok(Value data) { return Value{{"ok", true}, {"data", std::move(data)}}; }

// Every candidate has the same messageId, so a decision can be matched to its candidate only by
// position. The class starts as null, and tests erase or replace members to get the other forms.
Value candidate(std::string subject, bool contact = false) {
  return Value{{"messageId", "m"},   {"fromAddr", "a@example.test"},
               {"subject", subject}, {"preview", ""},
               {"class", nullptr},   {"isContact", contact}};
}

class NotifyCommands : public kiv::testing::InvokeFixture {
 protected:
  // Gives the setting as JSON text, so a stored name comes back with its quotes.
  std::optional<std::string> stored() const { return setting("notifyStrictness"); }
};

TEST_F(NotifyCommands, FilterChecksItsArgumentsAndDecidesEachCandidate) {
  auto s = start();
  EXPECT_EQ(s->resolve("ai_notify_filter", Value{{"candidates", Value::array()}}),
            ok(Value::array()));
  Value no_contact = candidate("x");
  no_contact.erase("isContact");
  Value spam = candidate("x");
  spam["class"] = "spam";
  // A missing isContact and an unknown class are both refused, whereas a missing class is accepted
  // further down.
  for (const Value& bad : {no_contact, spam}) {
    SCOPED_TRACE(bad.dump());
    // Uses call, not resolve, because the raw answer shows whether the command was rejected.
    Value answer = s->call("ai_notify_filter", Value{{"candidates", Value::array({bad})}});
    EXPECT_EQ(answer.count("resolve"), 0u) << answer.dump();
    EXPECT_TRUE(answer.contains("reject")) << answer.dump();
  }
  // The strictness is checked even when there are no candidates to apply it to.
  EXPECT_TRUE(
      s->call("ai_notify_filter", Value{{"candidates", Value::array()}, {"strictness", "loud"}})
          .contains("reject"));
  EXPECT_TRUE(s->call("ai_notify_filter", Value::object()).contains("reject"));

  const Value three = Value::array({candidate("a"), candidate("b"), candidate("c")});
  const Value all = Value{{"notify", true}, {"reason", "strictness=all"}};
  EXPECT_EQ(s->resolve("ai_notify_filter", Value{{"candidates", three}, {"strictness", "all"}}),
            ok(Value::array({all, all, all})));

  // Without a strictness, the one in force (smart); without "class", as
  // unclassified, which smart treats like important.
  Value unlabelled = candidate("hello", true);
  unlabelled.erase("class");
  // The subjects are equal, so only isContact separates the two decisions. The second candidate
  // keeps its null class, which shows that null and a missing class are both accepted, as is a
  // null strictness.
  EXPECT_EQ(s->resolve("ai_notify_filter",
                       Value{{"candidates", Value::array({unlabelled, candidate("hello")})},
                             {"strictness", nullptr}}),
            ok(Value::array({Value{{"notify", true}, {"reason", "smart: 来自联系人"}},
                             Value{{"notify", false}, {"reason", "smart: 重要但无行动信号"}}})));
  EXPECT_EQ(s->finish(), 0);
}

TEST_F(NotifyCommands, StrictnessIsStoredAndRestoredAtStart) {
  {
    auto s = start();
    // Nothing has been stored yet, so this is the built-in default.
    EXPECT_EQ(s->resolve("ai_notify_strictness_get", Value::object()), ok("smart"));
    EXPECT_EQ(s->resolve("ai_notify_strictness_set", Value{{"strictness", "contactsOnly"}}),
              ok("contactsOnly"));
    EXPECT_EQ(s->resolve("ai_notify_strictness_get", Value::object()), ok("contactsOnly"));
    // An unknown name and a missing one are both rejected, and the read after the loop shows that
    // neither changed the value in force.
    for (const Value& bad : {Value{{"strictness", "none"}}, Value::object()}) {
      EXPECT_TRUE(s->call("ai_notify_strictness_set", bad).contains("reject")) << bad.dump();
    }
    EXPECT_EQ(s->resolve("ai_notify_strictness_get", Value::object()), ok("contactsOnly"));
    EXPECT_EQ(s->finish(), 0);
  }
  EXPECT_EQ(stored(), "\"contactsOnly\"");
  {
    auto s = start();
    EXPECT_EQ(s->resolve("ai_notify_strictness_get", Value::object()), ok("contactsOnly"));
    // No strictness is passed, so the reason proves that the filter itself uses the restored value
    // and not only the get command.
    EXPECT_EQ(
        s->resolve("ai_notify_filter", Value{{"candidates", Value::array({candidate("x?")})}}),
        ok(Value::array({Value{{"notify", false}, {"reason", "contacts-only + 非联系人"}}})));
    EXPECT_EQ(s->finish(), 0);
  }
  // A stored name outside the three leaves smart in force.
  ASSERT_TRUE(kiv::store::store_put_setting(store(), "notifyStrictness", "\"loud\""));
  {
    auto s = start();
    EXPECT_EQ(s->resolve("ai_notify_strictness_get", Value::object()), ok("smart"));
    EXPECT_EQ(s->finish(), 0);
  }
}

TEST_F(NotifyCommands, FailedWriteKeepsThePreviousValue) {
  {
    auto s = start();
    // Writes a value other than the default first; otherwise a kept value could not be told from a
    // fall back to smart.
    EXPECT_EQ(s->resolve("ai_notify_strictness_set", Value{{"strictness", "all"}}), ok("all"));
    EXPECT_EQ(s->finish(), 0);
  }
  {
    // The triggers abort inserts as well as updates, so the write fails whichever way it is made,
    // while reading at the next start still works.
    auto db = store();
    ASSERT_TRUE(
        kiv::store::execute_batch(db,
                                  "CREATE TRIGGER no_writes BEFORE UPDATE ON ai_settings BEGIN "
                                  "SELECT RAISE(ABORT, 'read only'); END; "
                                  "CREATE TRIGGER no_inserts BEFORE INSERT ON ai_settings BEGIN "
                                  "SELECT RAISE(ABORT, 'read only'); END;"));
  }
  auto s = start();
  EXPECT_EQ(s->resolve("ai_notify_strictness_get", Value::object()), ok("all"));
  EXPECT_EQ(
      s->resolve("ai_notify_strictness_set", Value{{"strictness", "smart"}}),
      Value::parse(R"({"ok":false,"error":{"code":"STORAGE","message":"无法保存通知设置"}})"));
  // The value in memory must not run ahead of the file: after the failed write both still say
  // "all", and the last check reads the file.
  EXPECT_EQ(s->resolve("ai_notify_strictness_get", Value::object()), ok("all"));
  EXPECT_EQ(s->finish(), 0);
  EXPECT_EQ(stored(), "\"all\"");
}

}  // namespace
