/*
 * Pins how the account client turns transport errors and reply bodies into results, and how it
 * keeps a signed-in session. The first suites call plain functions over tables of cases. The
 * SessionStore tests run against the account fake with an in-memory credential store: a session is
 * issued or saved, the fake or the store is made to misbehave, and the test then compares the
 * answer, the stored entry and the requests the fake saw.
 */
#include <gtest/gtest.h>

#include "lib/mail-ai/tests/account/account_harness.h"
#include "lib/mail-ai/tests/run_task.h"
#include "mail-ai/account/client.h"
#include "mail-ai/account/session.h"

namespace kiv::ai {
namespace {

using testing::CapturedStderr;
using testing::run_task;

// Runs each error through account_error_code and checks both the answer and the line left on
// stderr. A body whose error code is a string decides the answer and logs nothing, even with
// status 502. Otherwise the status decides: 500, 502 and 408 give SERVICE_UNAVAILABLE, 404 gives
// INTERNAL. A numeric code such as 5 does not count as a description, so that body is logged.
TEST(AccountErrorCode, MapsEveryKindAndLogsOnlyTheUndescribedOnes) {
  struct Case {
    TransportError error;
    AiError expected;
    std::string log;  // the line on stderr, empty when none
  } cases[] = {
      {TransportError::unauthorized(), {"AUTH_INVALID_TOKEN", "登录已失效，请重新登录"}, ""},
      {TransportError::http_status(401, "x"), {"AUTH_INVALID_TOKEN", "登录已失效，请重新登录"}, ""},
      {TransportError::http_status(403, "x"), {"AUTH_INVALID_TOKEN", "登录已失效，请重新登录"}, ""},
      {TransportError::service("KIV_Q", "配额"), {"KIV_Q", "配额"}, ""},
      {TransportError::http_status(502, R"({"error":{"code":"UPSTREAM"}})"),
       {"UPSTREAM", "账号服务返回错误"},
       ""},
      {TransportError::http_status(400, R"({"error":{"code":"BAD","message":""}})"),
       {"BAD", ""},
       ""},
      {TransportError::http_status(502, "<html>bad gateway</html>"),
       {"SERVICE_UNAVAILABLE", "账号服务暂时不可用，请稍后重试。"},
       "[mail-ai][account] request failed: http 502: <html>bad gateway</html>\n"},
      {TransportError::http_status(500, R"({"error":{"code":5,"message":"m"}})"),
       {"SERVICE_UNAVAILABLE", "账号服务暂时不可用，请稍后重试。"},
       "[mail-ai][account] request failed: http 500: {\"error\":{\"code\":5,\"message\":\"m\"}}\n"},
      {TransportError::http_status(408, ""),
       {"SERVICE_UNAVAILABLE", "账号服务暂时不可用，请稍后重试。"},
       "[mail-ai][account] request failed: http 408: \n"},
      {TransportError::http_status(404, "gone"),
       {"INTERNAL", "操作失败：请稍后重试。"},
       "[mail-ai][account] request failed: http 404: gone\n"},
      {TransportError::rate_limited(std::nullopt),
       {"RATE_LIMITED", "请求过于频繁，请稍后重试。"},
       "[mail-ai][account] request failed: rate limited (retry after None)\n"},
      {TransportError::rate_limited(30),
       {"RATE_LIMITED", "请求过于频繁，请稍后重试。"},
       "[mail-ai][account] request failed: rate limited (retry after Some(30s))\n"},
      {TransportError::rate_limited(0),
       {"RATE_LIMITED", "请求过于频繁，请稍后重试。"},
       "[mail-ai][account] request failed: rate limited (retry after Some(0ns))\n"},
      {TransportError::timeout(),
       {"TIMEOUT", "连接超时：请稍后重试。"},
       "[mail-ai][account] request failed: timeout\n"},
      {TransportError::network("Couldn't connect to server"),
       {"NETWORK", "网络错误：请检查网络连接。"},
       "[mail-ai][account] request failed: transport: Couldn't connect to server\n"},
      // A token the server echoes back never reaches the log.
      {TransportError::http_status(500, "bad Bearer acct-access-0123456789abcdef"),
       {"SERVICE_UNAVAILABLE", "账号服务暂时不可用，请稍后重试。"},
       "[mail-ai][account] request failed: http 500: bad Bearer [redacted]\n"},
  };
  for (const auto& c : cases) {
    // Needs a new capture per case, because text() ends the capture and a later line would go to
    // the real stderr.
    CapturedStderr captured;
    AiError got = account_error_code("account", c.error);
    EXPECT_EQ(got, c.expected) << c.expected.code;
    EXPECT_EQ(captured.text(), c.log) << c.expected.code;
  }
  // The first argument becomes the second bracket of the log line, shown here with a tag other
  // than "account".
  CapturedStderr captured;
  (void)account_error_code("managed", TransportError::timeout());
  EXPECT_EQ(captured.text(), "[mail-ai][managed] request failed: timeout\n");
}

// These texts differ from the answers of account_error_code: the network cause, the status and the
// body appear in them, and a service error is its bare message.
TEST(AccountErrorCode, DisplayTexts) {
  EXPECT_EQ(transport_error_text(TransportError::service("K", "m")), "m");
  EXPECT_EQ(transport_error_text(TransportError::unauthorized()), "鉴权失败：请检查 API Key");
  EXPECT_EQ(transport_error_text(TransportError::rate_limited(5)), "触发限流Some(5s)");
  EXPECT_EQ(transport_error_text(TransportError::timeout()), "请求超时");
  EXPECT_EQ(transport_error_text(TransportError::network("x")), "网络错误：x");
  EXPECT_EQ(transport_error_text(TransportError::http_status(500, "b")), "服务端返回 500：b");
}

// An "error" key wins even when it is null or stands beside "data". Code and message fall back
// separately, and only when they are not strings: an empty code stays empty, a numeric one becomes
// PROTOCOL_ERROR. With no error, a missing "data" or an array body reads as JSON null.
TEST(ParseAccountResponse, EnvelopeRules) {
  struct Case {
    std::string body;
    std::expected<json::Value, AiError> expected;
  } cases[] = {
      {R"({"data":{"a":1}})", json::Value{{"a", 1}}},
      {R"({"data":null})", json::Value()},
      {R"({"other":1})", json::Value()},
      {"{}", json::Value()},
      {"[]", json::Value()},
      {"[1]", json::Value()},
      {R"({"error":{"code":"E","message":"m"},"data":1})", std::unexpected(AiError{"E", "m"})},
      {R"({"error":null})", std::unexpected(AiError{"PROTOCOL_ERROR", "request failed"})},
      {R"({"error":{"code":"","message":"m"}})", std::unexpected(AiError{"", "m"})},
      {R"({"error":{"code":1,"message":2}})",
       std::unexpected(AiError{"PROTOCOL_ERROR", "request failed"})},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_account_response("/p", c.body), c.expected) << c.body;
  auto broken = parse_account_response("/api/v1/auth/me", "<html>");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "PROTOCOL_ERROR");
  // Only the path prefix is compared, since what follows it is the parser's own wording.
  EXPECT_TRUE(broken.error().message.starts_with("/api/v1/auth/me: ")) << broken.error().message;
}

// The written text is compared byte for byte, so key order matters there, while reading takes the
// keys in any order. Both tokens, the device id and a whole, non-negative updated_at are required.
// A missing user id or email becomes empty, but a null user id refuses the session, as does a
// repeated key. The array form must have exactly six elements.
TEST(StoredSessionForm, ReadsObjectsAndSixArraysOnly) {
  const StoredSession full{"a", "r", "d", "u", "e"};
  EXPECT_EQ(write_stored_session(full, 42),
            R"({"access_token":"a","refresh_token":"r","device_id":"d","user_id":"u",)"
            R"("email":"e","updated_at":42})");
  EXPECT_EQ(read_stored_session(write_stored_session(full, 42)), full);
  struct Case {
    std::string text;
    std::optional<StoredSession> expected;
  } cases[] = {
      {R"({"updated_at":1,"device_id":"d","refresh_token":"r","access_token":"a"})",
       StoredSession{"a", "r", "d", "", ""}},
      {R"({"access_token":"a","refresh_token":"r","device_id":"d","updated_at":1,"x":[1]})",
       StoredSession{"a", "r", "d", "", ""}},
      {R"({"access_token":"a","refresh_token":"r","updated_at":1})", std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","device_id":"d"})", std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","device_id":"d","updated_at":-1})", std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","device_id":"d","updated_at":1.5})",
       std::nullopt},
      {R"({"access_token":"a","access_token":"b","refresh_token":"r","device_id":"d","updated_at":1})",
       std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","device_id":"d","user_id":null,"updated_at":1})",
       std::nullopt},
      {R"(["a","r","d","u","e",7])", full},
      {R"(["a","r","d","u","e"])", std::nullopt},
      {R"(["a","r","d","u","e",7,8])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_stored_session(c.text), c.expected) << c.text;
}

// Gives these tests a suite name of their own; each test starts with a new fake, store and clock.
class SessionStore : public testing::AccountFixture {};

TEST_F(SessionStore, LoadSkipsBlankAndUnreadableEntries) {
  const AccountClient& client = hooks_->state()->client;
  // A store without the entry also answers nothing.
  EXPECT_FALSE(load_stored_session(client));
  for (std::string text :
       {std::string("   "), std::string("{"), write_stored_session({"   ", "r", "d", "", ""}, 1)}) {
    // put() writes behind the client's back, which is how text that save_stored_session would not
    // produce gets into the store.
    secrets_->put(entry(), text);
    EXPECT_FALSE(load_stored_session(client)) << text;
  }
  EXPECT_TRUE(save_stored_session(client, {"a", "r", "d", "u", "e"}));
  // The clock moves only when turned, so now() still gives the second that the save wrote.
  EXPECT_EQ(*secrets_->value(entry()),
            write_stored_session({"a", "r", "d", "u", "e"}, clock_->now()));
  // The store's own text, "vault locked", does not reach the caller; the answer asks for a new
  // sign-in instead.
  secrets_->fail_sets(true);
  EXPECT_EQ(save_stored_session(client, {"a", "r", "d", "u", "e"}).error(),
            (AiError{"NEEDS_REAUTH", "无法保存登录会话，请重新登录"}));
}

// The stored copy wins when device and email are equal and the current user id is either empty or
// the same. The email is compared with its case: "E" does not match "e".
TEST_F(SessionStore, ReconcilePrefersTheStoredCopyOfTheSameAccountAndDevice) {
  const AccountClient& client = hooks_->state()->client;
  ASSERT_TRUE(save_stored_session(client, {"new", "r2", "d", "u-stored", "e"}));
  struct Case {
    StoredSession current;
    bool stored_wins;
  } cases[] = {
      {{"old", "r1", "d", "", "e"}, true},         {{"old", "r1", "d", "u-stored", "e"}, true},
      {{"old", "r1", "d", "u-other", "e"}, false}, {{"old", "r1", "d2", "", "e"}, false},
      {{"old", "r1", "d", "", "E"}, false},
  };
  for (const auto& c : cases) {
    StoredSession got = reconcile_stored_session(client, c.current);
    EXPECT_EQ(got.access_token, c.stored_wins ? "new" : "old") << c.current.device_id;
  }
  // The caller passes no user id, yet the result has "u-stored": the new token pair is laid over
  // the stored copy, not over the caller's older session. The same result must then be in the
  // store.
  auto rotated = rotate_stored_session(client, {"old", "r1", "d", "", "e"}, TokenPair{"t3", "r3"});
  ASSERT_TRUE(rotated);
  EXPECT_EQ(*rotated, (StoredSession{"t3", "r3", "d", "u-stored", "e"}));
  EXPECT_EQ(load_stored_session(client), *rotated);
}

// With the access token expired, the first profile request is rejected, one refresh follows, and
// the second request carries the new token.
TEST_F(SessionStore, WhoAmIRefreshesOnceSavesAndRetries) {
  StoredSession s = sign_in_directly();
  fake_->account().expire_access_tokens("u-1");
  // Signing in has already saved once, so the count is taken as a difference from here.
  const int sets_before = secrets_->sets();
  auto me = run_task(runtime_, fetch_account_me(hooks_->state()->client, s));
  ASSERT_TRUE(me) << me.error().code << " " << me.error().message;
  EXPECT_EQ((*me)["user_id"], "u-1");
  EXPECT_EQ(fake_->requests("POST", "/api/v1/auth/refresh").size(), 1u);
  EXPECT_EQ(fake_->requests("GET", "/api/v1/auth/me").size(), 2u);
  EXPECT_EQ(secrets_->sets() - sets_before, 2);  // the rotation, then the user id
  auto stored = load_stored_session(hooks_->state()->client);
  ASSERT_TRUE(stored);
  // The session was signed in with an empty user id; this one was filled in from the profile
  // answer.
  EXPECT_EQ(stored->user_id, "u-1");
  EXPECT_TRUE(fake_->account().access_live(stored->access_token));

  // A rejection of the retry is the end: no second refresh.
  fake_->clear_requests();
  // Two 401 answers cover the first request and its retry. The log was cleared just before, so the
  // single refresh counted below belongs to this call alone.
  fake_->fail("GET", "/api/v1/auth/me", kiv::testing::CenterFault::answer(401), 2);
  auto rejected = run_task(runtime_, fetch_account_me(hooks_->state()->client, *stored));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().code, "AUTH_INVALID_TOKEN");
  EXPECT_EQ(fake_->requests("POST", "/api/v1/auth/refresh").size(), 1u);
}

TEST_F(SessionStore, WhoAmIRefusesAnotherAccountAndKeepsTheUserIdAsReceived) {
  // The service answers the id with a blank in front: another id.
  fake_->account().add_user({"u-2", "x@example.test", json::Value{{"user_id", " u-2"}}});
  // The tokens belong to "u-2", while the profile will say " u-2"; the session below claims the
  // former.
  auto [access, refresh] = fake_->account().issue_tokens("u-2");
  StoredSession mismatch{access, refresh, "device-x", "u-2", "x@example.test"};
  // Ids are compared without trimming, so the blank alone makes this another account.
  auto refused = run_task(runtime_, fetch_account_me(hooks_->state()->client, mismatch));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (AiError{"ACCOUNT_SUBJECT_MISMATCH", "登录账号已变更，请重新登录"}));
  // With no user id in the session there is nothing to contradict, so the received one is accepted
  // and stored, blank included.
  mismatch.user_id = "";
  auto filled = run_task(runtime_, fetch_account_me(hooks_->state()->client, mismatch));
  ASSERT_TRUE(filled);
  EXPECT_EQ(load_stored_session(hooks_->state()->client)->user_id, " u-2");
}

// The access token is looked for first, and an empty string counts as present. That is why
// {"access_token":""} is refused for its missing refresh token, and why the last case succeeds
// with an empty access token. An array body has no data and reads like an empty one.
TEST_F(SessionStore, RefreshRepliesMissingTokens) {
  const AccountClient& client = hooks_->state()->client;
  struct Case {
    std::string body;
    std::expected<TokenPair, AiError> expected;
  } cases[] = {
      {R"({"data":{}})",
       std::unexpected(AiError{"PROTOCOL_ERROR", "refresh: missing access_token"})},
      {R"([])", std::unexpected(AiError{"PROTOCOL_ERROR", "refresh: missing access_token"})},
      {R"({"data":{"access_token":""}})",
       std::unexpected(AiError{"PROTOCOL_ERROR", "refresh: missing refresh_token"})},
      {R"({"data":{"access_token":"","refresh_token":"r","x":1}})", TokenPair{"", "r"}},
  };
  for (const auto& c : cases) {
    // Each scripted reply serves one request, so a case uses up its own and leaves none for the
    // next.
    fake_->fail("POST", "/api/v1/auth/refresh", kiv::testing::CenterFault::scripted(200, c.body),
                1);
    auto got = run_task(runtime_, refresh_account_tokens(client, *client.transport, "r0"));
    EXPECT_EQ(got, c.expected) << c.body;
  }
}

}  // namespace
}  // namespace kiv::ai
