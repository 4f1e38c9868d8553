/*
 * Checks how a JSON body is sorted into request, response or notification, which bodies are
 * refused and how records are written back. Tables feed bodies to decode_incoming and compare
 * either the kind or the start of the error text. Accepted bodies are also encoded and decoded
 * again, which ties the reader to the writer. The remaining tests cover the nesting limit, exact
 * ids, member order and minted ids.
 */
#include "kiv-core-app-server/envelope.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json.h"

namespace kiv::core {
namespace {

std::string kind_of(const IncomingMessage& m) {
  if (std::holds_alternative<Request>(m)) return "request";
  if (std::holds_alternative<Response>(m)) return "response";
  return "notification";
}

TEST(Envelope, Classification) {
  struct Case {
    std::string body;
    std::string kind;
  };
  // A method with a missing, null or blank id is a notification, while " 7 " is a usable id. A
  // method outranks a result, so a body with both is a request. Arrays are positional: id, method,
  // params, trace for a request, and id, result, error, trace for a response.
  const std::vector<Case> cases = {
      {R"({"id":1,"method":"initialize","params":{}})", "request"},
      {R"({"id":"7","method":"x"})", "request"},
      {R"({"id":" 7 ","method":"x"})", "request"},
      {R"({"id":-9223372036854775808,"method":"x"})", "request"},
      {R"({"method":"x"})", "notification"},
      {R"({"method":"x","id":null})", "notification"},
      {R"({"method":"x","id":""})", "notification"},
      {R"({"method":"x","id":"  "})", "notification"},
      {R"({"id":1,"method":"x","result":{}})", "request"},
      {R"({"id":1,"result":{"ok":true}})", "response"},
      {R"({"id":1,"error":{"code":5,"message":"m"}})", "response"},
      {R"({"id":1,"result":1,"error":{"code":5,"message":"m"}})", "response"},
      {R"({"jsonrpc":"2.0","id":1,"method":"x"})", "request"},
      {R"([1,"x"])", "request"},
      {R"([1,null,{"code":1,"message":"m"}])", "response"},
      {R"([1,null,{"code":1,"message":"m"},"t"])", "response"},
  };
  for (const auto& c : cases) {
    auto m = decode_incoming(c.body);
    ASSERT_TRUE(m.has_value()) << c.body << ": " << m.error();
    EXPECT_EQ(kind_of(*m), c.kind) << c.body;
    // What the core reads it can write back as the same record.
    std::string written = std::visit([](const auto& record) { return encode(record); }, *m);
    // Records are compared, not texts: a notification read with "id":null is written without any
    // id and still matches.
    auto again = decode_incoming(written);
    ASSERT_TRUE(again.has_value()) << c.body << " -> " << written << ": " << again.error();
    EXPECT_TRUE(*again == *m) << c.body << " -> " << written;
  }
}

TEST(Envelope, Refusals) {
  struct Case {
    std::string body;
    // Only the beginning of the message is compared, which leaves out details such as the position
    // that may follow.
    std::string starts;
  };
  const std::string bad_id = "data did not match any variant of untagged enum RequestId";
  // 9223372036854775808 is 2^63, one past the largest signed 64-bit integer, so it is no valid id.
  // A null result counts as absent, which is why that body is told it lacks a method. A repeated
  // "error" is refused even in a request, which has no use for it.
  const std::vector<Case> cases = {
      {R"({"id":9223372036854775808,"method":"x"})", bad_id},
      {R"({"id":1.0,"method":"x"})", bad_id},
      {R"({"id":true,"method":"x"})", bad_id},
      {R"({"id":null,"result":{}})", bad_id},
      {R"({"id":1,"result":null})", "missing field `method`"},
      {R"({})", "missing field `id`"},
      {R"({"id":1,"method":"x","id":2})", "duplicate field `id`"},
      {R"({"id":1,"method":"x","error":1,"error":2})", "duplicate field `error`"},
      {R"({"id":1,"error":{"message":"m"}})", "missing field `code`"},
      {R"({"id":1,"error":{"code":1.5,"message":"m"}})", "invalid type"},
      {R"([])", "invalid length 0, expected struct Request with 4 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct Probe"},
      {R"([1,{"ok":true}])", "invalid type"},
      // Only a trace where the probe saw an error: neither a result nor an
      // error, so no Response, and the method is null.
      {R"([86,null,null,"f"])", "invalid type: null, expected a string"},
      {R"({"id":1,"method":"x"} {})", "trailing characters"},
      {R"({"id":1,"method":"x"}x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto m = decode_incoming(c.body);
    ASSERT_FALSE(m.has_value()) << c.body;
    EXPECT_TRUE(m.error().starts_with(c.starts)) << c.body << " -> " << m.error();
  }
}

// Builds arrays inside one another: a depth of 2 gives "[[]]".
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Envelope, NestingLimitCountsOnlyMembersTheRecordReads) {
  // The envelope is level 1, so a member may nest 126 more levels.
  auto ok = decode_incoming(R"({"id":1,"method":"x","params":)" + nested(126) + "}");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // The envelope and 127 arrays make 128 levels, one more than the 127 just accepted.
  auto deep = decode_incoming(R"({"id":1,"method":"x","params":)" + nested(127) + "}");
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().starts_with("recursion limit exceeded at line 1 column"))
      << deep.error();
  // Members only skipped are not measured, however deep.
  for (const std::string& body : {R"({"id":1,"method":"x","extra":)" + nested(5000) + "}",
                                  R"({"extra":)" + nested(5000) + R"(,"method":"x"})",
                                  R"({"id":1,"result":true,"params":)" + nested(300) + "}",
                                  std::string(R"({"id":1,"method":"x","foo":1,"foo":2})")}) {
    // The third body is a response, so its deep "params" is skipped. The last one repeats an
    // unknown member, which is allowed, unlike a repeated "id".
    auto m = decode_incoming(body);
    EXPECT_TRUE(m.has_value()) << body.substr(0, 40) << ": " << m.error();
  }
  // A response does read its result, so here the same depth is measured and refused.
  auto response = decode_incoming(R"({"id":1,"result":)" + nested(127) + "}");
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().starts_with("recursion limit exceeded")) << response.error();
  auto array_form = decode_incoming("[1,\"x\"," + nested(127) + "]");
  EXPECT_FALSE(array_form.has_value());
}

