/*
 * Runs the mail center sign-in against a loopback HTTP server whose answers each test scripts. A
 * start call sends a PKCE challenge and records a flow; polling then trades that flow, with its
 * device code and verifier, for a token, a stored connection and the list of mailboxes. The
 * fixture shares one script between the test body and the server's handler, so a test sets the
 * answers first, then calls start and then poll. Besides the results, tests look at the requests
 * the server saw, the flows still held, and what reached the settings and the vault.
 */
#include "app/center/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "app/center/transport.h"
#include "app/tests/center/center_harness.h"

namespace kiv::center {
namespace {

using testing::CenterStateTest;
using testing::LoopbackHttp;
using testing::ScopedCenterOrigin;

TEST(CenterPkce, ChallengeAndVerifier) {
  // RFC 7636, appendix B.
  EXPECT_EQ(center_pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    CenterPkce pkce = new_center_pkce();
    ASSERT_EQ(pkce.verifier.size(), 64u);
    // A UUID without its dashes is 32 lowercase hex digits, so two of them make the 64 characters.
    for (char c : pkce.verifier) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    // Two version-4 UUIDs: the version digit of each.
    EXPECT_EQ(pkce.verifier[12], '4');
    // Index 44 is 32 + 12, the same place in the second UUID.
    EXPECT_EQ(pkce.verifier[44], '4');
    EXPECT_EQ(pkce.challenge, center_pkce_challenge(pkce.verifier));
    // A SHA-256 digest is 32 bytes, which base64url without padding writes as 43 characters.
    EXPECT_EQ(pkce.challenge.size(), 43u);
    seen.insert(pkce.verifier);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// The mail center's sign-in side, scripted per test.
struct SignInScript {
  std::mutex mutex;
  std::string start_answer;
  std::vector<std::string> exchange_answers;  // one per exchange, the last repeats
  std::string mailbox_answer = R"({"data":[{"address":"a@x","name":"A","enabled":true}]})";
  std::size_t exchanges = 0;
};

// The handler reads script_, and origin_ is built from the server's address, so the members must
// stay declared in the order script_, server_, origin_. C++ constructs them in that order and
// destroys them in reverse, which keeps the script alive for as long as the server that reads it.
class CenterSignIn : public CenterStateTest {
 protected:
  CenterSignIn()
      : server_([this](const httplib::Request& req, httplib::Response& res) { answer(req, res); }),
        origin_(server_.origin()) {}

  // Chooses the body by path and does not look at the method; tests that care about the request
  // itself read server_.seen().
  void answer(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(script_.mutex);
    std::string body;
    if (req.path == "/api/v1/mail/desktop-auth/start") {
      body = script_.start_answer;
    } else if (req.path == "/api/v1/mail/desktop-auth/exchange") {
      const auto& answers = script_.exchange_answers;
      // With four answers, exchanges 0 to 3 take them in order and a fifth gets index 3 again. The
      // list needs at least one answer before the first poll, because size() - 1 wraps around on
      // an empty one.
      body = answers[std::min(script_.exchanges, answers.size() - 1)];
      ++script_.exchanges;
    } else if (req.path == "/api/v1/mail/desktop/mailboxes") {
      // A poll that returns mailboxes therefore also shows that the token from the exchange was
      // sent on as a bearer header.
      if (req.get_header_value("Authorization") != "Bearer tok-1") {
        res.status = 401;
        return;
      }
      body = script_.mailbox_answer;
    } else {
      res.status = 404;
      return;
    }
    res.set_content(body, "application/json");
  }

  std::string origin() const { return server_.origin(); }
  std::string start_answer_for(const std::string& flow) {
    return R"({"data":{"flow":")" + flow + R"(","verification_url":")" + origin() +
           "/desktop/connect?flow=" + flow + R"(","device_code":"dev-1","user_code":"ABCD"}})";
  }
  std::expected<json::Value, app::AppError> start() {
    return run(start_center_authorization(center_, blocking(), origin()));
  }
  std::expected<json::Value, app::AppError> poll(const std::string& flow) {
    return run(exchange_center_authorization(center_, state(), flow));
  }
  // Counts every entry held, expired ones included. The guard keeps the flows locked until the
  // function returns.
  std::size_t flow_count() {
    auto access = run(center_.auth_flows.lock());
    return access->size();
  }

  SignInScript script_;
  LoopbackHttp server_;
  ScopedCenterOrigin origin_;
};

// 32 hex digits in both cases, so the tests also show that uppercase digits are accepted.
const std::string kFlow = "0123456789abcdef0123456789ABCDEF";

