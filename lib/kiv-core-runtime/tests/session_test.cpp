/*
 * Checks the rules for opening a session and for keeping it in the table. The origin and build
 * cases are tables of inputs, each with the verdict expected of it. The table tests then follow
 * sessions through registration, superseding and closing, and watch three effects together: the
 * cancel flag, the number of open sessions and the recorded callbacks. Order matters in them,
 * because the table remembers the highest epoch of a scope even after its sessions are gone.
 */
#include "kiv-core-runtime/session.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "runtime_fakes.h"

namespace kiv::runtime {
namespace {

using core::ProductFailure;
using core::ProductFailureKind;
using namespace testing;

// Expectations checked against Node's WHATWG URL parser: accepted exactly
// when the text minus trailing "/" equals new URL(text).origin and the URL
// has an http(s) scheme and no credentials.
TEST(SessionOrigin, CanonicalOriginsOnly) {
  struct Case {
    const char* origin;
    bool ok;
  };
  // Text that a URL parser would rewrite is refused, not normalized: upper case, a default port
  // such as 443 for https, a port with a leading zero, or short and hexadecimal IPv4 forms. A host
  // whose last label is a number is read as an IPv4 address, so example.123 fails. In IPv6 the
  // longest run of zero groups must be the shortened one: 1:0:0:2:0:0:0:3 has runs of two and
  // three, so only 1:0:0:2::3 is canonical.
  const Case cases[] = {
      {"https://api.example.com", true},
      {"https://api.example.com/", true},
      {"https://api.example.com///", true},
      {"https://api.example.com:8443", true},
      {"http://127.0.0.1:3000", true},
      {"http://localhost", true},
      {"https://[::1]:8443", true},
      {"https://[2001:db8::1]", true},
      {"https://example.com.", true},
      {"https://xn--bcher-kva.example", true},
      {"https://a_b.example", true},
      {"https://api.example.com/v1", false},
      {"https://api.example.com?x=1", false},
      {"https://api.example.com#top", false},
      {"https://API.example.com", false},
      {"HTTPS://api.example.com", false},
      {"https://api.example.com:443", false},
      {"http://api.example.com:80", false},
      {"https://api.example.com:08443", false},
      {"https://api.example.com:", false},
      {"https://api.example.com:65536", false},
      {"https://user@api.example.com", false},
      {"https://user:pw@api.example.com", false},
      {"https://", false},
      {"https:///", false},
      {"ftp://api.example.com", false},
      {"https://[::0001]", false},
      {"https://[0:0:0:0:0:0:0:1]", false},
      {"https://[::ffff:1.2.3.4]", false},  // written as ::ffff:102:304
      {"https://1.2.3.04", false},
      {"https://0x7f.0.0.1", false},
      {"https://127.1", false},
      {"https://example.123", false},
      {"https://ex ample.com", false},
      {"https://api.example.com\\", false},
      {"https://api.example.com\n", false},
      {"https://b\xC3\xBC"
       "cher.example",
       false},
      {"https://xn--zz.example", false},
      {"https://a%41.example", false},
      {"https://a..b", true},
      {"https://a!b.example", true},
      {"https://[1:0:0:2::3]", true},
      {"https://[1:0:0:2:0:0:0:3]", false},
      {"https://[1::2:0:0:3]", true},
      {"https://[1:0:0:0:2:0:0:3]", false},
      {"https://a.example:0", true},
      {"https://a.example:00", false},
      {"https://0.0.0.0", true},
      {"https://a-.example", true},
      {"https://xn--a.example", false},
      {"https://a.example./", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_canonical_origin(c.origin), c.ok) << c.origin;
}

// Each case starts from params that build and changes one or two things; no failure given means
// the session must still build.
TEST(SessionBuild, ScopeModelAndLimitRules) {
  struct Case {
    const char* name;
    std::function<void(core::SessionOpenParams&, core::EffectiveLimits&)> change;
    std::optional<ProductFailureKind> failure;
  };
  const Case cases[] = {
      {"as given", [](auto&, auto&) {}, std::nullopt},
      {"product Mail", [](auto& p, auto&) { p.scope.product = "Mail"; },
       ProductFailureKind::OutsideScope},
      {"product noda", [](auto& p, auto&) { p.scope.product = "noda"; },
       ProductFailureKind::OutsideScope},
      {"epoch 0", [](auto& p, auto&) { p.scope.epoch = 0; }, ProductFailureKind::OutsideScope},
      {"blank environment", [](auto& p, auto&) { p.scope.environment = " \xE3\x80\x80"; },
       ProductFailureKind::OutsideScope},
      {"blank principal", [](auto& p, auto&) { p.scope.principal = ""; },
       ProductFailureKind::OutsideScope},
      {"blank resource", [](auto& p, auto&) { p.scope.resource = "\t"; },
       ProductFailureKind::OutsideScope},
      {"spaced principal kept", [](auto& p, auto&) { p.scope.principal = " u "; }, std::nullopt},
      {"model of one space", [](auto& p, auto&) { p.provider.model = " "; },
       ProductFailureKind::OutsideScope},
      {"origin with path", [](auto& p, auto&) { p.origin = "https://a.example/x"; },
       ProductFailureKind::OutsideScope},
      {"timeout 0", [](auto&, auto& l) { l.host_timeout_ms = 0; },
       ProductFailureKind::OutsideScope},
      {"timeout 600000", [](auto&, auto& l) { l.host_timeout_ms = 600000; }, std::nullopt},
      {"zero rounds and refreshes",
       [](auto&, auto& l) {
         // Zero is a legal limit for rounds and refreshes, unlike the host timeout, where zero is
         // refused.
         l.max_tool_rounds = 0;
         l.max_auth_refreshes = 0;
       },
       std::nullopt},
      {"repeated tool",
       [](auto& p, auto&) {
         // Tool names must be unique within a session, even when the declarations are identical.
         p.tools = {{"t", "", json::Value(true)}, {"t", "", json::Value(true)}};
       },
       ProductFailureKind::ToolNotGranted},
      {"tool names differing in case",
       [](auto& p, auto&) {
         // Names are compared with regard to case, so these are two tools.
         p.tools = {{"t", "", json::Value(true)}, {"T", "", json::Value(true)}};
       },
       std::nullopt},
      {"null schema",
       [](auto& p, auto&) {
         // A default JSON value is null, which is not a schema; an object or a boolean would be.
         p.tools = {{"t", "", json::Value()}};
       },
       ProductFailureKind::ToolNotGranted},
      {"external reference",
       [](auto& p, auto&) {
         // A schema that refers to an outside document is refused when the session is built.
         p.tools = {{"t", "", json::Value::parse(R"({"$ref":"https://example.invalid/s.json"})")}};
       },
       ProductFailureKind::ToolNotGranted},
      {"scope checked before tools",
       [](auto& p, auto&) {
         // The tool name is blank and the epoch zero; the expected failure shows that the scope is
         // judged first.
         p.scope.epoch = 0;
         p.tools = {{" ", "", json::Value(true)}};
       },
       ProductFailureKind::OutsideScope},
  };
  for (const auto& c : cases) {
    SessionFixture fx;
    auto p = fx.params();
    core::EffectiveLimits limits;
    c.change(p, limits);
    // The params are passed as a copy, so that the scope can be compared with the original
    // afterwards.
    auto built = build_session(p, core::ProductProfile::mail, fx.ports(), limits);
    if (!c.failure) {
      ASSERT_TRUE(built) << c.name;
      // The pattern asks for the prefix and at least sixteen lower-case hex digits.
      EXPECT_TRUE(
          std::regex_match((*built)->session_id, std::regex("kiv-[0-9a-f]{8,}[0-9a-f]{8,}")));
      EXPECT_EQ((*built)->scope, p.scope) << c.name;
      EXPECT_EQ((*built)->limits, limits);
      EXPECT_EQ((*built)->pack.profile, core::ProductProfile::mail);
    } else {
      ASSERT_FALSE(built) << c.name;
      EXPECT_EQ(built.error(), ProductFailure::of(*c.failure)) << c.name;
    }
  }
  // Under the noda profile the product word is "noda".
  SessionFixture fx;
  auto p = fx.params();
  // The fixture's scope still says mail here, which the noda profile refuses.
  EXPECT_FALSE(build_session(p, core::ProductProfile::noda, fx.ports(), {}));
  p.scope.product = "noda";
  EXPECT_TRUE(build_session(p, core::ProductProfile::noda, fx.ports(), {}));
}

TEST(SessionTable, EpochFenceAndSupersede) {
  SessionFixture fx;
  core::CallbackRegistry callbacks;
  SessionTable table;
  // Builds a session without registering it; the epoch and resource decide how it meets the others
  // in the table.
  auto open = [&](std::uint64_t epoch, std::string resource = "mailbox-1") {
    auto p = fx.params();
    p.scope.epoch = epoch;
    p.scope.resource = resource;
    return fx.open(p);
  };
  auto a = open(5);
  auto b = open(5);
  ASSERT_TRUE(table.register_session(a, callbacks));
  // An equal epoch neither fences nor supersedes, so both sessions stay open side by side.
  ASSERT_TRUE(table.register_session(b, callbacks));
  EXPECT_NE(a->session_id, b->session_id);
  EXPECT_EQ(table.open_count(), 2u);

  // One callback for a session about to be superseded and one for a stranger, to show that only
  // the first is forgotten.
  callbacks.record(1000000001, core::make_host_callback(a->session_id, 5, "ref-a"));
  callbacks.record(1000000002, core::make_host_callback("other", 5, "ref-o"));
  auto c = open(6);
  // Epoch 6 supersedes both sessions of epoch 5 in one step: their flags are set and they leave
  // the table.
  ASSERT_TRUE(table.register_session(c, callbacks));
  EXPECT_TRUE(a->cancelled());
  EXPECT_TRUE(b->cancelled());
  EXPECT_FALSE(c->cancelled());
  EXPECT_EQ(table.open_count(), 1u);
  EXPECT_EQ(callbacks.size(), 1u);  // only the other session's entry is left
  // A superseded session is already out of the table, so its owner can no longer close it.
  EXPECT_FALSE(table.close_session(a->session_id, a->scope, callbacks));

  // Another resource is another scope: neither fenced nor superseding.
  auto other = open(1, "mailbox-2");
  ASSERT_TRUE(table.register_session(other, callbacks));
  EXPECT_FALSE(c->cancelled());

  // Epoch 4 after 6 is stale, even once every session of the scope is closed.
  ASSERT_TRUE(table.close_session(c->session_id, c->scope, callbacks));
  // With no session of the scope left open, only the remembered epoch 6 can refuse this one.
  auto stale = table.register_session(open(4), callbacks);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), ProductFailure::of(ProductFailureKind::StaleEpoch));
  EXPECT_TRUE(table.register_session(open(6), callbacks));  // equal is accepted
}

TEST(SessionTable, CloseNeedsTheWholeScopeAndHappensOnce) {
  SessionFixture fx;
  core::CallbackRegistry callbacks;
  SessionTable table;
  auto s = fx.open(fx.params());
  ASSERT_TRUE(table.register_session(s, callbacks));
  // The epoch is part of the match as much as the four texts are; either difference leaves the
  // session open.
  auto wrong = s->scope;
  wrong.epoch = 2;
  EXPECT_FALSE(table.close_session(s->session_id, wrong, callbacks));
  wrong = s->scope;
  wrong.resource += "x";
  EXPECT_FALSE(table.close_session(s->session_id, wrong, callbacks));
  // The id is compared as given, and padding is not trimmed.
  EXPECT_FALSE(table.close_session(" " + s->session_id, s->scope, callbacks));
  EXPECT_FALSE(s->cancelled());
  EXPECT_TRUE(table.find_call_session(s->session_id, s->scope));

  bool recorded = false;
  // The right id with another epoch is refused, and the callback is not meant to run.
  EXPECT_FALSE(table.with_open_session(s->session_id, 2, [&] { recorded = true; }));
  // The callback has run by the time the call returns, so its effect can be checked at once.
  EXPECT_TRUE(table.with_open_session(s->session_id, 1, [&] { recorded = true; }));
  EXPECT_TRUE(recorded);

  EXPECT_TRUE(table.close_session(s->session_id, s->scope, callbacks));
  // Closing also sets the cancel flag, which tells work still holding the session to stop.
  EXPECT_TRUE(s->cancelled());
  EXPECT_FALSE(table.close_session(s->session_id, s->scope, callbacks));
  EXPECT_FALSE(table.find_call_session(s->session_id, s->scope));
  EXPECT_FALSE(table.with_open_session(s->session_id, 1, [] {}));
}

TEST(SessionScopeKey, CompactArrayOfTheFourTexts) {
  // The epoch 9 does not appear in the key: sessions of different epochs must share one key for
  // their epochs to be compared. Quotes and newlines are escaped as in JSON, so different texts
  // cannot run together into the same key.
  core::ProductScope scope{"mail", "pr\"od", "u\n", "r", 9};
  EXPECT_EQ(scope_key(scope), R"(["mail","pr\"od","u\n","r"])");
}

}  // namespace
}  // namespace kiv::runtime
