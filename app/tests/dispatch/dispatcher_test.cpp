#include "app/dispatch/dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "app/commands/table.h"

namespace kiv::app {
namespace {

struct FakeApp : AppHandle {
  void emit(std::string_view, const json::Value&) override {}
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
};

struct Answered {
  std::promise<Answer> promise;
  std::future<Answer> future = promise.get_future();
  ReplyHandle handle() {
    return ReplyHandle([this](bool ok, std::string text) { promise.set_value({ok, text}); });
  }
};

class DispatcherTest : public ::testing::Test {
 protected:
  FakeApp app;
  ManagedState managed;
  platform::AsyncRuntime runtime{{.workers = 2}};
  CommandContext context{&app, &managed, &runtime};
};

TEST_F(DispatcherTest, TableHasEveryCommandWithItsMode) {
  auto table = command_table();
  EXPECT_EQ(table.size(), 122u);
  const std::set<std::string_view> sync = {"center_accounts",
                                           "ping",
                                           "app_about",
                                           "compose_reply",
                                           "sent_archive_status",
                                           "network_settings_get",
                                           "network_settings_save",
                                           "gmail_ai_consent_status",
                                           "gmail_ai_consent_set",
                                           "open_external",
                                           "ai_execution_cancel",
                                           "ai_voice_cancel",
                                           "ai_execution_facts",
                                           "ai_journal_status",
                                           "ai_semantic_status",
                                           "ai_search_envelopes",
                                           "ai_search",
                                           "ai_attachment_search",
                                           "ai_rebuild_index",
                                           "ai_rebuild_cancel",
                                           "ai_rebuild_progress",
                                           "ai_settings_persist",
                                           "ai_settings_load",
                                           "ai_settings_snapshot",
                                           "ai_settings_set_glossary",
                                           "ai_settings_get_glossary"};
  ASSERT_EQ(sync.size(), 26u);
  std::size_t shortest = 100, longest = 0;
  for (const auto& c : table) {
    EXPECT_EQ(c.mode == Mode::Sync, sync.contains(c.name)) << c.name;
    EXPECT_EQ(c.key_count, c.arity) << c.name;
    shortest = std::min(shortest, c.name.size());
    longest = std::max(longest, c.name.size());
  }
  EXPECT_EQ(shortest, 4u);
  EXPECT_EQ(longest, 26u);
}

TEST_F(DispatcherTest, MatchingIsExact) {
  Dispatcher d(command_table(), context);
  for (auto name : {"ping", "mail_list", "ai_apply_rule_suggestion", "ai_unsubscribe_needs_draft",
                    "update_install"}) {
    ASSERT_NE(d.find(name), nullptr) << name;
    EXPECT_EQ(d.find(name)->name, name);
  }
  for (auto name : {"", "pin", "Ping", "ping ", "PING", "mail_lis", "mail_listt",
                    "ai_unsubscribe_needs_draftx", "update-install"}) {
    EXPECT_EQ(d.find(name), nullptr) << name;
  }
  Invocation unknown{"Ping", json::Value::object(), {}};
  EXPECT_FALSE(d.dispatch_command(unknown));
  EXPECT_EQ(command_not_found(unknown.command), "Command Ping not found");
}

// Bodies for a small table of our own.
Envelope echo_sync(std::string text) { return Envelope::success(text); }
Envelope fails_with_token(AppState&) {
  return Envelope::failure(AppError("NETWORK", "401 for Bearer abc from sk-aaaaaaaaaaaaaaa"));
}
platform::Task<Envelope> incremented_later(std::uint32_t n) {
  co_await platform::AsyncRuntime::sleep_for(std::chrono::milliseconds(1));
  co_return Envelope::success(n + 1);
}
PlainAnswer plain(std::optional<bool> ok) {
  if (ok.value_or(false)) return nullptr;
  return std::unexpected("refused");
}

const std::vector<Command>& test_table() {
  static const std::vector<Command> t = [] {
    std::vector<Command> v = {
        command<&echo_sync>(Mode::Sync, "echo", {"text"}),
        command<&fails_with_token>(Mode::Async, "fails", {"state"}),
        command<&incremented_later>(Mode::Async, "inc", {"n"}),
        command<&plain>(Mode::Sync, "plain", {"ok"}),
    };
    std::sort(v.begin(), v.end(), [](const Command& a, const Command& b) {
      return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
    });
    return v;
  }();
  return t;
}

TEST_F(DispatcherTest, SyncCommandsAnswerBeforeDispatchReturns) {
  Dispatcher d(test_table(), context);
  std::vector<std::string> order;
  for (auto text : {"one", "two"}) {
    Invocation inv{"echo", json::Value{{"text", text}},
                   ReplyHandle([&](bool, std::string t) { order.push_back(t); })};
    EXPECT_TRUE(d.dispatch_command(inv));
  }
  EXPECT_EQ(order, (std::vector<std::string>{R"({"ok":true,"data":"one"})",
                                             R"({"ok":true,"data":"two"})"}));
}

TEST_F(DispatcherTest, AsyncCommandsAnswerFromTheirTask) {
  Dispatcher d(test_table(), context);
  Answered ok, refused;
  Invocation inv{"inc", json::Value{{"n", 41}}, ok.handle()};
  Invocation bad{"inc", json::Value{{"n", "x"}}, refused.handle()};
  EXPECT_TRUE(d.dispatch_command(inv));
  EXPECT_TRUE(d.dispatch_command(bad));  // accepted; the refusal comes from the task
  Answer a = ok.future.get();
  EXPECT_TRUE(a.resolved);
  EXPECT_EQ(a.text, R"({"ok":true,"data":42})");
  Answer r = refused.future.get();
  EXPECT_FALSE(r.resolved);
  EXPECT_EQ(r.text, "invalid args `n` for command `inc`: invalid type: string \"x\", expected u32");
}

// A key sent in the wrong slot comes back in the decoder's reason; the
// rejection is redacted like every error text, and cut.
TEST_F(DispatcherTest, RejectionsAreRedactedAndCut) {
  Dispatcher d(test_table(), context);
  Answered key, bearer, long_text;
  Invocation wrong_slot{"inc", json::Value{{"n", "sk-ant-api03-abcdefghijklmnop"}}, key.handle()};
  Invocation token{"inc", json::Value{{"n", "Bearer ya29"}}, bearer.handle()};
  Invocation overlong{"inc", json::Value{{"n", std::string(400, 'x')}}, long_text.handle()};
  ASSERT_TRUE(d.dispatch_command(wrong_slot));
  ASSERT_TRUE(d.dispatch_command(token));
  ASSERT_TRUE(d.dispatch_command(overlong));
  Answer a = key.future.get();
  EXPECT_FALSE(a.resolved);
  EXPECT_EQ(a.text,
            "invalid args `n` for command `inc`: invalid type: string [redacted] expected u32");
  EXPECT_EQ(bearer.future.get().text,
            "invalid args `n` for command `inc`: invalid type: string \"Bearer [redacted] "
            "expected u32");
  std::string cut = long_text.future.get().text;
  EXPECT_TRUE(cut.ends_with("xxx\u2026")) << cut;
  EXPECT_EQ(cut.size(), 300u + 3u);
  // The shell's own refusals go the same way.
  Answered unknown;
  ReplyHandle h = unknown.handle();
  h.reject(command_not_found("AIzaSyA1234567890abcdefghijklmnopqrstu"));
  EXPECT_EQ(unknown.future.get().text, "Command [redacted] not found");
}

TEST_F(DispatcherTest, FailuresAreResolvedRedactedEnvelopes) {
  managed.manage(std::make_shared<AppState>(*store::open_main_store(":memory:")));
  Dispatcher d(test_table(), context);
  Answered answered;
  Invocation inv{"fails", json::Value::object(), answered.handle()};
  ASSERT_TRUE(d.dispatch_command(inv));
  Answer a = answered.future.get();
  EXPECT_TRUE(a.resolved);
  EXPECT_EQ(
      a.text,
      R"({"ok":false,"error":{"code":"NETWORK","message":"401 for Bearer [redacted] from [redacted]"}})");
}

TEST_F(DispatcherTest, PlainAnswersResolveOrReject) {
  Dispatcher d(test_table(), context);
  std::vector<Answer> seen;
  auto sink = [&] { return ReplyHandle([&](bool ok, std::string t) { seen.push_back({ok, t}); }); };
  Invocation yes{"plain", json::Value{{"ok", true}}, sink()};
  Invocation no{"plain", json::Value::object(), sink()};
  d.dispatch_command(yes);
  d.dispatch_command(no);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].resolved);
  EXPECT_EQ(seen[0].text, "null");
  EXPECT_FALSE(seen[1].resolved);
  EXPECT_EQ(seen[1].text, "refused");
}

TEST(ReplyHandle, AnswersExactlyOnce) {
  std::vector<std::pair<bool, std::string>> seen;
  {
    ReplyHandle h([&](bool ok, std::string t) { seen.emplace_back(ok, t); });
    h.resolve("1");
    h.reject("2");
    ReplyHandle dropped([&](bool ok, std::string t) { seen.emplace_back(ok, t); });
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(true, std::string("1")));
  EXPECT_EQ(seen[1], std::make_pair(false, std::string("command dropped without an answer")));
}

}  // namespace
}  // namespace kiv::app
