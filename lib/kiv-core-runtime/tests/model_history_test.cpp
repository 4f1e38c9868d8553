/*
 * Checks three small parts of the runtime against fixed expectations: turning a model reply into
 * assistant history entries, the audit list of a call's outside requests, and the idempotency key
 * of a provider request. The history cases feed a list of reply items in and compare the exact
 * JSON text, so member order and escaping count as behaviour. The audit cases append entries,
 * change them by index and compare snapshots. The key cases compare whole digests, so a change to
 * the hashed bytes shows up as a failure.
 */
#include "kiv-core-runtime/model_history.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kiv-core-runtime/idempotency.h"

namespace kiv::runtime {
namespace {

ReplyItem text(std::string t) { return ReplyText{"product-model", std::move(t)}; }
ReplyItem call(std::string id, std::string args = "{}") {
  return ReplyToolCallItem{std::move(id), "search", std::move(args)};
}

// Reduces a history to its content strings for comparison, and checks on the way that each entry
// is a plain assistant message whose tool_call_id is empty: calls live inside the content.
std::vector<std::string> contents(const ModelHistory& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    EXPECT_EQ(item.role, "assistant");
    EXPECT_EQ(item.tool_call_id, "");
    out.push_back(item.content);
  }
  return out;
}

// A text opens an entry and the calls after it join that entry until the next text. So A, 1, 2, B,
// 3 gives two entries, A with calls 1 and 2, and B with call 3. An entry without calls holds the
// bare text; one with calls is a JSON document.
TEST(ModelHistory, GroupsTextWithTheCallsThatFollowIt) {
  const std::string c1 =
      R"({"function":{"arguments":"{}","name":"search"},"id":"1","type":"function"})";
  const std::string c2 =
      R"({"function":{"arguments":"{\"q\":1}","name":"search"},"id":"2","type":"function"})";
  const std::string c3 =
      R"({"function":{"arguments":"{}","name":"search"},"id":"3","type":"function"})";
  struct Case {
    const char* name;
    std::vector<ReplyItem> reply;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"word in white space", {text(" \n word \r\n ")}, {"word"}},
      {"A, 1, 2, B, 3",
       {text("A"), call("1"), call("2", R"({"q":1})"), text("B"), call("3")},
       {R"({"content":"A","tool_calls":[)" + c1 + "," + c2 + "]}",
        R"({"content":"B","tool_calls":[)" + c3 + "]}"}},
      {"call alone", {call("1")}, {R"({"content":"","tool_calls":[)" + c1 + "]}"}},
      {"empty text then call",
       {text(""), call("1")},
       {R"({"content":"","tool_calls":[)" + c1 + "]}"}},
      {"two texts", {text("A"), text("B")}, {"A", "B"}},
      {"blank text alone", {text(" \xE3\x80\x80 ")}, {}},
      {"others skipped", {ReplyOther{}, text("A"), ReplyOther{}}, {"A"}},
      {"text, call, text",
       {text("A"), call("1"), text("B")},
       {R"({"content":"A","tool_calls":[)" + c1 + "]}", "B"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(contents(append_reply_to_history(c.reply)), c.expected) << c.name;
}

TEST(ModelHistory, ArgumentsKeptOnlyWhenTheyReadAsAnObject) {
  EXPECT_EQ(history_arguments("[1,2]"), "{}");
  EXPECT_EQ(history_arguments("not json"), "{}");
  // A valid object followed by more text is not an object as a whole, so it is replaced too.
  EXPECT_EQ(history_arguments("{} x"), "{}");
  EXPECT_EQ(history_arguments("\"{}\""), "{}");
  // Accepted arguments come back byte for byte, with their spacing, and in the next case with
  // their repeated member; they are not parsed and written anew.
  EXPECT_EQ(history_arguments(" { \"q\" : 1 } \n"), " { \"q\" : 1 } \n");
  EXPECT_EQ(history_arguments(R"({"a":1,"a":2})"), R"({"a":1,"a":2})");
  // The enclosing object adds a level: 126 arrays plus the object make 127, which is kept, while
  // 127 arrays plus the object make 128 and fall back to the empty object.
  std::string deep127 = std::string(126, '[') + std::string(126, ']');
  EXPECT_EQ(history_arguments("{\"a\":" + deep127 + "}"), "{\"a\":" + deep127 + "}");
  std::string deep128 = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(history_arguments("{\"a\":" + deep128 + "}"), "{}");
}

TEST(ModelHistory, ToolCallDocumentEscapesAndOrdersMembers) {
  ModelHistory items = append_reply_to_history(std::vector<ReplyItem>{
      text("say \"hi\"\n"), ReplyToolCallItem{"c\x01", "t\xC3\xA9", R"({"x":"\u00e9"})"}});
  // The text loses its trailing newline, the control byte in the id becomes an escape, and the
  // accented letter in the name stays raw UTF-8. The arguments are a string inside the document,
  // so their own backslash is doubled.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(
      items[0].content,
      R"({"content":"say \"hi\"","tool_calls":[{"function":{"arguments":"{\"x\":\"\\u00e9\"}","name":"t)"
      "\xC3\xA9"
      R"("},"id":"c\u0001","type":"function"}]})");
}

