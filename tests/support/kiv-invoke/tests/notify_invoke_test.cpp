// The notification commands through kiv-invoke on a real store file: the
// filter's argument checks and decisions, and the strictness kept in memory
// and under "notifyStrictness" across a restart.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_value.h"
#include "mail-core/store/schema.h"
#include "mail-core/store/settings.h"
#include "tests/support/kiv-invoke/tests/invoke_session.h"
#include "tests/support/servers/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kiv::json::Value;
using kiv::testing::InvokeSession;

Value ok(Value data) { return Value{{"ok", true}, {"data", std::move(data)}}; }

Value candidate(std::string subject, bool contact = false) {
  return Value{{"messageId", "m"},   {"fromAddr", "a@example.test"},
               {"subject", subject}, {"preview", ""},
               {"class", nullptr},   {"isContact", contact}};
}

class NotifyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = kiv::testing::TempDir::create("kiv-notify-home");
    ASSERT_TRUE(dir) << dir.error();
    home_.emplace(std::move(*dir));
    fs::create_directories(db().parent_path());
  }

  fs::path db() const { return kiv::testing::store_file_in(home_->path()); }

  kiv::store::MailStore store() const {
    auto store = kiv::store::open_and_migrate_store(db().parent_path().string());
    EXPECT_TRUE(store);
    return std::move(*store);
  }
  std::optional<std::string> stored() const {
    auto got = kiv::store::store_get_setting(store(), "notifyStrictness");
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }

  std::unique_ptr<InvokeSession> start() {
    auto s = std::make_unique<InvokeSession>(
        KIV_INVOKE_BIN, std::vector<std::string>{"XDG_DATA_HOME=" + home_->path().string()});
    EXPECT_TRUE(s->running());
    return s;
  }

  std::optional<kiv::testing::TempDir> home_;
};

TEST_F(NotifyCommands, FilterChecksItsArgumentsAndDecidesEachCandidate) {
  auto s = start();
  EXPECT_EQ(s->resolve("ai_notify_filter", Value{{"candidates", Value::array()}}),
            ok(Value::array()));
  Value no_contact = candidate("x");
  no_contact.erase("isContact");
  Value spam = candidate("x");
  spam["class"] = "spam";
  for (const Value& bad : {no_contact, spam}) {
    SCOPED_TRACE(bad.dump());
    Value answer = s->call("ai_notify_filter", Value{{"candidates", Value::array({bad})}});
    EXPECT_EQ(answer.count("resolve"), 0u) << answer.dump();
    EXPECT_TRUE(answer.contains("reject")) << answer.dump();
  }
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
    EXPECT_EQ(s->resolve("ai_notify_strictness_get", Value::object()), ok("smart"));
    EXPECT_EQ(s->resolve("ai_notify_strictness_set", Value{{"strictness", "contactsOnly"}}),
              ok("contactsOnly"));
    EXPECT_EQ(s->resolve("ai_notify_strictness_get", Value::object()), ok("contactsOnly"));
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
    EXPECT_EQ(s->resolve("ai_notify_strictness_set", Value{{"strictness", "all"}}), ok("all"));
    EXPECT_EQ(s->finish(), 0);
  }
  {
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
  EXPECT_EQ(s->resolve("ai_notify_strictness_get", Value::object()), ok("all"));
  EXPECT_EQ(s->finish(), 0);
  EXPECT_EQ(stored(), "\"all\"");
}

}  // namespace
