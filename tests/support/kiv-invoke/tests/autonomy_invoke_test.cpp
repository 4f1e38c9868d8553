// The autonomy commands through kiv-invoke on a real store file: the
// config before anything was set, the "cfg" forms the set command reads
// and the cleaned config it answers (the same a following get reads),
// refusals that change nothing, the cleaned config and the notification
// strictness surviving a restart, and a store that refuses the autonomy
// row: STORAGE, the previous level in force, also after a restart.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "tests/support/kiv-invoke/tests/invoke_fixture.h"

namespace {

using kiv::json::Value;

// The envelope of a successful reply; the comparisons below cover it together with the data.
Value au_ok(Value data) { return Value{{"ok", true}, {"data", std::move(data)}}; }
Value au_entry(const char* value, bool domain) {
  return Value{{"value", value}, {"domainRule", domain}};
}
// A null level is what a get answers while no usable config is stored; the whitelist is then
// empty.
Value au_config(Value level, Value whitelist = Value::array()) {
  return Value{{"level", std::move(level)}, {"whitelist", std::move(whitelist)}};
}

class AutonomyInvoke : public kiv::testing::InvokeFixture {};

TEST_F(AutonomyInvoke, CfgFormsAnswerTheCleanedConfigAGetReadsBack) {
  auto s = start();
  // Nothing has been set yet, so the level is null. A set without a level behaves differently: it
  // stores "confirmAll", as the first case shows.
  EXPECT_EQ(s->resolve("ai_autonomy_get", Value::object()), au_ok(au_config(nullptr)));

  struct Case {
    const char* name;
    Value cfg;
    Value stored;
  };
  const Case cases[] = {
      {"no level", Value{{"whitelist", Value::array()}}, au_config("confirmAll")},
      {"entries cleaned, unusable ones dropped, order and duplicates kept",
       Value{{"level", "whitelistAuto"},
             {"note", "ignored"},
             {"whitelist",
              Value::array({au_entry("  Boss@Example.COM ", false),
                            au_entry("no-at-sign.test", false), au_entry("Example.ORG", true),
                            au_entry("ann@nodot", false), au_entry("@Example.ORG", true),
                            au_entry("boss@example.com", false)})}},
       au_config(
           "whitelistAuto",
           Value::array({au_entry("boss@example.com", false), au_entry("@example.org", true),
                         au_entry("@example.org", true), au_entry("boss@example.com", false)}))},
      {"every entry dropped",
       Value{{"level", "confirmSend"}, {"whitelist", Value::array({au_entry("@", true)})}},
       au_config("confirmSend")},
      {"array forms",
       Value::array({"confirmSend", Value::array({Value::array({"A@B.test", false})})}),
       au_config("confirmSend", Value::array({au_entry("a@b.test", false)}))},
      {"level as a one-key object",
       Value{{"level", Value{{"whitelistAuto", nullptr}}}, {"whitelist", Value::array()}},
       au_config("whitelistAuto")},
      {"null level", Value::array({nullptr, Value::array()}), au_config("confirmAll")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s->resolve("ai_autonomy_set", Value{{"cfg", c.cfg}}), au_ok(c.stored));
    // The get shows that the cleaned form is what was kept, not merely what the set replied.
    EXPECT_EQ(s->resolve("ai_autonomy_get", Value::object()), au_ok(c.stored));
  }

  // The replies' own member order, "value" before "domainRule" (the stored
  // form is key-sorted, these are not).
  const char* written =
      R"({"level":"whitelistAuto","whitelist":[{"value":"@example.com","domainRule":true}]})";
  // The array form goes by position: the level, then the whitelist, whose entries are pairs of
  // value and domainRule.
  const Value domain_cfg{
      {"cfg",
       Value::array({"whitelistAuto", Value::array({Value::array({"Example.COM", true})})})}};
  EXPECT_EQ(s->resolve("ai_autonomy_set", domain_cfg)["data"].dump(), written);
  EXPECT_EQ(s->resolve("ai_autonomy_get", Value::object())["data"].dump(), written);
  // Puts a known config in place for the refusals below: the null level is stored as "confirmAll"
  // with an empty whitelist.
  EXPECT_TRUE(
      s->resolve("ai_autonomy_set", Value{{"cfg", Value::array({nullptr, Value::array()})}})["ok"]
          .get<bool>());

  // Refusals: the shell's invalid-arguments error, nothing changes.
  const Value before = au_config("confirmAll");
  // The sets above have created the row, so there is a value to take. Its raw text is kept so that
  // even a rewrite of it would show.
  const std::string row = *setting("autonomy");
  // In order: a level in the wrong letter case, an entry without domainRule next to a good one,
  // domainRule as a string, an array too short and one too long, a missing whitelist, a bare
  // string, and no cfg at all. An entry with an unusable value is merely dropped, but a wrong
  // shape refuses the whole config.
  const Value refused[] = {
      Value{{"cfg", Value{{"level", "ConfirmAll"}, {"whitelist", Value::array()}}}},
      Value{{"cfg", Value{{"level", "confirmSend"},
                          {"whitelist", Value::array({au_entry("a@b.test", false),
                                                      Value{{"value", "c@d.test"}}})}}}},
      Value{{"cfg", Value{{"whitelist",
                           Value::array({Value{{"value", "a@b.test"}, {"domainRule", "true"}}})}}}},
      Value{{"cfg", Value::array({"confirmSend"})}},
      Value{{"cfg", Value::array({"confirmSend", Value::array(), 1})}},
      Value{{"cfg", Value{{"level", "confirmSend"}}}},
      Value{{"cfg", "whitelistAuto"}},
      Value::object(),
  };
  for (const Value& args : refused) {
    SCOPED_TRACE(args.dump());
    const Value answer = s->call("ai_autonomy_set", args);
    ASSERT_TRUE(answer.contains("reject")) << answer.dump();
    // Only the start is compared, because what follows it is the detail of the single refusal.
    EXPECT_TRUE(answer["reject"].get<std::string>().starts_with(
        "invalid args `cfg` for command `ai_autonomy_set`: "))
        << answer.dump();
    EXPECT_EQ(s->resolve("ai_autonomy_get", Value::object()), au_ok(before));
  }
  EXPECT_EQ(setting("autonomy"), row);
  EXPECT_EQ(s->finish(), 0);
}

TEST_F(AutonomyInvoke, CleanedConfigAndStrictnessSurviveARestart) {
  const Value cleaned = au_config(
      "whitelistAuto", Value::array({au_entry("@example.com", true), au_entry("a@b.test", false)}));
  {
    // The session ends with this block, so the second one can answer only from what the store file
    // kept.
    auto s = start();
    ASSERT_EQ(s->resolve("ai_notify_strictness_set", Value{{"strictness", "contactsOnly"}}),
              au_ok("contactsOnly"));
    const Value cfg{
        {"level", "whitelistAuto"},
        {"whitelist", Value::array({au_entry(" @Example.COM", true), au_entry("bad", false),
                                    au_entry("A@B.test", false)})}};
    // "bad" has no "@" and is dropped, and " @Example.COM" is trimmed without getting a second
    // "@".
    ASSERT_EQ(s->resolve("ai_autonomy_set", Value{{"cfg", cfg}}), au_ok(cleaned));
    // Stored key-sorted, with the rest of the back end's settings.
    EXPECT_EQ(setting("autonomy"),
              R"({"level":"whitelistAuto","whitelist":[{"domainRule":true,"value":"@example.com"},)"
              R"({"domainRule":false,"value":"a@b.test"}]})");
    // The value is stored as JSON, hence the quotes inside the string.
    EXPECT_EQ(setting("notifyStrictness"), "\"contactsOnly\"");
    EXPECT_EQ(s->finish(), 0);
  }
  auto s = start();
  EXPECT_EQ(s->resolve("ai_autonomy_get", Value::object()), au_ok(cleaned));
  EXPECT_EQ(s->resolve("ai_notify_strictness_get", Value::object()), au_ok("contactsOnly"));
  EXPECT_EQ(s->finish(), 0);
}

TEST_F(AutonomyInvoke, StoredValueIsCleanedAtStartAndABadOneIgnoredAlone) {
  write_store(
      "INSERT INTO ai_settings(key, value) VALUES "
      "('autonomy', '[\"confirmSend\",[[\" X@Y.test \",false],[\"nodot\",true]]]'), "
      "('notifyStrictness', '\"contactsOnly\"')");
  {
    auto s = start();
    EXPECT_EQ(s->resolve("ai_autonomy_get", Value::object()),
              au_ok(au_config("confirmSend", Value::array({au_entry("x@y.test", false)}))));
    EXPECT_EQ(s->finish(), 0);
  }
  write_store(
      "UPDATE ai_settings SET value = '{\"level\":\"CONFIRMSEND\",\"whitelist\":[]}' "
      "WHERE key = 'autonomy'");
  auto s = start();
  // The level's letter case counts on loading too. The whole row is ignored, so the answer is the
  // null level of a config never set, not "confirmAll".
  EXPECT_EQ(s->resolve("ai_autonomy_get", Value::object()), au_ok(au_config(nullptr)));
  EXPECT_EQ(s->resolve("ai_notify_strictness_get", Value::object()), au_ok("contactsOnly"));
  EXPECT_EQ(s->finish(), 0);
}

TEST_F(AutonomyInvoke, RefusedWriteAnswersStorageAndKeepsThePreviousLevel) {
  const Value careful = au_config("confirmSend", Value::array({au_entry("a@b.test", false)}));
  {
    auto s = start();
    // This first set must come before the trigger: the trigger fires on UPDATE only, and the
    // insertion of a new row would get past it.
    ASSERT_EQ(s->resolve("ai_autonomy_set", Value{{"cfg", careful}}), au_ok(careful));
    const std::string row = *setting("autonomy");
    write_store(
        "CREATE TRIGGER refuse_autonomy BEFORE UPDATE ON ai_settings "
        "WHEN NEW.key = 'autonomy' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // A well-formed config with a usable entry, so that the write is the one step that can fail.
    const Value bold{{"level", "whitelistAuto"},
                     {"whitelist", Value::array({au_entry("evil.test", true)})}};
    // A failed write resolves with an error value, whereas a malformed cfg is rejected.
    EXPECT_EQ(s->resolve("ai_autonomy_set", Value{{"cfg", bold}}),
              (Value{{"ok", false},
                     {"error", Value{{"code", "STORAGE"}, {"message", "无法保存 AI 设置"}}}}));
    // The running session must not have taken over the new level before the save succeeded.
    EXPECT_EQ(s->resolve("ai_autonomy_get", Value::object()), au_ok(careful));
    EXPECT_EQ(setting("autonomy"), row);
    EXPECT_EQ(s->finish(), 0);
  }
  // The trigger is still in the store file; a start only has to read the row to bring the earlier
  // config back.
  auto s = start();
  EXPECT_EQ(s->resolve("ai_autonomy_get", Value::object()), au_ok(careful));
  EXPECT_EQ(s->finish(), 0);
}

}  // namespace