TEST(CallAudit, PendingEntriesUpdatesAndSnapshots) {
  CallAudit audit;
  // The returned number is the entry's index, which audit_update later takes to address it.
  EXPECT_EQ(audit_record_pending(audit, kAuditModel, "pmr-a"), 0u);
  EXPECT_EQ(audit_record_pending(audit, kAuditTool, "kiv-1"), 1u);
  auto pending = audit_snapshot(audit);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0], (AuditEntry{"pmr-a", std::nullopt, "model", "pending_unknown"}));
  EXPECT_EQ(pending[1], (AuditEntry{"kiv-1", std::nullopt, "tool", "pending_unknown"}));

  audit_update(audit, 0, kStateCompleted, model::ReplyUsage{1, 2, 3});
  audit_update(audit, 7, kStateRejected, std::nullopt);  // no such entry: nothing happens
  auto done = audit_snapshot(audit);
  EXPECT_EQ(done[0], (AuditEntry{"pmr-a", model::ReplyUsage{1, 2, 3}, "model", "completed"}));
  // The earlier snapshot is a copy, so it still shows the state before the update and proves that
  // entry 1 was left alone.
  EXPECT_EQ(done[1], pending[1]);
  EXPECT_EQ(done.size(), 2u);
}

TEST(CallAudit, ConcurrentAppendsKeepEveryEntry) {
  CallAudit audit;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) audit_record_pending(audit, kAuditTool, "r");
    });
  for (auto& t : threads) t.join();
  // Four threads with 250 appends each must give 1000 entries; a lost append would leave fewer.
  EXPECT_EQ(audit_snapshot(audit).size(), 1000u);
}

// Values computed independently (Python hashlib over the same bytes).
TEST(IdempotencyKey, GoldenValues) {
  const std::string body =
      R"({"max_tokens":256,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false})";
  // Against this first key, the next two change one input each, the request number and then the
  // kind of call, and must give a different digest.
  EXPECT_EQ(idempotency_key("kiv-6543a1b200000001", 1, "single", body),
            "pmr-e4acc7e6a15fbc254a820009033ed07e47f8313002c859bd248c496948c37bd3");
  EXPECT_EQ(idempotency_key("kiv-6543a1b200000001", 2, "single", body),
            "pmr-0021b20b97656b5bbf0c6ad2672e37d5d3e9260aa5ed1c053183f881ccf39fec");
  EXPECT_EQ(idempotency_key("kiv-6543a1b200000001", 1, "tool_session", body),
            "pmr-49e58e2b5e7729a3b02813b584dee772e45780d52f031dbbb36da3196e6b10cc");
  // The number goes in least significant byte first.
  EXPECT_EQ(idempotency_key("kiv-6543a1b200000001", 0x0102030405060708, "single", "{}"),
            "pmr-1b1f95640eaab984357b7d7254aa2e57ee9ea6fc4dbc6739559b3efa7525cf58");
  EXPECT_EQ(idempotency_key("", 0, "single", ""),
            "pmr-ee4db283dba7b9710aaeb65cfc8ed1d64d6d720e28c8ae64f6c9e4d20427a850");
}

}  // namespace
}  // namespace kiv::runtime
