// The start of an AI operation on a mailbox, without a core: the binding
// resource and whether the mailbox is bound (re-checked before a side
// effect), the credential source only for the managed service, the
// prepared execution given up for the bound one, and a principal or epoch
// that moved between preparation and binding.
#include "mail-ai/assist/operation.h"

#include <gtest/gtest.h>

#include "mail-ai/tests/assist/assist_harness.h"

namespace kiv::ai {
namespace {

using testing::AssistBackEnd;

const mail::SlotConfig kOperationSlot{"prov", "model-1", "https://p.test/v1/", "openai_chat"};

class OperationTest : public ::testing::Test, protected AssistBackEnd {};

TEST_F(OperationTest, ResourceAndBindingPerOperation) {
  struct Case {
    const char* operation;
    bool bound;
  } cases[] = {{"chat", true},          {"thread_summary", true},   {"text_transform", true},
               {"phish_review", false}, {"test_connection", false}, {"Phish_review", true}};
  for (const Case& c : cases) {
    auto op =
        begin_ai_operation(back_end(), ModelSlot::assistant, kOperationSlot, c.operation, "acc1");
    ASSERT_TRUE(op) << c.operation << ": " << op.error().message;
    EXPECT_EQ(op->scope.resource, "mailbox:acc1") << c.operation;
    EXPECT_EQ(op->execution->scope, op->scope) << c.operation;
    EXPECT_EQ(op->operation, c.operation);
    EXPECT_EQ(op->execution->bound_mailboxes,
              c.bound ? std::vector<std::string>{"acc1"} : std::vector<std::string>{})
        << c.operation;
    EXPECT_EQ(op->host_config.credential_source, nullptr) << c.operation;
    // Only the bound execution is registered; the prepared one is gone.
    EXPECT_EQ(live_executions(), 1u) << c.operation;

    // A bound execution loses its mailbox when AI may no longer read it.
    mailboxes_->mailboxes = {"other"};
    EXPECT_EQ(revalidate_execution(*op->execution).has_value(), !c.bound) << c.operation;
    mailboxes_->mailboxes = {"acc1"};
    EXPECT_TRUE(revalidate_execution(*op->execution)) << c.operation;
  }
  EXPECT_EQ(live_executions(), 0u);
}

TEST_F(OperationTest, ManagedServiceGetsACredentialSourceOwnKeyNone) {
  sign_in();
  reviews({"r1"});
  auto managed =
      begin_ai_operation(back_end(), ModelSlot::summarizer, testing::kManagedSlot, "chat", "acc1");
  ASSERT_TRUE(managed) << managed.error().message;
  EXPECT_EQ(managed->host_config.authorization, "managed");
  ASSERT_NE(managed->host_config.credential_source, nullptr);
  EXPECT_EQ(managed->host_config.credential_source->get_managed_access_token(), "at-1");
  EXPECT_EQ(managed->scope.principal, "ann@example.test");
  EXPECT_EQ(managed->scope.resource, "mailbox:acc1");

  auto own = begin_ai_operation(back_end(), ModelSlot::assistant, kOperationSlot, "chat", "acc1");
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(own->host_config.authorization, "byok");
  EXPECT_EQ(own->host_config.credential_source, nullptr);
}

TEST_F(OperationTest, PreparationRefusalsPassUnchanged) {
  auto no_model =
      begin_ai_operation(back_end(), ModelSlot::assistant,
                         {"prov", " ", "https://p.test/v1/", "openai_chat"}, "chat", "acc1");
  EXPECT_EQ(no_model.error(), (AiError{"INVALID_ARGUMENT", "请先选择模型"}));
  secrets_->values.clear();
  auto no_key =
      begin_ai_operation(back_end(), ModelSlot::assistant, kOperationSlot, "chat", "acc1");
  EXPECT_EQ(no_key.error(), (AiError{"INVALID_ARGUMENT", "请先配置所选模型的 API Key"}));
  EXPECT_EQ(live_executions(), 0u);
}

TEST_F(OperationTest, IdentityOrEpochMovedBeforeBindingCancels) {
  struct Case {
    const char* label;
    std::function<void()> move;
  } cases[] = {
      {"signed in meanwhile", [&] { sign_in(); }},
      {"every operation cancelled meanwhile", [&] { cancel_all_ai_operations(*runtime_); }},
  };
  for (const Case& c : cases) {
    account_->set_session(std::nullopt);
    auto prepared = prepare_ai_execution(back_end(), "thread_summary", ModelSlot::assistant,
                                         kOperationSlot, {"acc1"});
    ASSERT_TRUE(prepared) << c.label << ": " << prepared.error().message;
    c.move();
    auto bound = bind_ai_operation(back_end(), std::move(*prepared), "mailbox:acc1", {"acc1"});
    ASSERT_FALSE(bound) << c.label;
    EXPECT_EQ(bound.error(), (AiError{"AI_CANCELLED", "Execution changed during mailbox binding"}))
        << c.label;
    EXPECT_EQ(live_executions(), 0u) << c.label << ": no execution survives";
  }
  // Unmoved, the same steps bind.
  account_->set_session(std::nullopt);
  auto prepared = prepare_ai_execution(back_end(), "thread_summary", ModelSlot::assistant,
                                       kOperationSlot, {"acc1"});
  ASSERT_TRUE(prepared);
  const std::uint64_t epoch = prepared->scope.epoch;
  auto bound = bind_ai_operation(back_end(), std::move(*prepared), "mailbox:acc1", {"acc1"});
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(bound->scope, (Scope{"mail", "production", "local:inst-1", "mailbox:acc1", epoch}));
}

TEST_F(OperationTest, WithoutTheHostNothingStarts) {
  runtime_ = std::make_shared<ExecutionRuntime>(account_, std::make_shared<AiPrivateStore>());
  auto op = begin_ai_operation(back_end(), ModelSlot::assistant, kOperationSlot, "chat", "acc1");
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().code, "AI_HOST");
}

}  // namespace
}  // namespace kiv::ai
