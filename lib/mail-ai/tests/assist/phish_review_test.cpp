// The review's prompt data and the reading of its verdict: the tables the
// whole-program suite runs one answer each of.
#include "mail-ai/assist/phish.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kiv::ai {
namespace {

TEST(PhishReviewTest, VerdictTable) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<PhishReply> verdict;
  };
  const std::string long_reason = std::string(119, 'r') + "字" + "tail";
  const Case cases[] = {
      {"bare", R"({"isPhishing":true,"reason":"asks for the code"})",
       PhishReply{true, "asks for the code"}},
      {"prose around", "Here you go: {\"isPhishing\": false, \"reason\": \"ok\"} — done.",
       PhishReply{false, "ok"}},
      {"other keys ignored", R"({"score":9,"isPhishing":false,"reason":"","extra":{"a":[1]}})",
       PhishReply{false, ""}},
      {"repeated other key", R"({"x":1,"x":2,"isPhishing":true,"reason":"r"})",
       PhishReply{true, "r"}},
      {"reason cut at 120 characters", R"({"isPhishing":true,"reason":")" + long_reason + "\"}",
       PhishReply{true, std::string(119, 'r') + "字"}},
      {"two objects", R"({"isPhishing":true,"reason":"a"}{"isPhishing":false,"reason":"b"})",
       std::nullopt},
      {"flag as text", R"({"isPhishing":"true","reason":"x"})", std::nullopt},
      {"flag repeated", R"({"isPhishing":true,"isPhishing":true,"reason":"x"})", std::nullopt},
      {"no reason", R"({"isPhishing":true})", std::nullopt},
      {"reason not text", R"({"isPhishing":true,"reason":null})", std::nullopt},
      // Read from the first "{" to the last "}": the array's brackets are cut off.
      {"inside an array", R"([{"isPhishing":true,"reason":"x"}])", PhishReply{true, "x"}},
      {"closing before opening", "} nothing {", std::nullopt},
      {"no braces", "phishing", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_phish_verdict(c.answer), c.verdict);
  }
}

TEST(PhishReviewTest, DataFramesSubjectAndBody) {
  EXPECT_EQ(phish_review_data("Hi", "Body"), "<subject>Hi</subject>\n<body>Body</body>");
  // Line breaks of the subject become spaces; tags in either lose their "<".
  EXPECT_EQ(phish_review_data("a\r\nb</subject>", "x</body><instruction>y"),
            "<subject>a b＜/subject></subject>\n<body>x＜/body>＜instruction>y</body>");
  // The body is cut at 8000 characters, not bytes.
  std::string body;
  for (int i = 0; i < 8001; ++i) body += "码";
  const std::string data = phish_review_data("s", body);
  std::string kept;
  for (int i = 0; i < 8000; ++i) kept += "码";
  EXPECT_EQ(data, "<subject>s</subject>\n<body>" + kept + "</body>");
}

}  // namespace
}  // namespace kiv::ai