TEST_F(CenterSignIn, OriginIsComparedExactly) {
  // Each candidate differs from the accepted origin in one way: a trailing slash, a path, an
  // uppercase scheme (substr(4) cuts off "http"), or another host. Nothing is normalized before
  // the comparison.
  for (const std::string& other :
       {origin() + "/", origin() + "/x", std::string("HTTP") + origin().substr(4),
        std::string("https://mail.kiv.example")}) {
    EXPECT_EQ(check_center_origin(other).error(), center_error(CenterCode::invalid_argument))
        << other;
    EXPECT_EQ(run(start_center_authorization(center_, blocking(), other)).error(),
              center_error(CenterCode::invalid_argument));
  }
  // The refusal comes before any request is sent.
  EXPECT_TRUE(server_.seen().empty());
  EXPECT_EQ(check_center_origin(origin()).value(), origin());
}

TEST_F(CenterSignIn, StartChecksTheAnswer) {
  const std::string url = origin() + "/desktop/connect?flow=";
  // In order: a flow of 31 digits, one of 33, one with a "g"; a URL on another host, on another
  // path, with an extra parameter; no device code; a number as the flow; null data. The first
  // seven have a single fault each, so every check is tried by itself.
  const std::vector<std::string> refused = {
      R"({"data":{"flow":"0123456789abcdef0123456789abcde","verification_url":")" + url +
          R"(0123456789abcdef0123456789abcde","device_code":"d","user_code":"u"}})",
      R"({"data":{"flow":"0123456789abcdef0123456789abcdef0","verification_url":")" + url +
          R"(0123456789abcdef0123456789abcdef0","device_code":"d","user_code":"u"}})",
      R"({"data":{"flow":"0123456789abcdef0123456789abcdeg","verification_url":")" + url +
          R"(0123456789abcdef0123456789abcdeg","device_code":"d","user_code":"u"}})",
      R"({"data":{"flow":")" + kFlow +
          R"(","verification_url":"http://127.0.0.9/desktop/connect?flow=)" + kFlow +
          R"(","device_code":"d","user_code":"u"}})",
      R"({"data":{"flow":")" + kFlow + R"(","verification_url":")" + origin() +
          "/desktop/other?flow=" + kFlow + R"(","device_code":"d","user_code":"u"}})",
      R"({"data":{"flow":")" + kFlow + R"(","verification_url":")" + url + kFlow +
          R"(&x=1","device_code":"d","user_code":"u"}})",
      R"({"data":{"flow":")" + kFlow + R"(","verification_url":")" + url + kFlow +
          R"(","user_code":"u"}})",
      R"({"data":{"flow":5}})",
      R"({"data":null})",
  };
  for (const auto& answer : refused) {
    script_.start_answer = answer;
    EXPECT_EQ(start().error(), center_error(CenterCode::protocol)) << answer;
  }
  EXPECT_EQ(flow_count(), 0u);

  script_.start_answer = start_answer_for(kFlow);
  auto started = start();
  ASSERT_TRUE(started) << started.error().code;
  // The device code is left out of what the caller gets; it shows up again only in the exchange
  // request.
  EXPECT_EQ(*started, json::Value::parse(R"({"flow":")" + kFlow + R"(","verificationUrl":")" + url +
                                         kFlow + R"(","userCode":"ABCD"})"));
  // The start body holds exactly the challenge.
  auto body = json::Value::parse(server_.seen().back().body);
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body["code_challenge"].get<std::string>().size(), 43u);
  EXPECT_EQ(server_.seen().back().header("Authorization"), "");

  // Without a user code the flow is recorded all the same.
  script_.start_answer =
      R"({"data":{"flow":"ffffffffffffffffffffffffffffffff","verification_url":")" + url +
      R"(ffffffffffffffffffffffffffffffff","device_code":"d"}})";
  EXPECT_EQ(start().error(), center_error(CenterCode::protocol));
  EXPECT_EQ(flow_count(), 2u);
}

