// The chat command's argument records: both forms, every field required
// and a string, nothing else accepted.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/ai/chat/chat.h"
#include "base/json.h"

namespace kiv::app {
namespace {

TEST(ChatRequestReader, Table) {
  // The blanks around the values are deliberate: the reader has to hand them on untrimmed.
  const ai::ChatTurn turn{" op-1 ", "  hello  ", "s1"};
  const MailboxChatRequest request{turn, " acc1 "};
  // An object may list its fields in any order, while an array gives them by position: operation
  // id, user message and session id in the turn, then the account id outside it. The two forms can
  // be mixed between the levels. An empty want means that the reader must refuse the value.
  const struct {
    const char* text;
    std::optional<MailboxChatRequest> want;  // none: refused
  } cases[] = {
      {R"({"turn":{"operationId":" op-1 ","userMessage":"  hello  ","sessionId":"s1"},)"
       R"("accountId":" acc1 "})",
       request},
      {R"({"accountId":" acc1 ","turn":{"sessionId":"s1","userMessage":"  hello  ",)"
       R"("operationId":" op-1 "}})",
       request},
      {R"([[" op-1 ","  hello  ","s1"]," acc1 "])", request},
      {R"({"turn":[" op-1 ","  hello  ","s1"],"accountId":" acc1 "})", request},
      // A key that is no field, inside the turn or beside it.
      {R"({"turn":{"operationId":"o","userMessage":"m","sessionId":"s","x":1},"accountId":"a"})",
       std::nullopt},
      {R"({"turn":{"operationId":"o","userMessage":"m","sessionId":"s"},"accountId":"a",)"
       R"("pending":true})",
       std::nullopt},
      // A missing field, a field that is not a string, a wrong array length.
      {R"({"turn":{"operationId":"o","userMessage":"m"},"accountId":"a"})", std::nullopt},
      {R"({"turn":{"operationId":"o","userMessage":"m","sessionId":"s"}})", std::nullopt},
      {R"({"turn":{"operationId":1,"userMessage":"m","sessionId":"s"},"accountId":"a"})",
       std::nullopt},
      {R"({"turn":{"operationId":"o","userMessage":null,"sessionId":"s"},"accountId":"a"})",
       std::nullopt},
      {R"({"turn":"o m s","accountId":"a"})", std::nullopt},
      {R"([["o","m"],"a"])", std::nullopt},
      {R"([["o","m","s"],"a","b"])", std::nullopt},
      {R"("request")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = json::parse_strict(c.text);
    // Every text has to be valid JSON, so that a refusal below comes from the reader and not from
    // the parser.
    ASSERT_TRUE(value) << c.text;
    auto read = ArgReader<MailboxChatRequest>::read(*value);
    if (c.want) {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(*read, *c.want) << c.text;
    } else {
      EXPECT_FALSE(read) << c.text;
    }
  }
  // The field is missing inside the turn, yet its name must reach the error of the outer record.
  // The check searches for the phrase and leaves the rest of the wording open.
  auto missing = ArgReader<MailboxChatRequest>::read(
      *json::parse_strict(R"({"turn":{"operationId":"o","userMessage":"m"},"accountId":"a"})"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `sessionId`"), std::string::npos)
      << missing.error();
  // Reads the inner record by itself, to show that it refuses unknown fields without the outer
  // one.
  auto unknown = ArgReader<ai::ChatTurn>::read(
      *json::parse_strict(R"({"operationId":"o","userMessage":"m","sessionId":"s","x":1})"));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("unknown field `x`"), std::string::npos) << unknown.error();
}

}  // namespace
}  // namespace kiv::app
