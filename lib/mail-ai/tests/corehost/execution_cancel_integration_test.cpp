// Cancelling one operation by its id while the real core waits on a
// stalled provider: the caller's core dies at once by SIGKILL, another
// principal's core with the same operation id runs on to its answer. A
// core that dies by itself while the host performs its provider request
// ends the call at once too, and the exchange with it.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <thread>

#include "mail-ai/account/session.h"
#include "mail-ai/backend/ai_backend.h"
#include "mail-ai/corehost/session.h"
#include "mail-ai/settings/execution_registry.h"
#include "mail-ai/tests/corehost/core_host_support.h"
#include "platform/process.h"
#include "tests/support/eventually.h"

namespace kiv::ai {
namespace {

using namespace std::chrono_literals;
using testing::ProviderFake;
using testing::RecordedRequest;
using testing::ScriptedAnswer;
using testing::StagedCoreSuite;

constexpr auto kCancelTestGrace = 30s;

std::string stalled_transcript(const std::string& name) {
  return testing::read_all(std::filesystem::path(KIV_TRANSCRIPTS) / name);
}

ScriptedAnswer stalled_answer() {
  ScriptedAnswer a;
  a.body = stalled_transcript("openai_chat/text.sse");
  a.content_type = "text/event-stream";
  a.stall = true;
  return a;
}

// The process state letter of /proc/<pid>/stat; none once reaped.
std::optional<char> proc_state_letter(pid_t pid) {
  const std::string stat = testing::read_all("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

class ExecutionCancelIntegration : public StagedCoreSuite {
 protected:
  struct OneMailbox final : AiMailboxSource {
    std::expected<std::vector<std::string>, std::string> list_ai_mailboxes() const override {
      return std::vector<std::string>{"1"};
    }
  };

  void SetUp() override {
    ASSERT_TRUE(runtime_->store->installation.set(
        AiHostInstallation{"production", "inst-1", journal_, std::make_shared<OneMailbox>()}));
  }

  std::shared_ptr<ExecutionContext> context_of(const std::string& email) {
    account_->set_session(StoredSession{"at", "rt", "dev", "u-" + email, email});
    auto created = create_execution_context(runtime_, "mailbox:1", {"1"});
    EXPECT_TRUE(created);
    if (!created) return nullptr;
    (*created)->set_operation_id("op-1");
    return *created;
  }

  AiCallContext call(const ProviderFake& provider, std::shared_ptr<ExecutionContext> execution) {
    AiCallContext context;
    context.host_config.authorization = "byok";
    context.host_config.origin = provider.origin();
    context.host_config.base_path = "/v1/";
    context.host_config.api_key = "sk-test-0123456789";
    context.host_config.package = staged_->package;
    // A kill after the exit wait would take 30 s: far from one at once,
    // whatever the load.
    context.host_config.exit_grace = kCancelTestGrace;
    context.protocol = "openai_chat";
    context.model = "test-model";
    context.response_mode = "sse";
    context.scope = execution->scope;
    context.operation = "rewrite";
    context.journal = journal_;
    context.execution = std::move(execution);
    return context;
  }

  static std::shared_ptr<CoreProcess> process_of(ExecutionContext& execution) {
    std::lock_guard lock(execution.registration);
    return execution.process.lock();
  }

  std::shared_ptr<AccountState> account_ = std::make_shared<AccountState>();
  std::shared_ptr<ExecutionRuntime> runtime_ =
      std::make_shared<ExecutionRuntime>(account_, std::make_shared<AiPrivateStore>());
  std::shared_ptr<testing::MemoryJournal> journal_ = std::make_shared<testing::MemoryJournal>();
};

TEST_F(ExecutionCancelIntegration, KillsTheCallersCoreAtOnceAndSparesAnotherPrincipals) {
  ProviderFake bob_provider([](const RecordedRequest&, std::size_t) { return stalled_answer(); });
  ProviderFake ann_provider([](const RecordedRequest&, std::size_t) { return stalled_answer(); });
  auto bob = context_of("bob@example.test");
  auto ann = context_of("ann@example.test");
  ASSERT_TRUE(bob && ann);

  std::expected<std::string, AiError> bob_text = std::unexpected(AiError{});
  std::expected<std::string, AiError> ann_text = std::unexpected(AiError{});
  std::thread bob_call([&] {
    bob_text = complete_text(call(bob_provider, bob), "Summarise", "<content>b</content>",
                             kCompletionBudget);
  });
  std::thread ann_call([&] {
    ann_text = complete_text(call(ann_provider, ann), "Summarise", "<content>a</content>",
                             kCompletionBudget);
  });
  const bool both_stalled = bob_provider.wait_stalled(60s) && ann_provider.wait_stalled(5s);
  auto ann_process = process_of(*ann);
  auto bob_process = process_of(*bob);
  if (!both_stalled || !ann_process || !bob_process) {
    bob_provider.release();
    ann_provider.release();
    bob_call.join();
    ann_call.join();
    FAIL() << "the providers were not both reached: "
           << (bob_text ? *bob_text : bob_text.error().code + " " + bob_text.error().message)
           << " / "
           << (ann_text ? *ann_text : ann_text.error().code + " " + ann_text.error().message);
  }

  // Signed in as ann: only her operation "op-1" is reached.
  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_EQ(cancel_ai_operation(*runtime_, "op-1"), true);
  // The kill went out with the cancel, not after the host's exit wait: the
  // process is dead (a zombie or reaped) long before that wait could end.
  const bool dead = kiv::testing::eventually(
      [&] {
        auto state = proc_state_letter(ann_process->pid);
        return !state || *state == 'Z';
      },
      kCancelTestGrace / 3, 2ms);
  const auto died_after = std::chrono::steady_clock::now() - cancelled_at;
  EXPECT_TRUE(dead);
  EXPECT_LT(died_after, kCancelTestGrace / 3);
  ann_call.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, kCancelTestGrace / 3);
  ASSERT_FALSE(ann_text);
  EXPECT_EQ(ann_text.error(), ai_error_new("AI_CANCELLED", "Execution cancelled"));
  {
    std::lock_guard lock(ann_process->mutex);
    ASSERT_TRUE(ann_process->reaped);
    EXPECT_TRUE(WIFSIGNALED(ann_process->wait_status)) << ann_process->wait_status;
    EXPECT_EQ(WTERMSIG(ann_process->wait_status), SIGKILL);
  }

  EXPECT_FALSE(bob->cancelled->load());
  auto bob_state = proc_state_letter(bob_process->pid);
  ASSERT_TRUE(bob_state);
  EXPECT_NE(*bob_state, 'Z');
  bob_provider.release();
  bob_call.join();
  ASSERT_TRUE(bob_text) << bob_text.error().code << " " << bob_text.error().message;
  EXPECT_EQ(*bob_text, "Hello, world! 你好");
  {
    std::lock_guard lock(bob_process->mutex);
    ASSERT_TRUE(bob_process->reaped);
    EXPECT_TRUE(WIFEXITED(bob_process->wait_status)) << bob_process->wait_status;
  }
  // Not revoked: only no longer the signed-in principal's.
  EXPECT_EQ(revalidate_execution(*bob),
            std::unexpected(std::string("execution principal changed")));
  EXPECT_EQ(revalidate_execution(*ann), std::unexpected(std::string("execution revoked")));
}

TEST_F(ExecutionCancelIntegration, ACoreThatDiesDuringItsProviderRequestEndsTheCallAtOnce) {
  // The fake holds its answer for 20 s: far longer than an answer at once.
  ProviderFake provider([](const RecordedRequest&, std::size_t) { return stalled_answer(); });
  auto execution = context_of("ann@example.test");
  ASSERT_TRUE(execution);
  std::expected<std::string, AiError> text = std::unexpected(AiError{});
  std::atomic<bool> ended{false};
  std::thread caller([&] {
    text = complete_text(call(provider, execution), "Summarise", "<content>a</content>",
                         kCompletionBudget);
    ended = true;
  });
  auto process = provider.wait_stalled(60s) ? process_of(*execution) : nullptr;
  if (!process) {
    provider.release();
    caller.join();
    FAIL() << "the provider was not reached";
  }

  const auto killed_at = std::chrono::steady_clock::now();
  platform::kill_child(process->pidfd.get());
  const bool at_once = kiv::testing::eventually([&] { return ended.load(); }, 8s, 5ms);
  const auto took = std::chrono::steady_clock::now() - killed_at;
  // The exchange was stopped, not left to run to the model's answer.
  const bool exchange_ended = kiv::testing::eventually(
      [&] {
        auto records = journal_->records();
        return !records.empty() && records.back().kind == "model" &&
               records.back().state == FactState::pending_unknown;
      },
      8s, 5ms);
  provider.release();
  caller.join();
  EXPECT_TRUE(at_once) << "the call ended "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                       << " ms after the kill";
  EXPECT_TRUE(exchange_ended);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code, "AI_LLM") << text.error().message;
  EXPECT_EQ(text.error().message, "read: core closed (rejected)");
  EXPECT_FALSE(execution->cancelled->load());
}

}  // namespace
}  // namespace kiv::ai