TEST_F(CenterSignIn, PollingToTheConnection) {
  script_.start_answer = start_answer_for(kFlow);
  // Status words are matched with their case: "Pending" is a protocol error just like "denied".
  // Neither ends the flow, so the fourth poll can still succeed.
  script_.exchange_answers = {
      R"({"data":{"status":"pending"}})", R"({"data":{"status":"Pending"}})",
      R"({"data":{"status":"denied"}})",
      R"({"data":{"status":"done","access_token":"tok-1","subject":"sub-9"}})"};
  ASSERT_TRUE(start());
  // Must be read before the first poll, while the start request is still the last one seen.
  const std::string challenge =
      json::Value::parse(server_.seen().back().body)["code_challenge"].get<std::string>();

  EXPECT_EQ(poll(kFlow).value(), json::Value::parse(R"({"status":"pending"})"));
  EXPECT_EQ(poll(kFlow).error(), center_error(CenterCode::protocol));
  EXPECT_EQ(poll(kFlow).error(), center_error(CenterCode::protocol));
  auto done = poll(kFlow);
  ASSERT_TRUE(done) << done.error().code;
  EXPECT_EQ((*done)["status"], "authorized");
  const json::Value connection = (*done)["connection"];
  const std::string id = connection["id"].get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  // In the dashed form the version digit is at index 14: 8 digits, a dash, 4 digits, a dash.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(connection, json::Value::parse(R"({"id":")" + id + R"(","origin":")" + origin() +
                                           R"(","subject":"sub-9"})"));
  EXPECT_EQ((*done)["mailboxes"],
            json::Value::parse(R"([{"address":"a@x","name":"A","enabled":true}])"));
  // The settings hold the connection without its token; the token goes to the vault under the
  // origin and the connection id.
  EXPECT_EQ(setting("mail-center:connection:" + id).value(), json::write_ordered(connection));
  auto token =
      vault().get(std::string(testing::kCenterTestService), "mail-center:" + origin() + ":" + id);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->value_or(""), "tok-1");

  // Each exchange carried the flow, the device code and the verifier of
  // the challenge.
  std::size_t exchanges = 0;
  for (const auto& seen : server_.seen()) {
    if (seen.path != "/api/v1/mail/desktop-auth/exchange") continue;
    ++exchanges;
    auto body = json::Value::parse(seen.body);
    ASSERT_EQ(body.size(), 3u);
    EXPECT_EQ(body["flow"], kFlow);
    EXPECT_EQ(body["device_code"], "dev-1");
    EXPECT_EQ(center_pkce_challenge(body["code_verifier"].get<std::string>()), challenge);
  }
  EXPECT_EQ(exchanges, 4u);
  // Success uses the flow up, so a further poll finds nothing to exchange.
  EXPECT_EQ(poll(kFlow).error(), center_error(CenterCode::auth_required));
  EXPECT_EQ(flow_count(), 0u);
}

// After both steps the first flow is 300 s old and refused, while the second is 200 s old and
// still answered. The poll at 100 s does not renew the first flow, or it would count as 200 s old
// too.
TEST_F(CenterSignIn, FlowsExpireOnTheProgramsClock) {
  auto now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  // The lambda shares the time point through the pointer, so changing *now moves the clock without
  // installing it again.
  center_.auth_flows.set_clock([now] { return *now; });
  script_.start_answer = start_answer_for(kFlow);
  script_.exchange_answers = {R"({"data":{"status":"pending"}})"};
  ASSERT_TRUE(start());
  script_.start_answer = start_answer_for("11111111111111111111111111111111");
  *now += std::chrono::seconds(100);
  ASSERT_TRUE(start());
  EXPECT_TRUE(poll(kFlow));
  *now += std::chrono::seconds(200);
  const std::size_t sent = server_.seen().size();
  EXPECT_EQ(poll(kFlow).error(), center_error(CenterCode::auth_required));
  EXPECT_EQ(server_.seen().size(), sent);
  EXPECT_TRUE(poll("11111111111111111111111111111111"));
  // Polling refuses an expired flow but leaves its entry in place, so both are still counted.
  EXPECT_EQ(flow_count(), 2u);
  // The next start sweeps the expired one.
  script_.start_answer = start_answer_for("22222222222222222222222222222222");
  ASSERT_TRUE(start());
  EXPECT_EQ(flow_count(), 2u);
  EXPECT_EQ(poll("unknown").error(), center_error(CenterCode::auth_required));
}

TEST_F(CenterSignIn, MalformedMailboxesKeepTheConnection) {
  script_.start_answer = start_answer_for(kFlow);
  // There is no "status" here; the token and subject are enough to finish the sign-in.
  script_.exchange_answers = {R"({"data":{"access_token":"tok-1","subject":"s"}})"};
  for (const std::string mailboxes :
       {R"({"data":[{"address":"a@x","name":"A"}]})",
        R"({"data":[{"address":"a@x","name":"A","enabled":"true"}]})", R"({"data":{}})"}) {
    script_.mailbox_answer = mailboxes;
    ASSERT_TRUE(start());
    EXPECT_EQ(poll(kFlow).error(), center_error(CenterCode::protocol)) << mailboxes;
    // The flow is spent even though the mailbox list was bad, and the next round can start the
    // same id again.
    EXPECT_EQ(poll(kFlow).error(), center_error(CenterCode::auth_required));
  }
  std::size_t connections = 0;
  for (const auto& [key, value] : settings())
    connections += key.starts_with("mail-center:connection:");
  // Each of the three failed rounds left a connection under its own new id.
  EXPECT_EQ(connections, 3u);
  script_.mailbox_answer = R"({"data":[]})";
  ASSERT_TRUE(start());
  EXPECT_EQ(poll(kFlow).value()["mailboxes"], json::Value::array());
}

// The origin is checked before the token is looked up: a foreign one gives invalid_argument, while
// the right origin with no stored token gives auth_required.
TEST_F(CenterSignIn, TokensOfAForeignOriginAreNeverRead) {
  EXPECT_EQ(
      run(load_center_token(state(), Connection{"c", "https://elsewhere.example", "s"})).error(),
      center_error(CenterCode::invalid_argument));
  EXPECT_EQ(run(load_center_token(state(), Connection{"c", origin(), "s"})).error(),
            center_error(CenterCode::auth_required));
}

}  // namespace
}  // namespace kiv::center
