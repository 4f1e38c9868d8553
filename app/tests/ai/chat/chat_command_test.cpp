// The chat command around a scripted turn runner, in process: what reaches
// the runner, every event posted before the answer, the refusals that run
// no turn, redaction of the turn's error and the answer of a job that
// throws.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ai/chat/chat.h"
#include "app/secrets.h"
#include "app/tests/commands/store_state.h"
#include "base/json.h"

namespace kiv::app {
namespace {

// Records what the command posts; optionally fails every post.
class ChatRecordingApp final : public AppHandle {
 public:
  void emit(std::string_view event, const json::Value& payload) override {
    // The turn may post from a thread other than the test's, so the record is guarded. The tests
    // read posted without the lock, after chat() has given them its answer.
    std::lock_guard lock(mutex);
    posted.push_back(std::string(event) + " " + json::write_ordered(payload));
    // The throw comes after the event is recorded, so a test that sets fail can still count the
    // attempted posts.
    if (fail) throw std::runtime_error("no web view");
  }
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
  std::mutex mutex;
  std::vector<std::string> posted;
  bool fail = false;
};

// A runner that emits its script, then ends as told.
class ScriptedChatRunner final : public ai::ChatTurnRunner {
 public:
  std::expected<void, ai::AiError> run(ai::ChatTurn turn, const ai::AiMessageSource& source,
                                       const ai::ChatEventSink& emit) override {
    turns.push_back(turn);
    mailbox = source.resolve_account().value_or("<none>");
    for (const auto& event : events) emit(event);
    // The script is emitted first, so a throwing turn can still have posted events. An exception
    // escaping emit would skip the return below and hide the outcome.
    if (throws) throw std::runtime_error("boom");
    return outcome;
  }
  std::vector<ai::ChatEvent> events;
  // A default-constructed expected<void, E> holds success, so a test that leaves this alone gets a
  // turn that ends well.
  std::expected<void, ai::AiError> outcome;
  bool throws = false;
  std::vector<ai::ChatTurn> turns;
  std::string mailbox;
};

class ScriptedChatHooks final : public ai::AiHooks {
 public:
  explicit ScriptedChatHooks(std::shared_ptr<ai::ChatTurnRunner> runner)
      : runner_(std::move(runner)) {}
  std::shared_ptr<ai::ChatTurnRunner> ai_chat_hook() const override { return runner_; }

 private:
  std::shared_ptr<ai::ChatTurnRunner> runner_;
};

MailboxChatRequest chat_command_request(std::string message, std::string account = "a") {
  // The operation id " op " and session id "s 1" contain blanks on purpose: a command that trimmed
  // or rewrote ids would change them visibly.
  return MailboxChatRequest{ai::ChatTurn{" op ", std::move(message), "s 1"}, std::move(account)};
}

class ChatCommand : public testing::StoreStateTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because the next lines write through state_.
    StoreStateTest::SetUp();
    state_->blocking = std::make_shared<RuntimeBlockingExecutor>(runtime_);
    runner_ = std::make_shared<ScriptedChatRunner>();
    state_->ai_hooks = std::make_shared<ScriptedChatHooks>(runner_);
  }
  Envelope chat(MailboxChatRequest request) {
    return run(commands::ai_chat(app_, *state_, std::move(request)));
  }
  ChatRecordingApp app_;
  std::shared_ptr<ScriptedChatRunner> runner_;
};

TEST_F(ChatCommand, EveryEventIsPostedBeforeTheAnswerWithTheIdsAsSent) {
  runner_->events = {ai::ChatToolEvent{"search_mails", "找到 0"}, ai::ChatDeltaEvent{"hi"},
                     ai::ChatDoneEvent{false, "hi"}};
  const Envelope answer = chat(chat_command_request("  hello \n"));
  ASSERT_TRUE(answer.ok()) << answer.error().debug();
  EXPECT_EQ(answer.data(), json::Value(true));
  ASSERT_EQ(runner_->turns.size(), 1u);
  // The message "  hello \n" reaches the runner as "hello", while " op " keeps its blanks: the
  // text is trimmed and the ids are not.
  EXPECT_EQ(runner_->turns[0], (ai::ChatTurn{" op ", "hello", "s 1"}));
  EXPECT_EQ(runner_->mailbox, "a");
  // Keys are written in alphabetical order, so both ids follow the event object and this one tail,
  // with the closing brace, ends each of the three expected posts.
  const std::string ids = R"(,"operationId":" op ","sessionId":"s 1"})";
  EXPECT_EQ(app_.posted,
            (std::vector<std::string>{
                R"(ai://chat-event {"accountId":"a","event":{"kind":"tool","name":"search_mails",)"
                R"("summary":"找到 0"})" +
                    ids,
                R"(ai://chat-event {"accountId":"a","event":{"kind":"delta","text":"hi"})" + ids,
                R"(ai://chat-event {"accountId":"a","event":{"interrupted":false,"kind":"done",)"
                R"("text":"hi"})" +
                    ids}));
}

TEST_F(ChatCommand, AFailedTurnKeepsItsEventsAndIsRedacted) {
  runner_->events = {ai::ChatToolEvent{"search_mails", "找到 1"}};
  // The error text holds a key-shaped word. The code AI_LLM and the words around the key must
  // survive, with the key alone replaced.
  runner_->outcome = std::unexpected(ai::AiError{"AI_LLM", "refused key sk-abcdefghijklmnop"});
  app_.fail = true;  // a post that fails changes nothing
  const Envelope answer = chat(chat_command_request("hi"));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), AppError("AI_LLM", "refused key [redacted]"));
  // One scripted event gives one post: the failed turn adds no closing event of its own.
  EXPECT_EQ(app_.posted.size(), 1u);
}

TEST_F(ChatCommand, AJobThatThrowsAnswersJoin) {
  runner_->throws = true;
  const Envelope answer = chat(chat_command_request("hi"));
  ASSERT_FALSE(answer.ok());
  // The exception's text follows "join: ", which tells a crashed job from a turn that returned an
  // error, like AI_LLM above.
  EXPECT_EQ(answer.error(), AppError("INTERNAL", "join: boom"));
  // The command goes on serving.
  runner_->throws = false;
  EXPECT_TRUE(chat(chat_command_request("hi")).ok());
}

TEST_F(ChatCommand, RefusalsRunNoTurn) {
  EXPECT_EQ(chat(chat_command_request(" \t\r\n ")).error(),
            AppError("INVALID_ARGUMENT", "消息不能为空"));
  // No mailbox "zzz" is open to AI here, so the refusal comes before the runner is asked.
  EXPECT_EQ(chat(chat_command_request("hi", "zzz")).error(),
            AppError("AI_SCOPE_DENIED", "邮箱不可用于 AI"));
  state_->store.poison();
  EXPECT_EQ(chat(chat_command_request("hi")).error(), AppError("INTERNAL", "存储忙"));
  // The store is still poisoned, yet the answer is AI_NOT_AVAILABLE and not the busy error: a
  // missing chat hook is noticed before the store matters.
  state_->ai_hooks = std::make_shared<ai::AiHooks>();
  EXPECT_EQ(chat(chat_command_request("hi")).error(),
            AppError("AI_NOT_AVAILABLE", "当前构建不支持 AI 助手"));
  // Checked once at the end, these two lines cover the four refusals together.
  EXPECT_TRUE(runner_->turns.empty());
  EXPECT_TRUE(app_.posted.empty());
}

}  // namespace
}  // namespace kiv::app
