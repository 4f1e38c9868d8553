// What the initialize reply must hold to pass the handshake.
#include <gtest/gtest.h>

#include "mail-ai/corehost/handshake.h"

namespace kiv::ai {
namespace {

using json::Value;

// Pin with made-up digests. The first four values (commit, binary name, size and binary digest) do
// not appear in the binding written below; the rest do. The pack digest carries a "sha256:" prefix
// and the binary digest does not.
TrustedCorePin pin() {
  return {"abcdef0",
          "kiv-core-mail",
          1,
          std::string(64, 'a'),
          "product-stdio/v2",
          "mail",
          "mail",
          "kiv.mail.bootstrap",
          "7",
          "sha256:" + std::string(64, 'b'),
          "product-stdio/v2",
          "product-host-tools/v2"};
}

// The order is part of what is compared, so the table below can break a reply by swapping the
// first two names. Index 7, which one row erases, is "tool/session".
Value methods() {
  return Value::array({"initialize", "shutdown", "session/open", "session/close", "session/cancel",
                       "text/complete", "structured/complete", "tool/session"});
}

// Keys are sorted at both levels, so the text does not depend on the order in which the binding
// was built.
TEST(CoreHandshake, BindingIsWrittenSorted) {
  EXPECT_EQ(
      json::write_sorted_compact(product_binding(pin())),
      R"({"contract":"product-stdio/v2","pack":{"content_sha256":"sha256:)" + std::string(64, 'b') +
          R"(","core_contract":"product-stdio/v2","pack_id":"kiv.mail.bootstrap","profile":"mail","tool_contract":"product-host-tools/v2","version":"7"},"profile":"mail"})");
}

TEST(CoreHandshake, ReplyTable) {
  // The same binding is the expected value and part of the good reply, so a row that changes
  // product_core makes the two differ.
  const Value binding = product_binding(pin());
  const Value good{{"product_core", binding},
                   {"execution_available", true},
                   {"methods", methods()},
                   {"server_name", "kiv-core-mail"}};
  struct Case {
    const char* what;
    std::function<void(Value&)> change;
    bool matches;
  };
  // The binding is compared whole: an additional pack member fails just as a changed version does.
  // In the methods only the strings count, so a 5 inserted at index 2 is passed over, while an
  // additional string fails. execution_available must be the boolean true, not the text. Replies
  // that are no object are refused without an error.
  const Case cases[] = {
      {"as sent", [](Value&) {}, true},
      {"extra pack member", [](Value& r) { r["product_core"]["pack"]["more_sha256"] = "x"; },
       false},
      {"binding missing", [](Value& r) { r.erase("product_core"); }, false},
      {"other version", [](Value& r) { r["product_core"]["pack"]["version"] = "8"; }, false},
      {"methods reordered", [](Value& r) { std::swap(r["methods"][0], r["methods"][1]); }, false},
      {"method added", [](Value& r) { r["methods"].push_back("embedding/generate"); }, false},
      {"method missing", [](Value& r) { r["methods"].erase(7); }, false},
      {"number between names", [](Value& r) { r["methods"].insert(r["methods"].begin() + 2, 5); },
       true},
      {"execution as text", [](Value& r) { r["execution_available"] = "true"; }, false},
      {"execution false", [](Value& r) { r["execution_available"] = false; }, false},
      {"execution missing", [](Value& r) { r.erase("execution_available"); }, false},
      {"methods not an array", [](Value& r) { r["methods"] = "initialize"; }, false},
      {"array reply", [](Value& r) { r = Value::array({1}); }, false},
      {"null reply", [](Value& r) { r = Value(); }, false},
  };
  for (const auto& c : cases) {
    // Each row changes its own copy, so no change carries over into the next row.
    Value reply = good;
    c.change(reply);
    EXPECT_EQ(initialize_reply_matches(reply, binding), c.matches) << c.what;
  }
}

}  // namespace
}  // namespace kiv::ai
