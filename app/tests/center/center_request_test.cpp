/*
 * Checks the JSON form of a mail-center request in both directions, using tables of cases. The
 * first test parses each text and expects either success or one exact refusal message, then looks
 * at the fields of one accepted request. The second reads a request, writes it back and compares
 * the result character by character. Neither needs a store, a network or a runtime.
 */
#include "app/center/center_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::center {
namespace {

TEST(CenterRequestReader, AcceptsAndRefuses) {
  struct ReaderCase {
    std::string json;
    std::string refusal;  // empty: read
  };
  // The method must match in exact case, so `get` is refused, while an empty path is accepted.
  // Query and body may be left out. Query values must be strings: a page number has to arrive as
  // "1", not 1.
  const std::vector<ReaderCase> cases = {
      {R"({"method":"GET","path":"/messages"})", ""},
      {R"({"method":"POST","path":"/outbound","query":{},"body":{"a":1}})", ""},
      {R"({"method":"PATCH","path":"","query":{"b":"2","a":"1"},"body":null})", ""},
      {R"({"method":"get","path":"/messages"})",
       "unknown variant `get`, expected one of `GET`, `POST`, `PATCH`"},
      {R"({"method":"DELETE","path":"/messages"})",
       "unknown variant `DELETE`, expected one of `GET`, `POST`, `PATCH`"},
      {R"({"path":"/messages"})", "missing field `method`"},
      {R"({"method":"GET"})", "missing field `path`"},
      {R"({"method":1,"path":"/"})", "invalid type: integer `1`, expected enum RequestMethod"},
      {R"({"method":"GET","path":7})", "invalid type: integer `7`, expected a string"},
      {R"({"method":"GET","path":"/","query":{"page":1}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"method":"GET","path":"/","query":{"page":null}})",
       "invalid type: null, expected a string"},
      {R"({"method":"GET","path":"/","query":{"x":true}})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"method":"GET","path":"/","query":[]})", "invalid type: sequence, expected a map"},
      {R"({"method":"GET","path":"/","mailbox":"x"})",
       "unknown field `mailbox`, expected one of `method`, `path`, `query`, `body`"},
      {R"(["GET","/",{},null])", "invalid type: sequence, expected struct Request"},
      {R"("GET")", "invalid type: string \"GET\", expected struct Request"},
  };
  for (const auto& c : cases) {
    auto got = read_center_request(json::Value::parse(c.json));
    if (c.refusal.empty()) {
      EXPECT_TRUE(got) << c.json << ": " << (got ? "" : got.error());
    } else {
      // Stops the test here on an unexpected success, since error() may be read only on a refusal.
      ASSERT_FALSE(got) << c.json;
      EXPECT_EQ(got.error(), c.refusal) << c.json;
    }
  }
  auto read = read_center_request(json::Value::parse(
      R"({"method":"PATCH","path":"/p","query":{"b":"2","a":"1"},"body":null})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->method, RequestMethod::PATCH);
  EXPECT_EQ(read->path, "/p");
  EXPECT_EQ(read->query, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  // A null body reads as no body at all, the same as when the field is left out.
  EXPECT_FALSE(read->body);
}

// The identity text that cache keys hash.
TEST(CenterRequestWriter, WrittenForm) {
  struct WriterCase {
    std::string json;
    std::string written;
  };
  // The written form has a fixed field order, with a missing query as {} and a missing body as
  // null. Object keys are sorted at every depth, while arrays keep their order. Sorting goes by
  // bytes: "B" comes before "a", and "é" comes last. Requests that differ only in key order
  // therefore give the same text, and so the same cache key; a change in this form would change
  // the keys.
  const std::vector<WriterCase> cases = {
      {R"({"method":"GET","path":"/messages"})",
       R"({"method":"GET","path":"/messages","query":{},"body":null})"},
      {R"({"query":{"page":"1","folder":"inbox"},"path":"/messages","method":"GET"})",
       R"({"method":"GET","path":"/messages","query":{"folder":"inbox","page":"1"},"body":null})"},
      {R"({"method":"POST","path":"/outbound","body":{"z":{"b":1,"a":[{"y":1,"x":2}]},"a":"é\"\\\n"}})",
       R"({"method":"POST","path":"/outbound","query":{},"body":{"a":"é\"\\\n","z":{"a":[{"x":2,"y":1}],"b":1}}})"},
      {R"({"method":"GET","path":"/messages","query":{"B":"1","a":"2","é":"3"},"body":[3,1.5]})",
       R"({"method":"GET","path":"/messages","query":{"B":"1","a":"2","é":"3"},"body":[3,1.5]})"},
  };
  for (const auto& c : cases) {
    auto request = read_center_request(json::Value::parse(c.json));
    ASSERT_TRUE(request) << c.json;
    auto written = write_center_request(*request);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, c.written) << c.json;
  }
}

}  // namespace
}  // namespace kiv::center
