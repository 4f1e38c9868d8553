// The model configuration and AI settings commands through kiv-invoke on a
// real store file: validation refusals, the stored row, a store that
// refuses the write (the previous configuration comes back), withdrawing
// reviews, a restart putting the stored row in force with its start-up
// line, a changed review list cancelling registered executions, and the
// settings and glossary commands.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "base/json.h"
#include "mail-core/store/schema.h"
#include "mail-core/store/settings.h"
#include "tests/support/kiv-invoke/tests/invoke_fixture.h"

namespace {

namespace fs = std::filesystem;
using kiv::json::Value;
using kiv::testing::InvokeSession;

Value cfg_ok(Value data) { return Value{{"ok", true}, {"data", std::move(data)}}; }
Value cfg_failed(const char* code, const char* message) {
  return Value{{"ok", false}, {"error", Value{{"code", code}, {"message", message}}}};
}

Value cfg_slot(const char* provider = "", const char* model = "", const char* url = "",
               const char* format = "") {
  return Value{{"providerId", provider}, {"modelId", model}, {"baseUrl", url}, {"format", format}};
}
Value cfg_byok(const char* model = "gpt-4o-mini") {
  return cfg_slot("openai", model, "https://api.openai.com/v1", "openai_chat");
}
Value cfg_config(Value assistant, Value reviews = Value::array()) {
  Value c{
      {"assistant", std::move(assistant)}, {"summarizer", cfg_slot()}, {"embedding", cfg_slot()}};
  if (!reviews.empty()) c["cloudDataReviews"] = std::move(reviews);
  return c;
}

class AiSettingsInvoke : public kiv::testing::InvokeFixture {
 protected:
  void sql(const std::string& text) const {
    auto done = kiv::store::execute_batch(store(), text);
    ASSERT_TRUE(done) << text;
  }
};

TEST_F(AiSettingsInvoke, ConfigIsValidatedStoredRestoredAndRolledBack) {
  const Value first = cfg_config(cfg_byok(), Value::array({"r1", "r2", "r1"}));
  {
    auto s = start();
    EXPECT_EQ(s->resolve("ai_config_get", Value::object()), cfg_ok(cfg_config(cfg_slot())));
    EXPECT_TRUE(s->call("ai_config_set", Value::object()).contains("reject"));

    // Refusals change nothing.
    EXPECT_EQ(s->resolve("ai_config_set", Value{{"cfg", cfg_config(cfg_byok(" "))}}),
              cfg_failed("INVALID_ARGUMENT", "assistant 槽位配置不完整：缺少模型"));
    EXPECT_EQ(setting("modelConfig"), std::nullopt);

    // An extra key is dropped from the answer and the row.
    Value extra = first;
    extra["note"] = "x";
    extra["assistant"]["note"] = "y";
    EXPECT_EQ(s->resolve("ai_config_set", Value{{"cfg", extra}}), cfg_ok(first));
    EXPECT_EQ(setting("modelConfig"), kiv::json::write_ordered(first));

    // Both copies of a withdrawn id go; unknown ids are ignored.
    const Value revoked = cfg_config(cfg_byok(), Value::array({"r2"}));
    EXPECT_EQ(
        s->resolve("ai_cloud_reviews_revoke", Value{{"reviewIds", Value::array({"r1", "zz"})}}),
        cfg_ok(revoked));
    EXPECT_EQ(s->resolve("ai_cloud_reviews_revoke", Value{{"reviewIds", Value::array()}}),
              cfg_ok(revoked));
    EXPECT_EQ(setting("modelConfig"), kiv::json::write_ordered(revoked));

    // A store that refuses the row: STORAGE, and the previous configuration
    // is in force again.
    sql("CREATE TRIGGER refuse_model_config BEFORE UPDATE ON ai_settings "
        "WHEN NEW.key = 'modelConfig' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(s->resolve("ai_config_set", Value{{"cfg", cfg_config(cfg_byok("other"))}}),
              cfg_failed("STORAGE", "无法保存模型设置"));
    EXPECT_EQ(s->resolve("ai_config_get", Value::object()), cfg_ok(revoked));
    EXPECT_EQ(setting("modelConfig"), kiv::json::write_ordered(revoked));
    sql("DROP TRIGGER refuse_model_config");

    EXPECT_EQ(s->resolve("ai_config_set", Value{{"cfg", first}}), cfg_ok(first));
    EXPECT_EQ(s->resolve("ai_voice_cancel", Value{{"id", "not-a-uuid"}}), cfg_ok(nullptr));
    EXPECT_EQ(s->finish(), 0);
  }
  // The next start puts the stored row in force.
  auto s = start();
  EXPECT_EQ(s->resolve("ai_config_get", Value::object()), cfg_ok(first));
  EXPECT_NE(
      s->err_containing("[settings] restored 1 item(s)").find("[settings] restored 1 item(s)"),
      std::string::npos);
  EXPECT_EQ(s->finish(), 0);
}

// Through the real back end: a changed review list raises the registry's
// epoch once and cancels what is registered; a change that keeps the list
// leaves running work alone.
TEST_F(AiSettingsInvoke, ChangedReviewListCancelsRegisteredExecutions) {
  auto s = start();
  Value opened = s->probe("open");
  ASSERT_TRUE(opened.contains("epoch")) << opened.dump();
  const std::uint64_t epoch = opened["epoch"];

  const Value reviewed = cfg_config(cfg_byok(), Value::array({"r1", "r2"}));
  ASSERT_EQ(s->resolve("ai_config_set", Value{{"cfg", reviewed}}), cfg_ok(reviewed));
  EXPECT_EQ(s->probe("look"), (Value{{"epoch", epoch + 1}, {"cancelled", {true}}}));

  Value again = s->probe("open");
  EXPECT_EQ(again["epoch"], epoch + 1);
  const Value same_reviews = cfg_config(cfg_byok("other"), Value::array({"r1", "r2"}));
  ASSERT_EQ(s->resolve("ai_config_set", Value{{"cfg", same_reviews}}), cfg_ok(same_reviews));
  EXPECT_EQ(s->probe("look"), (Value{{"epoch", epoch + 1}, {"cancelled", {true, false}}}));

  ASSERT_EQ(s->resolve("ai_cloud_reviews_revoke", Value{{"reviewIds", Value::array({"r1"})}}),
            cfg_ok(cfg_config(cfg_byok("other"), Value::array({"r2"}))));
  EXPECT_EQ(s->probe("look"), (Value{{"epoch", epoch + 2}, {"cancelled", {true, true}}}));
  EXPECT_EQ(s->finish(), 0);
}

// Every use refuses plain http to another machine ("RefusalsSendNothing"
// in the connection test's suite), so the save does too, with the same
// text and after the configuration's own checks; nothing is stored.
// Loopback http is saved.
TEST_F(AiSettingsInvoke, PlainHttpOffThisMachineIsRefusedWhenSaved) {
  auto s = start();
  const char* kHttps = "端点必须使用 https（http 仅限本机）";
  for (const char* url : {"http://192.168.1.10:8080/v1", "http://127.0.0.1.attacker.example/v1",
                          "http://localhost.attacker.example", "http://[::2]/v1"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(s->resolve("ai_config_set",
                         Value{{"cfg", cfg_config(cfg_slot("p", "m", url, "openai_chat"))}}),
              cfg_failed("INVALID_ARGUMENT", kHttps));
    Value in_embedding = cfg_config(cfg_byok());
    in_embedding["embedding"] = cfg_slot("p", "m", url, "openai_chat");
    EXPECT_EQ(s->resolve("ai_config_set", Value{{"cfg", in_embedding}}),
              cfg_failed("INVALID_ARGUMENT", kHttps));
  }
  Value incomplete = cfg_config(cfg_slot("p", "m", "http://10.0.0.1/v1", "openai_chat"));
  incomplete["summarizer"] = cfg_slot("p", "", "https://api.example.test", "openai_chat");
  EXPECT_EQ(s->resolve("ai_config_set", Value{{"cfg", incomplete}}),
            cfg_failed("INVALID_ARGUMENT", "summarizer 槽位配置不完整：缺少模型"));
  EXPECT_EQ(setting("modelConfig"), std::nullopt);
  EXPECT_EQ(s->resolve("ai_config_get", Value::object()), cfg_ok(cfg_config(cfg_slot())));

  const Value loopback = cfg_config(cfg_slot("p", "m", "http://127.0.0.1:5000/v1", "openai_chat"));
  EXPECT_EQ(s->resolve("ai_config_set", Value{{"cfg", loopback}}), cfg_ok(loopback));
  EXPECT_EQ(setting("modelConfig"), kiv::json::write_ordered(loopback));
  EXPECT_EQ(s->finish(), 0);
}

// A term is a word or a phrase and every text transform carries the whole
// list: longer texts and longer lists are refused by the shell, and the
// stored list stays.
TEST_F(AiSettingsInvoke, OversizedGlossariesAreRefusedByTheDecoder) {
  auto s = start();
  const Value kept = Value::array({Value::array({"a", "b"})});
  ASSERT_EQ(s->resolve("ai_settings_set_glossary", Value{{"terms", kept}}), cfg_ok(true));
  const std::string mib(1 << 20, 't');
  Value huge = Value::array();
  for (int i = 0; i < 4; ++i) huge.push_back(Value::array({mib, mib}));
  EXPECT_EQ(s->call("ai_settings_set_glossary", Value{{"terms", huge}})["reject"],
            "invalid args `terms` for command `ai_settings_set_glossary`: invalid length 1048576, "
            "expected a glossary text of at most 1024 bytes");
  EXPECT_TRUE(s->call("ai_settings_set_glossary",
                      Value{{"terms", Value::array({Value{{"source", "a"},
                                                          {"target", std::string(1025, 't')}}})}})
                  .contains("reject"));
  Value many = Value::array();
  for (int i = 0; i < 1001; ++i) many.push_back(Value::array({"s", "t"}));
  EXPECT_EQ(s->call("ai_settings_set_glossary", Value{{"terms", many}})["reject"],
            "invalid args `terms` for command `ai_settings_set_glossary`: invalid length 1001, "
            "expected a sequence of at most 1000 terms");
  EXPECT_EQ(setting("glossary"), R"([{"source":"a","target":"b"}])");

  Value most = Value::array();
  for (int i = 0; i < 1000; ++i) {
    most.push_back(Value::array({std::string(1024, 's'), std::string(1024, 't')}));
  }
  EXPECT_EQ(s->resolve("ai_settings_set_glossary", Value{{"terms", most}}), cfg_ok(true));
  EXPECT_EQ(s->finish(), 0);
}

TEST_F(AiSettingsInvoke, SettingsCommandsCountAndKeepTheGlossary) {
  const Value all_null = Value{{"modelConfig", nullptr},
                               {"autonomy", nullptr},
                               {"notifyStrictness", nullptr},
                               {"glossary", nullptr},
                               {"rebuildCursor", nullptr}};
  const Value terms = Value::array(
      {Value::array({"a", "b"}), Value{{"source", "c"}, {"target", "d"}, {"note", "n"}}});
  const Value stored_terms = Value::array(
      {Value{{"source", "a"}, {"target", "b"}}, Value{{"source", "c"}, {"target", "d"}}});
  {
    auto s = start();
    EXPECT_EQ(s->resolve("ai_settings_load", Value::object()), cfg_ok(0));
    EXPECT_EQ(s->resolve("ai_settings_snapshot", Value::object()), cfg_ok(all_null));
    EXPECT_EQ(s->resolve("ai_settings_get_glossary", Value::object()), cfg_ok(Value::array()));
    for (const Value& bad :
         {Value::array({Value::array({"a"})}), Value::array({Value::array({"a", "b", "c"})}),
          Value::array({Value{{"source", "a"}}}), Value::array({1}), Value("x")}) {
      SCOPED_TRACE(bad.dump());
      EXPECT_TRUE(s->call("ai_settings_set_glossary", Value{{"terms", bad}}).contains("reject"));
    }
    EXPECT_EQ(setting("glossary"), std::nullopt);

    EXPECT_EQ(s->resolve("ai_settings_set_glossary", Value{{"terms", terms}}), cfg_ok(true));
    EXPECT_EQ(setting("migrated.glossary.v1"), "1");
    EXPECT_EQ(s->resolve("ai_settings_get_glossary", Value::object()), cfg_ok(stored_terms));
    // The back end's settings: autonomy, strictness and the glossary just
    // stored.
    EXPECT_EQ(s->resolve("ai_settings_persist", Value::object()), cfg_ok(3));
    EXPECT_EQ(setting("autonomy"), R"({"level":null,"whitelist":[]})");
    EXPECT_EQ(setting("glossary"), kiv::json::write_ordered(stored_terms));
    EXPECT_EQ(setting("notifyStrictness"), "\"smart\"");
    EXPECT_EQ(setting("modelConfig"), std::nullopt);
    EXPECT_EQ(s->finish(), 0);
  }
  auto st = store();
  ASSERT_TRUE(kiv::store::store_put_setting(st, "autonomy", R"({"level":"x"})"));
  ASSERT_TRUE(kiv::store::store_put_setting(st, "rebuildCursor", R"(["m",1,2,3])"));
  ASSERT_TRUE(kiv::store::store_put_setting(st, "notifyStrictness", "contactsOnly"));
  auto s = start();
  EXPECT_NE(
      s->err_containing("[settings] restored 4 item(s)").find("[settings] restored 4 item(s)"),
      std::string::npos);
  EXPECT_EQ(s->resolve("ai_notify_strictness_get", Value::object()), cfg_ok("contactsOnly"));
  Value snapshot = all_null;
  snapshot["autonomy"] = Value{{"level", "x"}};
  snapshot["notifyStrictness"] = "contactsOnly";
  snapshot["glossary"] = stored_terms;
  snapshot["rebuildCursor"] =
      Value{{"model", "m"}, {"lastUid", 1}, {"done", 2}, {"total", 3}, {"cancelled", false}};
  EXPECT_EQ(s->resolve("ai_settings_snapshot", Value::object()), cfg_ok(snapshot));
  EXPECT_EQ(s->resolve("ai_settings_load", Value::object()), cfg_ok(4));
  EXPECT_EQ(s->finish(), 0);
}

}  // namespace
