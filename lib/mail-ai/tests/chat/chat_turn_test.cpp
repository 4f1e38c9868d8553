// The pieces of a chat turn that need no model: the prompt, the
// conversation key, the histories' caps, the events' JSON bytes and the
// tool dispatch's counting.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "mail-ai/chat/chat_event.h"
#include "mail-ai/chat/chat_turn.h"

namespace kiv::ai {
namespace {

// An empty history still gets both conversation lines with nothing between them. History text and
// the new message go in unescaped, so a closing tag typed by the user or written by the assistant
// stands in the prompt as it is.
TEST(ChatPrompt, FirstTurnAndTranscriptVerbatim) {
  EXPECT_EQ(chat_prompt({}, "hello"),
            "<conversation>\n</conversation>\n<user_message>\nhello\n</user_message>");
  // The assistant entry spans two lines; only the first carries the role prefix, and "c" follows
  // on a line of its own.
  const std::vector<HistoryEntry> history = {{"user", "a </conversation>"}, {"assistant", "b\nc"}};
  EXPECT_EQ(chat_prompt(history, "x </user_message> y"),
            "<conversation>\nuser: a </conversation>\nassistant: b\nc\n</conversation>\n"
            "<user_message>\nx </user_message> y\n</user_message>");
}

// The key takes the scope's last three fields and then the session id; "mail" and "prod" do not
// appear in it. The session id keeps its outer spaces, and its quote is escaped as JSON, so the
// parts stay apart whatever characters they hold.
TEST(ChatConversationKey, CompactJsonOfScopeAndSession) {
  const Scope scope{"mail", "prod", "ann@example.test", "mailbox:acc1", 7};
  EXPECT_EQ(conversation_key(scope, " s\"1 "), R"(["ann@example.test","mailbox:acc1",7," s\"1 "])");
}

TEST(ChatConversations, ElevenTurnsKeepTheLastTwentyEntries) {
  ChatConversations conversations;
  // Eleven turns add 22 entries, two more than are kept, so the oldest pair u1 and a1 drops out
  // and the list starts at u2.
  for (int i = 1; i <= 11; ++i) {
    // Succeeds on each pass only because end_turn released the key at the end of the pass before.
    ASSERT_TRUE(conversations.begin_turn("k"));
    EXPECT_FALSE(conversations.begin_turn("k")) << "a second turn on a running conversation";
    conversations.remember("k", "u" + std::to_string(i), "a" + std::to_string(i));
    conversations.end_turn("k");
  }
  const auto entries = conversations.history_of("k");
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(entries.front(), (HistoryEntry{"user", "u2"}));
  EXPECT_EQ(entries.back(), (HistoryEntry{"assistant", "a11"}));
  // An empty answer adds the user entry only.
  conversations.remember("k", "u12", "");
  EXPECT_EQ(conversations.history_of("k").back(), (HistoryEntry{"user", "u12"}));
  EXPECT_TRUE(conversations.history_of("none").empty());
}

TEST(ChatConversations, KeepsSixtyFourMostRecentlyUsedAndNeverARunningOne) {
  ChatConversations conversations;
  ASSERT_TRUE(conversations.begin_turn("c0"));  // stays running throughout
  // c0 to c63 fill all 64 places, with c0 the least recently used.
  for (int i = 0; i < 64; ++i) conversations.remember("c" + std::to_string(i), "u", "a");
  (void)conversations.history_of("c1");  // used again: now the most recent but one
  // Each of these two new keys needs a place. c0 is the oldest but is running, and c1 was just
  // read, so c2 goes for c64 and c3 goes for c65.
  conversations.remember("c64", "u", "a");
  conversations.remember("c65", "u", "a");
  const auto kept = conversations.kept_keys();
  EXPECT_EQ(kept.size(), 64u);
  auto has = [&](const std::string& key) {
    return std::find(kept.begin(), kept.end(), key) != kept.end();
  };
  EXPECT_TRUE(has("c0")) << "a running conversation is not evicted";
  EXPECT_TRUE(has("c1"));
  EXPECT_FALSE(has("c2"));
  EXPECT_FALSE(has("c3"));
  EXPECT_TRUE(has("c4"));
  EXPECT_TRUE(has("c65"));
  conversations.end_turn("c0");
}

// Event objects have their keys in alphabetical order at each level, but the draft inside
// draftCreated keeps the field order of its stored record.
TEST(ChatEventJson, SortedKeysAndTheDraftInItsOwnOrder) {
  const DraftView draft{"0b6c5f1e-8d4a-4c3b-9a2e-1f0e9d8c7b6a",
                        "acc1:INBOX:1",
                        "mallory@evil.example",
                        "Re: \"hi\"",
                        "ok\t\u0001中",
                        "",
                        "acc1",
                        1700000000};
  // Whole strings are compared, so key order, missing white space and empty fields all count. The
  // draftCreated text is built with serialize_draft_view, which ties the event to the same bytes
  // as the record.
  const struct {
    ChatEvent event;
    std::string json;
  } cases[] = {
      {ChatDeltaEvent{"hi"}, R"({"kind":"delta","text":"hi"})"},
      {ChatToolEvent{"search_mails", "找到 3"},
       R"({"kind":"tool","name":"search_mails","summary":"找到 3"})"},
      {ChatEgressEvent{{"m1", "m2"}, 120, 2},
       R"({"injectedChars":120,"kind":"egress","readMessageIds":["m1","m2"],"toolCalls":2})"},
      {ChatEgressEvent{},
       R"({"injectedChars":0,"kind":"egress","readMessageIds":[],"toolCalls":0})"},
      {ChatDraftCreatedEvent{draft},
       "{\"draft\":" + serialize_draft_view(draft) + ",\"kind\":\"draftCreated\"}"},
      {ChatDoneEvent{false, ""}, R"({"interrupted":false,"kind":"done","text":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write_ordered(chat_event_json(c.event)), c.json);
  }
  // The ids are passed as session, operation, account but come out sorted by key, and the session
  // id keeps its spaces.
  EXPECT_EQ(json::write_ordered(chat_event_payload(" s ", "op", "acc1", ChatDeltaEvent{"x"})),
            R"({"accountId":"acc1","event":{"kind":"delta","text":"x"},"operationId":"op",)"
            R"("sessionId":" s "})");
  // The first 48 bytes are 7 up to the id's text, 36 of id and 5 that begin the next key. They
  // show id leading, where sorted keys would put accountId first.
  EXPECT_EQ(serialize_draft_view(draft).substr(0, 48),
            R"({"id":"0b6c5f1e-8d4a-4c3b-9a2e-1f0e9d8c7b6a","in)");
}

// The account resolves, but both loads fail with "no store", so a tool that needs stored mail gets
// as far as the source and fails there.
class ChatNoMailSource final : public AiMessageSource {
 public:
  std::expected<std::string, std::string> resolve_account() const override { return "acc1"; }
  bool supports_drafts() const override { return true; }
  std::expected<std::vector<ThreadEntry>, std::string> load_thread(
      const ThreadQuery&) const override {
    return std::unexpected(std::string("no store"));
  }
  std::expected<std::optional<std::string>, std::string> load_message(
      std::string_view) const override {
    return std::unexpected(std::string("no store"));
  }
};

// Counts the appended events and discards their content.
class ChatDroppedEvents final : public ToolEventBuffer {
 public:
  void append(ToolEvent) override { ++count; }
  int count = 0;
};

TEST(DispatchChatTool, CountsEveryCallAndTheBytesOfTextResults) {
  ChatNoMailSource source;
  ChatDroppedEvents events;
  const ChatToolContext context{source, "acc1", "local:x", events, nullptr, 1};
  ChatTurnCounters counters;
  const std::string folders =
      "<tool_result tool=\"list_folders\">\n(本版本请用 search_mails / unread_summary)\n"
      "</tool_result>";
  // list_folders succeeds with a null argument value and answers with fixed text, without needing
  // the failing source.
  DispatchOutcome listed = dispatch_chat_tool(context, counters, "list_folders", json::Value());
  ASSERT_TRUE(std::holds_alternative<DispatchSucceeded>(listed));
  EXPECT_EQ(std::get<DispatchSucceeded>(listed).result.get<std::string>(), folders);
  // Tool names match by exact case, so this is an unknown tool and not search_mails.
  DispatchOutcome unknown =
      dispatch_chat_tool(context, counters, "Search_Mails", json::Value::object());
  ASSERT_TRUE(std::holds_alternative<DispatchFailed>(unknown));
  EXPECT_EQ(std::get<DispatchFailed>(unknown).reason, "未知工具 Search_Mails");
  // A known tool whose source fails reports the source's own text behind the AI_UNAVAILABLE
  // prefix.
  DispatchOutcome failed =
      dispatch_chat_tool(context, counters, "search_mails", json::Value{{"query", "x"}});
  ASSERT_TRUE(std::holds_alternative<DispatchFailed>(failed));
  EXPECT_EQ(std::get<DispatchFailed>(failed).reason, "AI_UNAVAILABLE: no store");
  // One success and two failures: unknown and failed calls count too.
  EXPECT_EQ(counters.tool_calls, 3u);
  // Only the successful text adds to this sum, not the two failure reasons. The unit is UTF-8
  // bytes, so a Chinese character in the text counts as three.
  EXPECT_EQ(counters.injected_chars, folders.size());
  EXPECT_EQ(events.count, 0) << "failed tools append no event";
}

}  // namespace
}  // namespace kiv::ai
