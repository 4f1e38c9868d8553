// The text task through the real core against the loopback provider fake,
// inside an operation begun for mailbox acc1: the exact instruction and
// data the provider receives for each case of the prompt table (language,
// glossary, the 8000-character cut by characters), the fixed budget, the
// answer trimmed or refused as empty, and the fact journalled under the
// mailbox's resource.
#include <gtest/gtest.h>

#include "mail-ai/assist/operation.h"
#include "mail-ai/assist/text.h"
#include "mail-ai/corehost/session.h"
#include "mail-ai/tests/assist/assist_harness.h"

namespace kiv::ai {
namespace {

using testing::AssistBackEnd;
using testing::ProviderFake;
using testing::RecordedRequest;
using testing::StagedCoreSuite;

// Tests call configure() with the provider's origin before begin(), so the core already knows the
// endpoint when the operation opens. The back end is built from the package that the staged suite
// holds.
class TextTaskIntegration : public StagedCoreSuite, protected AssistBackEnd {
 protected:
  // Opens an operation in the summarizer slot for mailbox acc1. The name "text_transform" and the
  // mailbox given here are what the journal check at the end of the table test looks for.
  std::expected<AiCallContext, AiError> begin(const ProviderFake& provider) {
    return begin_ai_operation(back_end(staged_->package), ModelSlot::summarizer,
                              slot(provider.origin()), "text_transform", "acc1");
  }
};

// Repeats whole pieces, so a multi-byte character is never split. With "字", which takes three
// bytes, 8000 times gives 8000 characters in 24000 bytes, which tells a cut by characters from one
// by bytes.
std::string text_repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(TextTaskIntegration, PromptTableAndAnswers) {
  const std::string translate(text_op_instruction(TextOp::translate));
  const std::string formal(text_op_instruction(TextOp::rewriteFormal));
  const std::string rule(kTextOutputRule);
  const std::string heading(kGlossaryHeading);
  // One row runs one request against one scripted answer. The instruction and data fields are the
  // two halves that completion_content() joins into the text the provider must have received.
  struct Case {
    const char* label;
    TextRequest request;
    std::string answer;
    std::string instruction;
    std::string data;
    std::expected<TextResult, AiError> expected;
  };
  // The rows pin the normalising rules. " zh-CN " is trimmed, and a missing or blank language
  // becomes en-US. A glossary pair with a blank side is dropped, and the heading goes with it when
  // no pair is left. A rewrite reports its language in the result but leaves it out of the
  // instruction. The content itself keeps its outer spaces, while the answer loses them.
  const std::vector<Case> cases = {
      {"translate, language and glossary",
       {TextOp::translate, "Hello", " zh-CN ", {{"ACME", "ACME"}, {"", "x"}}},
       "你好",
       translate + "\n\n" + rule + "\n目标语言：zh-CN。\n\n" + heading + "\n- ACME → ACME",
       "<content>\nHello\n</content>",
       TextResult{"你好", "zh-CN"}},
      {"translate without a language",
       {TextOp::translate, "Hi", std::nullopt, {}},
       "Hi",
       translate + "\n\n" + rule + "\n目标语言：en-US。",
       "<content>\nHi\n</content>",
       TextResult{"Hi", "en-US"}},
      {"translate, blank language",
       {TextOp::translate, "Hi", "   ", {}},
       "Hi",
       translate + "\n\n" + rule + "\n目标语言：en-US。",
       "<content>\nHi\n</content>",
       TextResult{"Hi", "en-US"}},
      {"rewrite with a language names none",
       {TextOp::rewriteFormal, "  hey there  ", " ja ", {{" ", "x"}, {"KIV", " "}}},
       "\n\n  Dear colleague.  \n",
       formal + "\n\n" + rule,
       "<content>\n  hey there  \n</content>",
       TextResult{"Dear colleague.", "ja"}},
      {"two terms in order",
       {TextOp::polish, "x", std::nullopt, {{" b ", " B "}, {"a", "A"}}},
       "X",
       std::string(text_op_instruction(TextOp::polish)) + "\n\n" + rule + "\n\n" + heading +
           "\n- b → B\n- a → A",
       "<content>\nx\n</content>",
       TextResult{"X", "en-US"}},
      {"8001 characters send 8000",
       {TextOp::rewriteConcise, std::string(8001, 'a'), std::nullopt, {}},
       "short",
       std::string(text_op_instruction(TextOp::rewriteConcise)) + "\n\n" + rule,
       "<content>\n" + std::string(8000, 'a') + "\n</content>",
       TextResult{"short", "en-US"}},
      {"8000 CJK characters go whole",
       {TextOp::rewriteConcise, text_repeat("字", 8000), std::nullopt, {}},
       "短",
       std::string(text_op_instruction(TextOp::rewriteConcise)) + "\n\n" + rule,
       "<content>\n" + text_repeat("字", 8000) + "\n</content>",
       TextResult{"短", "en-US"}},
      {"blank answer",
       {TextOp::rewriteFriendly, "x", std::nullopt, {}},
       " \n\t \r\n ",
       std::string(text_op_instruction(TextOp::rewriteFriendly)) + "\n\n" + rule,
       "<content>\nx\n</content>",
       std::unexpected(AiError{"AI_LLM", "模型未返回可用正文，请重试或更换模型。"})},
  };
  for (const Case& c : cases) {
    // A fresh fake for each row keeps the request count per row, so the check for exactly one
    // request can't be upset by earlier rows.
    ProviderFake provider(
        [&](const RecordedRequest&, std::size_t) { return testing::chat_answer(c.answer); });
    configure(provider.origin());
    auto operation = begin(provider);
    ASSERT_TRUE(operation) << c.label << ": " << operation.error().message;
    auto result = run_text_task(*operation, c.request);
    EXPECT_EQ(result.has_value(), c.expected.has_value()) << c.label;
    // The text is compared only when both sides succeeded and the error only when both failed. A
    // mismatch has already been reported by the has_value() check, and reading the wrong side of
    // an expected would be invalid.
    if (result && c.expected) {
      EXPECT_EQ(result->text, c.expected->text) << c.label;
      EXPECT_EQ(result->targetLang, c.expected->targetLang) << c.label;
    } else if (!result && !c.expected) {
      EXPECT_EQ(result.error(), c.expected.error()) << c.label;
    }
    auto requests = provider.requests();
    // This has to be an ASSERT because requests[0] is read next.
    ASSERT_EQ(requests.size(), 1u) << c.label;
    EXPECT_EQ(testing::sent_content(requests[0]), completion_content(c.instruction, c.data))
        << c.label;
    const json::Value body = json::Value::parse(requests[0].body);
    // The body may name its output limit either way, so the test picks whichever key is present
    // and holds the value to 2048 in both cases.
    const char* limit =
        body.contains("max_completion_tokens") ? "max_completion_tokens" : "max_tokens";
    EXPECT_EQ(body[limit], 2048) << c.label;
    EXPECT_FALSE(body.contains("tools")) << c.label << ": a text task declares no tools";
  }
  auto facts = journal_->records();
  // One fact per row, the blank answer included: a call whose answer is refused is still
  // journalled.
  ASSERT_EQ(facts.size(), cases.size());
  for (const FactRecord& fact : facts) {
    EXPECT_EQ(fact.resource, "mailbox:acc1");
    EXPECT_EQ(fact.operation, "text_transform");
  }
}

// The assist variant takes a finished prompt that already has a content frame of its own. The
// prompt goes out unaltered inside a second frame, which is why two closing tags follow each
// other, and the instruction is built from the glossary alone.
TEST_F(TextTaskIntegration, AssistTaskCarriesItsOwnInstruction) {
  ProviderFake provider(
      [&](const RecordedRequest&, std::size_t) { return testing::chat_answer(" done "); });
  configure(provider.origin());
  auto operation = begin(provider);
  ASSERT_TRUE(operation) << operation.error().message;
  auto result =
      run_assist_text_task(*operation, "prompt <content>\nmail\n</content>", {{"KIV", "KIV"}});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->text, "done");
  auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(testing::sent_content(requests[0]),
            completion_content(assist_task_instruction({{"KIV", "KIV"}}),
                               "<content>\nprompt <content>\nmail\n</content>\n</content>"));
}

}  // namespace
}  // namespace kiv::ai
