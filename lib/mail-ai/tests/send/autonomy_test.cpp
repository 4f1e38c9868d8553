// The autonomy config: which whitelist entries survive cleaning and how,
// the object and array forms it reads (and what it refuses), the two
// writers' key orders, the cell behind the autonomy lock, and the settings
// import and export of the back end.
#include "mail-ai/send/autonomy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "mail-ai/ai_hooks.h"

namespace kiv::ai {
namespace {

using json::Value;

// Builds the expected value of a surviving row, so that it sits in the same optional column as
// std::nullopt. The text is stored as given, so a row has to spell out the cleaned form itself.
std::optional<WhitelistEntry> kept(std::string value, bool domain) {
  return WhitelistEntry{std::move(value), domain};
}

// Runs one entry at a time through normalize_whitelist_entry, without the cell or the JSON reader.
// The flag picks the rules: an address needs text before its at sign and a dot further on that
// does not come first, while a domain needs a dot and comes back with an at sign in front. Thus
// "ann@.example.com" is dropped as an address, yet ".com" is kept as the domain "@.com".
TEST(Autonomy, WhitelistEntryTable) {
  struct Case {
    const char* value;
    bool domain;
    // Empty means that the entry is dropped, not repaired.
    std::optional<WhitelistEntry> expected;
  };
  const Case cases[] = {
      // Addresses.
      {"  Ann@Example.COM ", false, kept("ann@example.com", false)},
      {"\u3000ann@x.test\u00a0", false, kept("ann@x.test", false)},
      {"ann@example", false, std::nullopt},
      {"@example.com", false, std::nullopt},
      {"ann@", false, std::nullopt},
      {"ann@.example.com", false, std::nullopt},
      {"ann.example.com", false, std::nullopt},
      {"a@b@c.d", false, kept("a@b@c.d", false)},
      {"a@b@cd", false, std::nullopt},
      {"ÄNN@Exämple.COM", false, kept("Änn@exämple.com", false)},
      {"", false, std::nullopt},
      {" \t\u3000", false, std::nullopt},
      // Domains.
      {"Example.COM", true, kept("@example.com", true)},
      {" @Example.COM ", true, kept("@example.com", true)},
      {"@ example.com", true, kept("@example.com", true)},
      {"@@example.com", true, kept("@@example.com", true)},
      {"@", true, std::nullopt},
      {" @ \u3000", true, std::nullopt},
      {"   ", true, std::nullopt},
      {"localhost", true, std::nullopt},
      {"@localhost", true, std::nullopt},
      {".com", true, kept("@.com", true)},
      {"ann@example.com", true, kept("@ann@example.com", true)},
      {"ÄBC.De", true, kept("@Äbc.de", true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + (c.domain ? " (domain)" : " (address)"));
    // Comparing whole optionals checks survival, text and flag in one step.
    EXPECT_EQ(normalize_whitelist_entry(c.value, c.domain), c.expected);
  }
}

// The reader takes a config whole or not at all: one malformed entry refuses everything, unlike
// cleaning, which drops a bad entry and keeps its neighbours. In the object form the level may be
// missing or null, but the whitelist must be an array. Members with unknown names are passed over,
// whereas an array form must have exactly two items.
TEST(Autonomy, ReadsObjectAndArrayFormsAndRefusesTheRest) {
  const WhitelistEntry addr{"a@b.test", false};
  // The missing at sign is deliberate for these rows: cleaning would turn the value into
  // "@b.test", so finding "b.test" again shows that reading changes nothing.
  const WhitelistEntry dom{"b.test", true};
  struct Case {
    std::string text;
    std::optional<AutonomyConfig> expected;
  };
  // A level reads either as a name or as an object whose one key is the name and whose value is
  // null. So {"confirmAll":null} is accepted, while the same key with 1, or two keys together, is
  // refused. Names are matched by exact case, which is why "ConfirmAll" fails.
  const Case cases[] = {
      {R"({"level":"confirmSend","whitelist":[]})", AutonomyConfig{AutonomyLevel::confirmSend, {}}},
      {R"({"whitelist":[],"level":"whitelistAuto"})",
       AutonomyConfig{AutonomyLevel::whitelistAuto, {}}},
      {R"({"whitelist":[]})", AutonomyConfig{}},
      {R"({"level":null,"whitelist":[],"note":1})", AutonomyConfig{}},
      {R"({"level":{"confirmAll":null},"whitelist":[]})",
       AutonomyConfig{AutonomyLevel::confirmAll, {}}},
      {R"({"whitelist":[{"domainRule":false,"value":"a@b.test","x":[1]},["b.test",true]]})",
       AutonomyConfig{std::nullopt, {addr, dom}}},
      // Positional forms, kept as given (cleaning is the setter's).
      {R"([null,[["a@b.test",false]]])", AutonomyConfig{std::nullopt, {addr}}},
      {R"(["confirmSend",[{"value":"b.test","domainRule":true}]])",
       AutonomyConfig{AutonomyLevel::confirmSend, {dom}}},
      {R"({"whitelist":[[" X ",false],[" X ",false]]})",
       AutonomyConfig{std::nullopt, {{" X ", false}, {" X ", false}}}},
      // Refused as a whole.
      {R"({"level":"ConfirmAll","whitelist":[]})", std::nullopt},
      {R"({"level":"confirmAll"})", std::nullopt},
      {R"({"level":1,"whitelist":[]})", std::nullopt},
      {R"({"level":{"confirmAll":1},"whitelist":[]})", std::nullopt},
      {R"({"level":{"confirmAll":null,"confirmSend":null},"whitelist":[]})", std::nullopt},
      {R"({"whitelist":null})", std::nullopt},
      {R"({"whitelist":{}})", std::nullopt},
      {R"({"whitelist":[{"value":"a@b.test"}]})", std::nullopt},
      {R"({"whitelist":[{"value":"a@b.test","domainRule":1}]})", std::nullopt},
      {R"({"whitelist":[{"value":"a@b.test","domainRule":"true"}]})", std::nullopt},
      {R"({"whitelist":[{"value":7,"domainRule":true}]})", std::nullopt},
      {R"({"whitelist":[["a@b.test"]]})", std::nullopt},
      {R"({"whitelist":[["a@b.test",false,1]]})", std::nullopt},
      {R"({"whitelist":["a@b.test"]})", std::nullopt},
      {"[null]", std::nullopt},
      {"[]", std::nullopt},
      {"[null,[],1]", std::nullopt},
      {"null", std::nullopt},
      {R"("confirmAll")", std::nullopt},
      {"5", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The parse result is dereferenced unchecked, so a row's text must be valid JSON; a refusal
    // then comes from the config reader and not from the parser.
    auto read = read_autonomy_config(*json::parse_strict(c.text));
    if (c.expected) {
      // Guards the dereference below. A failure here ends the whole test, so later rows are not
      // run.
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.expected);
    } else {
      EXPECT_FALSE(read);
    }
  }
  // The refused rows above look at failure alone; this one pins the wording, which names the field
  // the entry lacks.
  EXPECT_EQ(
      read_autonomy_config(Value{{"whitelist", Value::array({Value{{"value", "a"}}})}}).error(),
      "missing field `domainRule`");
}

// The two writers differ inside an entry: one puts value before domainRule, the other sorts the
// keys and so reverses them. At the top level both give level, then whitelist, which is already
// the sorted order.
TEST(Autonomy, WritersKeyOrders) {
  const AutonomyConfig config{AutonomyLevel::whitelistAuto,
                              {{"@b.test", true}, {"a@b.test", false}}};
  EXPECT_EQ(json::write_ordered(autonomy_config_to_json(config)),
            R"({"level":"whitelistAuto","whitelist":[{"value":"@b.test","domainRule":true},)"
            R"({"value":"a@b.test","domainRule":false}]})");
  EXPECT_EQ(json::write_ordered(autonomy_config_to_sorted_json(config)),
            R"({"level":"whitelistAuto","whitelist":[{"domainRule":true,"value":"@b.test"},)"
            R"({"domainRule":false,"value":"a@b.test"}]})");
  // An absent level is written as null instead of being left out.
  EXPECT_EQ(json::write_ordered(autonomy_config_to_json(AutonomyConfig{})),
            R"({"level":null,"whitelist":[]})");
  // What either writer gives reads back as it was.
  EXPECT_EQ(read_autonomy_config(autonomy_config_to_json(config)), config);
  // Reading back the sorted form shows that the reader does not depend on the order of keys.
  EXPECT_EQ(read_autonomy_config(autonomy_config_to_sorted_json(config)), config);
  EXPECT_EQ(read_autonomy_config(autonomy_config_to_sorted_json(AutonomyConfig{})),
            AutonomyConfig{});
}

// Follows one AiHooks through set, restore and a poisoned lock; the steps share its state, so
// their order matters.
TEST(Autonomy, CellCleansOnSetAndKeepsItsValueWhenBroken) {
  AiHooks hooks;
  EXPECT_EQ(hooks.get_ai_autonomy(), AutonomyConfig{});
  // Absent level becomes confirmAll; all entries unusable leaves none.
  auto set = hooks.set_ai_autonomy(AutonomyConfig{std::nullopt, {{"x", false}, {"@", true}}});
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (AutonomyConfig{AutonomyLevel::confirmAll, {}}));
  // A get answers the cleaned config that the set returned, not the one passed in.
  EXPECT_EQ(hooks.get_ai_autonomy(), *set);

  // Order and duplicates kept; case spellings fold to one value each.
  set = hooks.set_ai_autonomy(
      AutonomyConfig{AutonomyLevel::whitelistAuto,
                     {{"B@x.test", false}, {"bad", false}, {"b@X.test", false}, {"x.test", true}}});
  ASSERT_TRUE(set);
  const AutonomyConfig folded{AutonomyLevel::whitelistAuto,
                              {{"b@x.test", false}, {"b@x.test", false}, {"@x.test", true}}};
  EXPECT_EQ(*set, folded);

  // An undo puts back exactly what a get answered, absent level included.
  ASSERT_TRUE(hooks.restore_ai_autonomy(AutonomyConfig{}));
  // Passing the same empty config to the setter would have left confirmAll here; the restore keeps
  // the level absent.
  EXPECT_EQ(hooks.get_ai_autonomy(), AutonomyConfig{});
  // Puts a config other than the default in force before the lock is broken.
  ASSERT_TRUE(hooks.set_ai_autonomy(folded));

  hooks.poison_ai_autonomy();
  const AiError broken{"INTERNAL", "lock"};
  // With the lock poisoned, get, set and restore report the same error instead of answering a
  // default.
  EXPECT_EQ(hooks.get_ai_autonomy().error(), broken);
  EXPECT_EQ(hooks.set_ai_autonomy(AutonomyConfig{}).error(), broken);
  EXPECT_EQ(hooks.restore_ai_autonomy(AutonomyConfig{}).error(), broken);
  // The export leaves the member out (the next save keeps the stored row);
  // the other members are still there.
  AiSettingsRecord exported = hooks.export_hook_settings_state();
  EXPECT_FALSE(exported.autonomy);
  EXPECT_EQ(exported.notifyStrictness, "smart");
  EXPECT_TRUE(exported.glossary);
}

// Stored settings go through the same cleaning as the setter, and what is exported has sorted
// keys. A value that cannot be read is ignored, which in a new AiHooks leaves the default config.
TEST(Autonomy, SettingsImportCleansAndExportSortsKeys) {
  struct Case {
    const char* name;
    // Empty means that the record has no autonomy member at all.
    std::optional<Value> stored;
    Value exported;
  };
  // The export of an untouched config. Its null level tells an ignored import from an accepted one
  // without a level, which exports confirmAll.
  const Value none{{"level", nullptr}, {"whitelist", Value::array()}};
  const std::vector<Case> cases = {
      {"one valid, one invalid entry",
       Value{{"level", "confirmSend"},
             {"whitelist", Value::array({Value{{"value", " Ann@X.Test "}, {"domainRule", false}},
                                         Value{{"value", "nobody"}, {"domainRule", false}}})}},
       Value{{"level", "confirmSend"},
             {"whitelist", Value::array({Value{{"domainRule", false}, {"value", "ann@x.test"}}})}}},
      {"no level", Value{{"whitelist", Value::array({Value::array({"@Y.test", true})})}},
       Value{{"level", "confirmAll"},
             {"whitelist", Value::array({Value{{"domainRule", true}, {"value", "@y.test"}}})}}},
      {"array form", Value::array({"whitelistAuto", Value::array()}),
       Value{{"level", "whitelistAuto"}, {"whitelist", Value::array()}}},
      {"absent", std::nullopt, none},
      {"a level in another case", Value{{"level", "CONFIRMSEND"}, {"whitelist", Value::array()}},
       none},
      {"an entry with a number flag",
       Value{{"whitelist", Value::array({Value{{"value", "a@b.test"}, {"domainRule", 1}}})}}, none},
      {"a text", Value("confirmSend"), none},
      {"a number", Value(2), none},
      {"a boolean", Value(true), none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each row, so that an ignored import cannot show the config of the row
    // before.
    AiHooks hooks;
    AiSettingsRecord record;
    record.autonomy = c.stored;
    // Differs from the "smart" that the previous test exports without importing anything, so
    // finding it again proves that it was imported.
    record.notifyStrictness = "contactsOnly";
    record.glossary = std::vector<GlossaryTerm>{{"a", "b"}};
    record.rebuildCursor = RebuildCursor{"m", 1, 2, 3, true};
    hooks.load_hook_settings_state(record);
    const AiSettingsRecord exported = hooks.export_hook_settings_state();
    ASSERT_TRUE(exported.autonomy);
    // Comparing written text instead of values makes the order of keys count.
    EXPECT_EQ(json::write_ordered(*exported.autonomy), json::write_ordered(c.exported));
    // A member that does not read is ignored alone.
    EXPECT_EQ(exported.notifyStrictness, "contactsOnly");
    EXPECT_EQ(exported.glossary, record.glossary);
    EXPECT_EQ(exported.rebuildCursor, record.rebuildCursor);
  }

  // An unreadable value leaves a config already in force as it was.
  AiHooks hooks;
  ASSERT_TRUE(hooks.set_ai_autonomy(AutonomyConfig{AutonomyLevel::confirmSend, {}}));
  AiSettingsRecord bad;
  // The level is readable but the whitelist is missing, so the whole value is refused; taking the
  // level alone would replace confirmSend below.
  bad.autonomy = Value{{"level", "whitelistAuto"}};
  hooks.load_hook_settings_state(bad);
  EXPECT_EQ(hooks.get_ai_autonomy(), (AutonomyConfig{AutonomyLevel::confirmSend, {}}));
  EXPECT_EQ(hooks.export_hook_settings_state().rebuildCursor, std::nullopt);
}

}  // namespace
}  // namespace kiv::ai
