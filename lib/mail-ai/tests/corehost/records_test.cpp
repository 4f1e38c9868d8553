// Scope records, header maps, the refusing dispatcher, the uncertain
// replies and the journalled tool dispatch.
#include <gtest/gtest.h>

#include "mail-ai/corehost/dispatch.h"
#include "mail-ai/corehost/scope.h"
#include "mail-ai/tests/corehost/core_host_support.h"

namespace kiv::ai {
namespace {

using json::Value;

// The written form names every member, and reading it back must give an equal scope, epoch
// included.
TEST(CoreScope, WrittenAndReadBack) {
  const Scope scope{"mail", "prod", "alice", "mailbox:7", 3};
  const Value written = write_scope(scope);
  EXPECT_EQ(
      json::write_sorted_compact(written),
      R"({"environment":"prod","epoch":3,"principal":"alice","product":"mail","resource":"mailbox:7"})");
  auto back = read_scope(written);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, scope);
}

TEST(CoreScope, ReadTable) {
  struct Case {
    const char* json;
    bool ok;
  };
  // An object may hold further members and lists its own in any order. An array is read by
  // position and needs exactly five elements, so four and six both fail. The epoch has to be a
  // non-negative integer: -1, 1.5 and "1" are refused, and 0 is accepted.
  const Case cases[] = {
      {R"({"product":"mail","environment":"e","principal":"p","resource":"r","epoch":0})", true},
      {R"({"origin":"https://x","product":"mail","environment":"e","principal":"p","operation":"single","epoch":1,"resource":"r","session_id":"s","authorization":"byok"})",
       true},
      {R"(["mail","e","p","r",4])", true},
      {R"(["mail","e","p","r"])", false},
      {R"(["mail","e","p","r",4,5])", false},
      {R"({"product":"mail","environment":"e","principal":"p","resource":"r","epoch":-1})", false},
      {R"({"product":"mail","environment":"e","principal":"p","resource":"r","epoch":1.5})", false},
      {R"({"product":"mail","environment":"e","principal":"p","resource":"r","epoch":"1"})", false},
      {R"({"product":"mail","environment":"e","principal":"p","resource":"r"})", false},
      {R"({"product":1,"environment":"e","principal":"p","resource":"r","epoch":1})", false},
      {R"(null)", false},
      {R"("scope")", false},
  };
  for (const auto& c : cases) {
    auto value = json::parse_strict(c.json);
    // The text must parse first, so that a refusal in the next check comes from read_scope and not
    // from the JSON parser.
    ASSERT_TRUE(value) << c.json;
    EXPECT_EQ(read_scope(*value).has_value(), c.ok) << c.json;
  }
}

TEST(CoreRecords, HeadersFromJson) {
  // An empty object is a valid map without headers, unlike null or an empty array, which are
  // refused below.
  auto empty = headers_from_json(Value::object());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto two = headers_from_json(Value{{"b", "2"}, {"A", "1"}});
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (HeaderMap{{"A", "1"}, {"b", "2"}}));
  // One value that is not a string refuses the whole map; it is not skipped or turned into text.
  for (const char* bad : {R"(null)", R"([])", R"("x")", R"({"a":1})", R"({"a":null})"}) {
    EXPECT_FALSE(headers_from_json(*json::parse_strict(bad))) << bad;
  }
}

TEST(CoreRecords, NoDomainDispatcherRefusesEveryTool) {
  NoDomainDispatcher none;
  auto outcome = none.dispatch("search_mail", Value::object());
  // The refusal is an ordinary failed outcome with a reason, so a caller handles it like the
  // failure of a real tool.
  ASSERT_TRUE(std::holds_alternative<DispatchFailed>(outcome));
  EXPECT_EQ(std::get<DispatchFailed>(outcome).reason, "no domain dispatcher for this call");
}

