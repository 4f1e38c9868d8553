#include "kiv-core-runtime/token_estimator.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::runtime {
namespace {

TEST(TokenEstimator, TextEstimates) {
  struct Case {
    std::string text;
    std::uint64_t estimate;
  };
  const Case cases[] = {
      {"", 1},
      {"     ", 1},
      {"\xE3\x80\x80", 1},                             // one ideographic space
      {"\t\n\v\f\r \xC2\x85\xC2\xA0\xE2\x80\xA8", 1},  // white space of every width
      {"hello world", 3},                              // 11 characters, 2 words
      {std::string(4000, 'x'), 1001},
      {"a b c d e f g h", 9},                                   // 15 characters, 8 words
      {"\xE4\xB8\xAD\xE6\x96\x87\xE9\x82\xAE\xE4\xBB\xB6", 2},  // 4 three-byte characters
      {"  padded  ", 3},                                        // 10 characters, 1 word
      {"a\xE3\x80\x80"
       "b",
       3},  // U+3000 separates words
      {"a\xC2\xA0"
       "b",
       3},                                       // so does the no-break space
      {R"({"source":"task","content":""})", 8},  // the empty L2 context
  };
  CharWordEstimator estimator;
  for (const auto& c : cases) EXPECT_EQ(estimator.estimate_text(c.text), c.estimate) << c.text;
}

TEST(TokenEstimator, RequestSumsRoleContentAndFourPerItem) {
  CharWordEstimator estimator;
  ConversationRequest request;
  EXPECT_EQ(estimator.estimate_request(request), 0u);
  request.messages.push_back({"user", "hi", ""});
  EXPECT_EQ(estimator.estimate_request(request), 8u);
  request.messages.push_back({"tool", "hello world", "call-with-a-long-identifier"});
  EXPECT_EQ(estimator.estimate_request(request), 8u + 2 + 3 + 4);

  // Tool definitions are not counted.
  std::uint64_t before = estimator.estimate_request(request);
  request.tools.push_back({"search", "Search the mailbox for anything at all",
                           json::Value::parse(R"({"type":"object"})")});
  EXPECT_EQ(estimator.estimate_request(request), before);
}

}  // namespace
}  // namespace kiv::runtime
