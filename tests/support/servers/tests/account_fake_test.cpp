/*
 * Checks the fake account service over real HTTP, so that tests built on it can rely on its
 * answers. Each test gets a fresh fake with one user, sends requests through the fixture's
 * helpers, and steers the server side either through account() or through the JSON control
 * function. The cases cover the sign-in flow, token rotation, the managed product endpoints,
 * scripted faults and held requests. Several also read the fake's request log, which keeps refused
 * requests as well as answered ones.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <thread>

#include "base/json.h"
#include "tests/support/servers/mail_center_fake.h"

namespace kiv::testing {
namespace {

using json::Value;

// Owns the running fake and the HTTP helpers. Since every test starts its own fake, generated ids
// begin again, and a test can count on its first flow being "flow-1".
class AccountFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = MailCenterFake::start();
    ASSERT_TRUE(started) << started.error();
    fake_.emplace(std::move(*started));
    fake_->account().add_user({"u-1", "ann@example.test", Value{{"display_name", "Ann"}}});
  }

  // A new client is made for each request, so calls from several threads share no connection
  // state.
  httplib::Result post(const std::string& path, const std::string& body,
                       const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", fake_->port());
    return client.Post(path, headers, body, "application/json");
  }
  httplib::Result get(const std::string& path, const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", fake_->port());
    return client.Get(path, headers);
  }
  // Unwraps the "data" member of an answer. A failed request, a body that is not strict JSON or a
  // missing member all give null, so the comparison in the test fails instead of the helper.
  static Value data_of(const httplib::Result& r) {
    if (!r) return nullptr;
    auto parsed = json::parse_strict(r->body);
    return parsed && parsed->contains("data") ? (*parsed)["data"] : Value();
  }
  static httplib::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }

  // Optional because start() can fail; it is filled in SetUp(), where the failure can be reported.
  std::optional<MailCenterFake> fake_;
};

// Walks the flow from pending to completed, trades the ticket for a session and uses the access
// token to read the profile.
TEST_F(AccountFakeTest, SignInFlowExchangesATicketOnceTheTestCompletesIt) {
  auto created = post("/api/v1/auth/desktop/flows", R"({"client":"kiv-mail"})");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200);
  Value flow = data_of(created);
  EXPECT_EQ(flow["flow_id"], "flow-1");
  EXPECT_EQ(flow["login_url"], fake_->origin() + "/login?flow=flow-1");
  EXPECT_EQ(flow["expires_in"], 600);
  // The refused client leaves no flow behind: complete_latest() below still finds flow-1 as the
  // latest.
  EXPECT_EQ(post("/api/v1/auth/desktop/flows", R"({"client":"other"})")->status, 400);

  EXPECT_EQ(data_of(get("/api/v1/auth/desktop/flows/flow-1"))["status"], "pending");
  ASSERT_TRUE(fake_->account().complete_latest("u-1"));
  Value done = data_of(get("/api/v1/auth/desktop/flows/flow-1"));
  ASSERT_EQ(done["status"], "completed");
  const std::string ticket = done["ticket"];

  // Members out of order are refused: the program writes them in order.
  EXPECT_EQ(post("/api/v1/auth/desktop/ticket-exchange",
                 R"({"flow_id":"flow-1","device_name":"h","ticket":")" + ticket + "\"}")
                ->status,
            400);
  // The same values as in the refused request, now with device_name, flow_id and ticket in that
  // order.
  auto exchanged = post("/api/v1/auth/desktop/ticket-exchange",
                        R"({"device_name":"h","flow_id":"flow-1","ticket":")" + ticket + "\"}");
  ASSERT_EQ(exchanged->status, 200);
  Value session = data_of(exchanged);
  EXPECT_EQ(session["email"], "ann@example.test");
  EXPECT_TRUE(session["device_id"].is_string());
  // A ticket is good once.
  EXPECT_EQ(post("/api/v1/auth/desktop/ticket-exchange",
                 R"({"device_name":"h","flow_id":"flow-1","ticket":")" + ticket + "\"}")
                ->status,
            400);

  // The session belongs to the user named in complete_latest(), with the profile given in SetUp().
  Value me = data_of(get("/api/v1/auth/me", bearer(session["access_token"])));
  EXPECT_EQ(me["user_id"], "u-1");
  EXPECT_EQ(me["display_name"], "Ann");
}

TEST_F(AccountFakeTest, RefreshRotatesBothTokensAndRetiresTheOldOnes) {
  auto [access, refresh] = fake_->account().issue_tokens("u-1");
  // Only the access token expires; the refresh token must stay usable for the rotation below.
  fake_->account().expire_access_tokens("u-1");
  auto expired = get("/api/v1/auth/me", bearer(access));
  EXPECT_EQ(expired->status, 401);
  EXPECT_NE(expired->body.find("\"error\""), std::string::npos);

  auto rotated = post("/api/v1/auth/refresh", Value{{"refresh_token", refresh}}.dump());
  ASSERT_EQ(rotated->status, 200);
  Value pair = data_of(rotated);
  EXPECT_NE(pair["access_token"], access);
  EXPECT_NE(pair["refresh_token"], refresh);
  EXPECT_EQ(get("/api/v1/auth/me", bearer(pair["access_token"]))->status, 200);
  // A refresh token works once: after the rotation the old one is answered with 401.
  EXPECT_EQ(post("/api/v1/auth/refresh", Value{{"refresh_token", refresh}}.dump())->status, 401);
  EXPECT_FALSE(fake_->account().refresh_live(refresh));
  // The two tokens issued first plus the two from the rotation; retired tokens stay in the list.
  EXPECT_EQ(fake_->account().all_tokens().size(), 4u);
}

TEST_F(AccountFakeTest, ManagedCompletionsAndActivityCheckTheirHeadersAndBodies) {
  auto [access, refresh] = fake_->account().issue_tokens("u-1");
  const std::string path = "/api/v1/products/managed/v1/chat/completions";
  // A valid bearer token alone is not enough: the product headers are absent and the body names no
  // model.
  EXPECT_EQ(post(path, "{}", bearer(access))->status, 400);
  httplib::Headers all = bearer(access);
  all.emplace("X-KIV-Product", "mail");
  all.emplace("X-KIV-Mail-Data-Reviews", "rev-1");
  all.emplace("Idempotency-Key", "k-1");
  auto answered = post(path, R"({"model":"m"})", all);
  ASSERT_EQ(answered->status, 200);
  EXPECT_NE(answered->body.find("managed answer"), std::string::npos);
  // Without any headers the answer is 401 and not 400, so the missing sign-in is reported ahead of
  // the missing product headers.
  EXPECT_EQ(post(path, R"({"model":"m"})")->status, 401);

  const std::string activity = "/api/v1/me/product-activity/mail";
  EXPECT_EQ(
      post(activity, R"({"channel":"stable","platform":"linux","version":"1"})", bearer(access))
          ->status,
      200);
  // The same members as above with platform before channel; the order alone makes this a 400.
  EXPECT_EQ(
      post(activity, R"({"platform":"linux","channel":"stable","version":"1"})", bearer(access))
          ->status,
      400);
  auto recorded = fake_->requests("POST", path);
  // Three posts went to this path, answered 400, 200 and 401. Index 1 is therefore the accepted
  // one, whose headers are checked.
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[1].header_values("Idempotency-Key"), std::vector<std::string>{"k-1"});
}

TEST_F(AccountFakeTest, ManagedRequestQueryAnswersWhatTheTestScriptedForTheUuid) {
  auto [access, refresh] = fake_->account().issue_tokens("u-1");
  const std::string id = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  const std::string path = "/api/v1/products/managed/requests/" + id;
  httplib::Headers headers = bearer(access);
  headers.emplace("X-KIV-Product", "mail");
  EXPECT_EQ(get(path + "?product_key=mail", headers)->status, 404);  // nothing scripted
  // The script is keyed by the request id, and the record comes back wrapped in "data", where
  // data_of() finds it.
  fake_->account().script_managed_request(
      id, AccountServiceFake::managed_request_record(Value{{"id", id}, {"product_key", "mail"}}));
  auto answered = get(path + "?product_key=mail", headers);
  ASSERT_EQ(answered->status, 200);
  EXPECT_EQ(data_of(answered), (Value{{"id", id}, {"product_key", "mail"}}));
  // Scripting the same id again replaces the earlier answer.
  fake_->account().script_managed_request(id, {500, "{}"});
  EXPECT_EQ(get(path + "?product_key=mail", headers)->status, 500);
  EXPECT_EQ(get(path + "?product_key=mail", bearer(access))->status, 400);  // no product header
  EXPECT_EQ(get(path + "?product_key=mail")->status, 401);
  EXPECT_EQ(get("/api/v1/products/managed/requests/other", headers)->status, 404);

  auto recorded = fake_->requests("GET", path);
  // The log is searched by path without the query, so the five requests above match whatever their
  // status, while the one for "other" does not. The query remains visible in `target`.
  ASSERT_EQ(recorded.size(), 5u);
  EXPECT_EQ(recorded[0].target, path + "?product_key=mail");
  EXPECT_EQ(recorded[0].query_value("product_key"), "mail");
}

TEST_F(AccountFakeTest, ScriptedFaultsStallsAndHolds) {
  // The scripted answer replaces the endpoint's own: the token "x" was never issued, yet the reply
  // is the 503 with its Retry-After value.
  fake_->fail("POST", "/api/v1/auth/refresh",
              CenterFault::scripted(503, R"({"error":{"code":"KIV_BUSY","message":"busy"}})", "7"));
  auto scripted = post("/api/v1/auth/refresh", R"({"refresh_token":"x"})");
  EXPECT_EQ(scripted->status, 503);
  EXPECT_EQ(scripted->get_header_value("Retry-After"), "7");
  EXPECT_NE(scripted->body.find("KIV_BUSY"), std::string::npos);

  // Two requests held until both arrived: neither is answered alone.
  auto [access, refresh] = fake_->account().issue_tokens("u-1");
  fake_->account().hold("GET", "/api/v1/auth/me", 2);
  // The first request has to run on another thread, because it blocks until the second one
  // arrives.
  auto first =
      std::async(std::launch::async, [&] { return get("/api/v1/auth/me", bearer(access)); });
  // Still waiting after 300 ms shows that the hold works; the second request then brings the count
  // to two and both are answered.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  auto second = get("/api/v1/auth/me", bearer(access));
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(first.get()->status, 200);

  // Flow ids are percent-decoded before they are looked up.
  fake_->account().set_next_flow_id("a b/中");
  ASSERT_EQ(post("/api/v1/auth/desktop/flows", R"({"client":"kiv-mail"})")->status, 200);
  EXPECT_EQ(data_of(get("/api/v1/auth/desktop/flows/a%20b%2F%E4%B8%AD"))["status"], "pending");
  // The log is searched by the decoded path, while `target` keeps the escapes as sent: %20 is the
  // space, %2F the slash and %E4%B8%AD the UTF-8 bytes of the last character.
  auto polls = fake_->requests("GET", "/api/v1/auth/desktop/flows/a b/中");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].target, "/api/v1/auth/desktop/flows/a%20b%2F%E4%B8%AD");
}

// A hold lets its request go when released, before its count arrived.
TEST_F(AccountFakeTest, ReleasedHoldAnswersAtOnce) {
  auto [access, refresh] = fake_->account().issue_tokens("u-1");
  fake_->account().hold("GET", "/api/v1/auth/me", 2, std::chrono::seconds(120));
  auto held =
      std::async(std::launch::async, [&] { return get("/api/v1/auth/me", bearer(access)); });
  // Wait until the request is in the log, for at most 2000 times 10 ms of sleep, about 20 seconds.
  // Releasing earlier could come before there is a request to let go.
  for (int i = 0; i < 2000 && fake_->requests("GET", "/api/v1/auth/me").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(fake_->requests("GET", "/api/v1/auth/me").size(), 1u);
  fake_->account().release("GET", "/api/v1/auth/me");
  // The wait is bounded so that a hold that is not released fails here instead of blocking in
  // get().
  ASSERT_EQ(held.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(held.get()->status, 200);
  EXPECT_EQ(get("/api/v1/auth/me", bearer(access))->status, 200);  // the hold is spent
}

// The JSON face drives a whole sign-in: a user, a completed flow, expiry,
// and the tokens handed out.
TEST_F(AccountFakeTest, JsonControlDrivesTheAccountService) {
  // Wraps a command in the "account" member that the control function expects and returns its
  // answer.
  auto account = [&](Value request) {
    return control_mail_center(*fake_, Value{{"account", std::move(request)}});
  };
  // A command with nothing to report answers with an empty object; a malformed one answers with an
  // "error" member.
  EXPECT_EQ(account({{"user",
                      {{"userId", "u-9"},
                       {"email", "zoe@example.test"},
                       {"profile", {{"display_name", "Zoe"}}}}}}),
            Value::object());
  EXPECT_TRUE(account({{"user", {{"email", "x"}}}}).contains("error"));
  // Completing without an open flow is not an error; it reports false.
  EXPECT_EQ(account({{"complete", {{"userId", "u-9"}}}})["completed"], false);  // no flow yet
  ASSERT_EQ(post("/api/v1/auth/desktop/flows", R"({"client":"kiv-mail"})")->status, 200);
  EXPECT_EQ(account({{"flows", true}})["flows"], Value::array({"flow-1"}));
  EXPECT_EQ(account({{"complete", {{"userId", "u-9"}}}})["completed"], true);
  Value done = data_of(get("/api/v1/auth/desktop/flows/flow-1"));
  ASSERT_EQ(done["status"], "completed");
  // The members are written in the order the exchange endpoint insists on.
  auto exchanged =
      post("/api/v1/auth/desktop/ticket-exchange",
           Value{{"device_name", "h"}, {"flow_id", "flow-1"}, {"ticket", done["ticket"]}}.dump());
  ASSERT_EQ(exchanged->status, 200);
  const std::string access = data_of(exchanged)["access_token"];
  Value me = data_of(get("/api/v1/auth/me", bearer(access)));
  EXPECT_EQ(me["display_name"], "Zoe");
  EXPECT_EQ(me["user_id"], "u-9");

  Value tokens = account({{"tokens", true}});
  // The exchange handed out an access and a refresh token. "tokens" counts both, while "live"
  // lists just the access token.
  EXPECT_EQ(tokens["tokens"].size(), 2u);
  EXPECT_EQ(tokens["live"], Value::array({access}));
  EXPECT_EQ(account({{"expire", {{"userId", "u-9"}}}}), Value::object());
  EXPECT_EQ(get("/api/v1/auth/me", bearer(access))->status, 401);
  EXPECT_EQ(account({{"tokens", true}})["live"], Value::array());
  // Tokens can also be issued directly, without a new flow, and work although the earlier one has
  // expired.
  Value issued = account({{"issue", {{"userId", "u-9"}}}});
  EXPECT_EQ(get("/api/v1/auth/me", bearer(issued["accessToken"]))->status, 200);

  // A scripted flow supplies the answer to the next flow creation, including a login_url that does
  // not point at the fake.
  EXPECT_EQ(account({{"scriptFlow", {{"flow_id", "odd"}, {"login_url", "https://x.test/l"}}}}),
            Value::object());
  EXPECT_EQ(data_of(post("/api/v1/auth/desktop/flows", R"({"client":"kiv-mail"})"))["login_url"],
            "https://x.test/l");
  // A hold can be set and released on a path that no request has used.
  EXPECT_EQ(account({{"hold", {{"method", "GET"}, {"path", "/x"}, {"count", 1}}}}),
            Value::object());
  EXPECT_EQ(account({{"release", {{"method", "GET"}, {"path", "/x"}}}}), Value::object());
  // A hold without its path and an unknown command both come back as errors.
  EXPECT_TRUE(account({{"hold", {{"method", "GET"}}}}).contains("error"));
  EXPECT_TRUE(account({{"bogus", true}}).contains("error"));
}

}  // namespace
}  // namespace kiv::testing
