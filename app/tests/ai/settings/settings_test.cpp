// The AI settings record on a real store file: how each stored row reads,
// loading into the back end and saving back (counts, the rows touched, a
// poisoned store lock), and the glossary commands.
#include "app/ai/settings/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tests/commands/store_state.h"
#include "base/json.h"
#include "mail-core/store/settings.h"

namespace kiv::app {
namespace {

using json::Value;

// Drives the settings record through a store file in both directions. Rows are written as raw
// text, read back member by member through read_ai_settings_record, loaded into the back end at
// state_->ai_hooks and saved from there again. The glossary commands change the row and the back
// end's copy together. Store and back end both live through a whole test, so later steps depend on
// earlier ones: a save writes what a previous load or command left in the back end, even after the
// rows were deleted.
constexpr const char* kSettingsValidConfig =
    R"({"assistant":{"providerId":"openai","modelId":"m","baseUrl":"https://x.test/v1",)"
    R"("format":"openai_chat"},"summarizer":["","","",""],"embedding":["","","",""],)"
    R"("cloudDataReviews":["r1"]})";

// Each helper holds the store lock only for its own call, which leaves it free for the functions
// under test, since they take the same lock themselves.
class AiSettingsRecordStore : public testing::StoreStateTest {
 protected:
  // A failed ASSERT here leaves only this helper; the calling test records the failure and runs
  // on.
  void put(const std::string& key, const std::string& value) {
    auto guard = state_->store.lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(store::store_put_setting(**guard, key, value));
  }
  // Answers nullopt for an absent row and for a failed read alike, but the failed read is also
  // recorded as a test failure.
  std::optional<std::string> get(const std::string& key) {
    auto guard = state_->store.lock();
    EXPECT_TRUE(guard);
    auto value = store::store_get_setting(**guard, key);
    EXPECT_TRUE(value);
    return value ? *value : std::nullopt;
  }
  // Shows the rows as the record reader sees them, where get returns the stored text unchanged.
  Value snapshot() {
    auto guard = state_->store.lock();
    EXPECT_TRUE(guard);
    return ai::ai_settings_record_to_json(read_ai_settings_record(**guard));
  }
  std::size_t row_count() {
    auto guard = state_->store.lock();
    auto rows = store::store_list_settings(**guard);
    EXPECT_TRUE(rows);
    return rows->size();
  }
};

struct SettingsRowCase {
  // Serves as both the row's key and the name of the record member expected to change.
  const char* key;
  std::string stored;
  Value member;  // null: absent
};

TEST_F(AiSettingsRecordStore, EachStoredRowReadsByItself) {
  // The baseline: a member without a readable row is still present, as null.
  const Value all_null = Value{{"modelConfig", nullptr},
                               {"autonomy", nullptr},
                               {"notifyStrictness", nullptr},
                               {"glossary", nullptr},
                               {"rebuildCursor", nullptr}};
  // Rows that are not the record's change nothing.
  put("mail:network-proxy", R"({"proxyUrl":"http://127.0.0.1:1"})");
  put("gmail_app_password_ai_consent:v2:a", "x");
  put("mail-center:glossary", "[]");  // skipped before parsing
  EXPECT_EQ(snapshot(), all_null);

  const Value ab = Value::array({Value{{"source", "a"}, {"target", "b"}}});
  // 4294967295 is the largest unsigned 32-bit value; the cases below show that one more, a
  // negative number or a fraction makes the whole cursor null.
  const Value cursor = Value{
      {"model", "m"}, {"lastUid", 4294967295u}, {"done", 1}, {"total", 2}, {"cancelled", false}};
  // The members differ in strictness. notifyStrictness and autonomy take text that is not JSON as
  // a plain string, and even the unknown word "loud" is kept. The glossary is all or nothing: one
  // malformed entry drops the list, while an extra "note" is merely left out. Cursors and model
  // entries may be stored as arrays or objects and read as objects, with a missing "cancelled"
  // read as false.
  const std::vector<SettingsRowCase> cases = {
      {"notifyStrictness", "smart", "smart"},
      {"notifyStrictness", "\"smart\"", "smart"},
      {"notifyStrictness", "\"loud\"", "loud"},
      {"notifyStrictness", "1", nullptr},
      {"autonomy", "null", nullptr},
      {"autonomy", "\"text\"", "text"},
      {"autonomy", "not json", "not json"},
      {"autonomy", R"({"level":2,"x":[1]})", Value{{"level", 2}, {"x", Value::array({1})}}},
      {"glossary", R"([["a","b"]])", ab},
      {"glossary", R"([{"source":"a","target":"b","note":"n"}])", ab},
      {"glossary", "[]", Value::array()},
      {"glossary", R"([["a","b"],["c"]])", nullptr},
      {"glossary", R"([["a","b","c"]])", nullptr},
      {"glossary", R"([{"source":"a"}])", nullptr},
      {"glossary", "not json", nullptr},
      {"rebuildCursor", R"({"model":"m","lastUid":4294967295,"done":1,"total":2})", cursor},
      {"rebuildCursor", R"(["m",4294967295,1,2])", cursor},
      {"rebuildCursor", R"({"model":"m","lastUid":4294967296,"done":1,"total":2})", nullptr},
      {"rebuildCursor", R"({"model":"m","lastUid":-1,"done":1,"total":2})", nullptr},
      {"rebuildCursor", R"({"model":"m","lastUid":1.5,"done":1,"total":2})", nullptr},
      {"rebuildCursor", R"(["m",1,2])", nullptr},
      {"modelConfig", kSettingsValidConfig,
       *json::parse_strict(R"({"assistant":{"providerId":"openai","modelId":"m",)"
                           R"("baseUrl":"https://x.test/v1","format":"openai_chat"},)"
                           R"("summarizer":{"providerId":"","modelId":"",)"
                           R"("baseUrl":"","format":""},"embedding":{"providerId":"",)"
                           R"("modelId":"","baseUrl":"","format":""},)"
                           R"("cloudDataReviews":["r1"]})")},
      {"modelConfig", R"({"assistant":1})", nullptr},
  };
  for (const SettingsRowCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.stored);
    // Removes the previous case's rows; a leftover row would fill a member that is expected to be
    // null.
    exec("DELETE FROM ai_settings");
    put(c.key, c.stored);
    // A broken neighbour leaves the member alone.
    if (std::string_view(c.key) != "glossary") put("glossary", "[[1]]");
    // The planted [[1]] must itself read as null, so the tested member is the only one that may
    // differ from the baseline.
    Value expected = all_null;
    expected[c.key] = c.member;
    EXPECT_EQ(snapshot(), expected);
  }
}

TEST_F(AiSettingsRecordStore, LoadCountsMembersAndSaveWritesTheBackEndsOwn) {
  EXPECT_EQ(load_ai_settings_state(*state_), 0u);
  // A configuration that reads but fails validation counts and is declined.
  put("modelConfig",
      R"({"assistant":["kiv-managed","","kiv-managed","kiv_managed"],"summarizer":["","","",""],)"
      R"("embedding":["","","",""]})");
  put("autonomy", R"({"level":1})");
  put("notifyStrictness", "contactsOnly");
  put("glossary", R"([["a","b"]])");
  // The array form in order: model, lastUid, done, total, cancelled. The save below writes it back
  // with lastUid 1, done 2 and total 3.
  put("rebuildCursor", R"(["m",1,2,3,true])");
  // Counts the members that could be read, not those put in force: the model configuration and the
  // autonomy are both included although neither takes effect as stored.
  EXPECT_EQ(load_ai_settings_state(*state_), 5u);
  // The declined configuration leaves the back end with its default one.
  EXPECT_EQ(state_->ai_hooks->get_ai_config(), mail::AiConfig{});
  EXPECT_EQ(state_->ai_hooks->get_notify_strictness(), ai::NotifyStrictness::contactsOnly);
  EXPECT_EQ(state_->ai_hooks->glossary(), (std::vector<ai::GlossaryTerm>{{"a", "b"}}));

  // Four rows, never the model configuration: the stored autonomy did not
  // read, so the initial one is written over it; the cursor as an object.
  exec("DELETE FROM ai_settings WHERE key IN ('notifyStrictness','glossary')");
  // This text is no valid configuration, so finding it unaltered after the save shows that the
  // save did not write this row.
  put("modelConfig", "unchanged");
  auto saved = save_ai_settings_state(*state_);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, 4u);
  // The row was loaded from the bare word and deleted since; the save recreates it from the back
  // end as a quoted JSON string.
  EXPECT_EQ(get("notifyStrictness"), "\"contactsOnly\"");
  EXPECT_EQ(get("glossary"), R"([{"source":"a","target":"b"}])");
  EXPECT_EQ(get("modelConfig"), "unchanged");
  EXPECT_EQ(get("autonomy"), R"({"level":null,"whitelist":[]})");
  EXPECT_EQ(get("rebuildCursor"),
            R"({"model":"m","lastUid":1,"done":2,"total":3,"cancelled":true})");