TEST(Envelope, IdsKeepTheirForm) {
  // A string id is not trimmed, because the sender must recognise it in the reply.
  auto m = decode_incoming(R"({"id":" 7 ","method":"x"})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(std::get<Request>(*m).id, RequestId::string(" 7 "));
  // The smallest signed 64-bit integer must come back digit for digit, without passing through a
  // floating-point number.
  auto n = decode_incoming(R"({"id":-9223372036854775808,"method":"x"})");
  ASSERT_TRUE(n.has_value());
  Response reply{std::get<Request>(*n).id, json::Value::object(), std::nullopt, std::nullopt};
  EXPECT_EQ(encode(reply), R"({"id":-9223372036854775808,"result":{}})");
}

TEST(Envelope, WritingOrderAndEscapes) {
  // Envelope and error members keep a fixed order: "code" is followed by "message" and then
  // "data", which is not alphabetical.
  Response error_reply{RequestId::number(0), std::nullopt, invalid_params_error("bad \"x\"\n"),
                       std::nullopt};
  EXPECT_EQ(
      encode(error_reply),
      R"({"id":0,"error":{"code":-32602,"message":"invalid params","data":{"reason":"bad \"x\"\n"}}})");
  // Params, in contrast, are sorted by key at every depth: "b" before "a" is written as "a" before
  // "b", and the inner "z" and "y" change places too.
  Request request{RequestId::string("a"), "m", json::Value::parse(R"({"b":1,"a":{"z":1,"y":2}})"),
                  "t"};
  EXPECT_EQ(encode(request),
            R"({"id":"a","method":"m","params":{"a":{"y":2,"z":1},"b":1},"trace":"t"})");
  // Absent params and trace are left out, not written as null.
  Notification note{"n", std::nullopt, std::nullopt};
  EXPECT_EQ(encode(note), R"({"method":"n"})");
}

TEST(Envelope, MintedIdsDiffer) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    std::string id = mint_core_id();
    EXPECT_TRUE(id.starts_with("kiv-"));
    // The prefix "kiv-" takes 4 of the 20 characters and leaves 16 that vary.
    EXPECT_EQ(id.size(), 20u) << id;
    ids.insert(id);
  }
  // A set drops duplicates, so a single repeated id would make this count fall below 1000.
  EXPECT_EQ(ids.size(), 1000u);
  // A trace with visible text is kept as it is; a blank or absent one is replaced by a minted id.
  EXPECT_EQ(reply_trace(std::string("keep")), "keep");
  EXPECT_TRUE(reply_trace(std::string(" \t")).starts_with("kiv-"));
  EXPECT_TRUE(reply_trace(std::nullopt).starts_with("kiv-"));
}

}  // namespace
}  // namespace kiv::core