TEST(CoreRecords, PendingReplies) {
  // The transport reply takes its reference from idempotency_key and the dispatch reply from
  // dispatch_id. The value is passed on as it is, so the number 5 stays a number. A missing
  // member, or params that are no object, gives null.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"idempotency_key":"k-1","dispatch_id":"d-1"})",
       R"({"outcome":"pending_unknown","request_ref":"k-1"}|{"outcome":"pending_unknown","request_ref":"d-1"})"},
      {R"({"idempotency_key":5})",
       R"({"outcome":"pending_unknown","request_ref":5}|{"outcome":"pending_unknown","request_ref":null})"},
      {R"(["idempotency_key"])",
       R"({"outcome":"pending_unknown","request_ref":null}|{"outcome":"pending_unknown","request_ref":null})"},
  };
  for (const auto& [params, expected] : cases) {
    auto p = *json::parse_strict(params);
    // Both replies are joined with a bar, so one expected text covers the pair.
    EXPECT_EQ(json::write_sorted_compact(pending_transport_reply(p)) + "|" +
                  json::write_sorted_compact(pending_dispatch_reply(p)),
              expected);
  }
}

// Answers each call with the same prepared outcome and counts the calls, so that a test can tell a
// tool that was not reached from one whose result was dropped.
class ScriptedDispatcher final : public DomainDispatcher {
 public:
  explicit ScriptedDispatcher(DispatchOutcome outcome) : outcome_(std::move(outcome)) {}
  DispatchOutcome dispatch(std::string_view, const Value&) override {
    ++calls;
    return outcome_;
  }
  int calls = 0;

 private:
  DispatchOutcome outcome_;
};

TEST(CoreRecords, JournaledDispatchStates) {
  // One row for each kind of outcome. A denied call is stored as rejected, apart from failed, and
  // a pending one stays unknown.
  const std::pair<DispatchOutcome, FactState> cases[] = {
      {DispatchSucceeded{Value{{"hits", 1}}}, FactState::succeeded},
      {DispatchFailed{"offline"}, FactState::failed},
      {DispatchDenied{}, FactState::rejected},
      {DispatchPending{}, FactState::pending_unknown},
  };
  for (const auto& [outcome, state] : cases) {
    testing::MemoryJournal journal;
    ScriptedDispatcher tool(outcome);
    FactRecord record;
    record.request_ref = "d-1";
    record.kind = "tool";
    // The record is begun and settled inside this call: the journal is empty before it and must
    // hold exactly one record afterwards, already in its final state.
    auto got = run_journaled_dispatch(record, journal, tool, "search_mail", Value::object());
    ASSERT_TRUE(got);
    // Compares only which alternative the variant holds, not the value or reason inside it.
    EXPECT_EQ(got->index(), outcome.index());
    ASSERT_EQ(journal.records().size(), 1u);
    EXPECT_EQ(journal.records()[0].state, state) << fact_state_name(state);
  }
}

TEST(CoreRecords, RefusedDispatchNeverReachesTheTool) {
  testing::MemoryJournal journal;
  // The journal entry comes before the effect: if it cannot be begun, the tool must not run, since
  // its effect would leave no trace.
  journal.refuse_begin = true;
  ScriptedDispatcher tool(DispatchSucceeded{Value()});
  auto got = run_journaled_dispatch(FactRecord{}, journal, tool, "send", Value());
  ASSERT_FALSE(got);
  EXPECT_EQ(tool.calls, 0);

  testing::MemoryJournal late;
  // Here the dispatch can begin but its outcome cannot be saved. The tool has run by then, and the
  // caller gets an error instead of its result.
  late.refuse_outcome = true;
  auto dropped = run_journaled_dispatch(FactRecord{}, late, tool, "send", Value());
  ASSERT_FALSE(dropped);
  // The same tool object served the refused call above, so a count of 1 also shows that the first
  // call never got to it.
  EXPECT_EQ(tool.calls, 1);  // the effect stands; its result is dropped
}

}  // namespace
}  // namespace kiv::ai