  // A valid stored configuration is put in force by the load.
  put("modelConfig", kSettingsValidConfig);
  // Five again: this configuration and the four rows the save has just written.
  EXPECT_EQ(load_ai_settings_state(*state_), 5u);
  EXPECT_EQ(state_->ai_hooks->get_ai_config()->cloudDataReviews, std::vector<std::string>{"r1"});
}

TEST_F(AiSettingsRecordStore, GlossaryCommandsAndMarker) {
  EXPECT_EQ(commands::ai_settings_get_glossary(*state_).data(), Value::array());
  // Storing an empty list succeeds and writes "[]", but does not set the migration marker, as the
  // next two checks show.
  EXPECT_EQ(commands::ai_settings_set_glossary(*state_, {}).data(), true);
  EXPECT_EQ(get("glossary"), "[]");
  EXPECT_EQ(get(std::string(kGlossaryMigratedKey)), std::nullopt);

  // Outer spaces, an empty target and a repeated pair all have to survive, because the list is
  // stored without trimming or removing duplicates.
  const std::vector<ai::GlossaryTerm> terms = {{" a ", ""}, {"c", "d"}, {"c", "d"}};
  EXPECT_EQ(commands::ai_settings_set_glossary(*state_, terms).data(), true);
  EXPECT_EQ(get(std::string(kGlossaryMigratedKey)), "1");
  EXPECT_EQ(get("glossary"), R"([{"source":" a ","target":""},{"source":"c","target":"d"},)"
                             R"({"source":"c","target":"d"}])");
  EXPECT_EQ(commands::ai_settings_get_glossary(*state_).data(), ai::glossary_to_json(terms));

  // A later save of the back end's settings keeps the stored list.
  auto saved = save_ai_settings_state(*state_);
  ASSERT_TRUE(saved);
  // The save writes the back end's copy, so this holds only because the set command updated that
  // copy along with the row.
  EXPECT_EQ(get("glossary"), json::write_ordered(ai::glossary_to_json(terms)));
  EXPECT_EQ(commands::ai_settings_set_glossary(*state_, {}).data(), true);
  // Emptying the list afterwards does not take the marker away.
  EXPECT_EQ(get(std::string(kGlossaryMigratedKey)), "1");
  EXPECT_EQ(commands::ai_settings_snapshot(*state_).data()["glossary"], Value::array());

  // A refused write answers false and leaves the back end's copy alone.
  exec(
      "CREATE TRIGGER refuse_glossary BEFORE UPDATE ON ai_settings WHEN NEW.key = 'glossary' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger acts on updates only, so it depends on the glossary row already being there from
  // the calls above.
  EXPECT_EQ(commands::ai_settings_set_glossary(*state_, terms).data(), false);
  // The copy is still the empty list from the last accepted call, not the refused terms.
  EXPECT_EQ(state_->ai_hooks->glossary(), std::vector<ai::GlossaryTerm>{});
}

TEST_F(AiSettingsRecordStore, PoisonedStoreLock) {
  state_->store.poison();
  // Loading treats a poisoned lock as nothing to load and returns 0, whereas saving and the other
  // commands below pass the lock error on.
  EXPECT_EQ(load_ai_settings_state(*state_), 0u);
  const AppError lock_error("INTERNAL", "storage lock");
  EXPECT_EQ(save_ai_settings_state(*state_).error(), lock_error);
  EXPECT_EQ(commands::ai_settings_persist(*state_).error(), lock_error);
  EXPECT_EQ(commands::ai_settings_snapshot(*state_).error(), lock_error);
  EXPECT_EQ(commands::ai_settings_get_glossary(*state_).error(), lock_error);
  EXPECT_EQ(commands::ai_settings_set_glossary(*state_, {{"a", "b"}}).error(), lock_error);
  // The load command likewise answers 0 as ordinary data and not as an error.
  EXPECT_EQ(commands::ai_settings_load(*state_).data(), 0);
}

}  // namespace
}  // namespace kiv::app
