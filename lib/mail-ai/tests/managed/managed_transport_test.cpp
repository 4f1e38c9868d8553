// The managed service's authenticated exchange against the account fake:
// the origin and header forms, which refusals refresh the tokens once and
// repeat, what a second refusal becomes, and where a rotated session goes
// when its save fails.
#include <gtest/gtest.h>

#include "lib/mail-ai/tests/account/account_harness.h"
#include "lib/mail-ai/tests/run_task.h"
#include "mail-ai/managed/transport.h"

namespace kiv::ai::managed {
namespace {

using json::Value;
using kiv::testing::CenterFault;

constexpr const char* kPath = "/api/v1/products/managed/credits";
constexpr const char* kRefresh = "/api/v1/auth/refresh";
// A refusal body that names an error code. The exchange tests set it against a bare "{}" to show
// that the code decides how a 403 is handled.
const std::string kCoded = R"({"error":{"code":"KIV_CREDITS_LOW","message":"low"}})";

TEST(ManagedHeaders, OriginAndHeaderForms) {
  EXPECT_EQ(trim_origin("https://a.test/"), "https://a.test");
  EXPECT_EQ(trim_origin("https://a.test//"), "https://a.test");
  EXPECT_EQ(trim_origin("https://a.test"), "https://a.test");
  // The trim takes off a whole run of trailing slashes, so an origin made of nothing else ends up
  // empty.
  EXPECT_EQ(trim_origin("///"), "");
  using H = HeaderList;
  EXPECT_EQ(managed_auth_headers("t", std::nullopt), (H{{"Authorization", "Bearer t"}}));
  EXPECT_EQ(managed_auth_headers("t", "k"),
            (H{{"Authorization", "Bearer t"}, {"Idempotency-Key", "k"}}));
  // The review header goes out even with no reviews, as an empty value, while the idempotency
  // header is left out when there is no key.
  EXPECT_EQ(managed_upload_headers("t", std::nullopt, {}),
            (H{{"Authorization", "Bearer t"}, {"X-KIV-Mail-Data-Reviews", ""}}));
  EXPECT_EQ(managed_upload_headers("t", "k", {"a", "b"}), (H{{"Authorization", "Bearer t"},
                                                             {"Idempotency-Key", "k"},
                                                             {"X-KIV-Mail-Data-Reviews", "a,b"}}));
}

// Runs one GET to its end on the fixture's runtime, with a client built from the live account
// state, then counts what the fake recorded. The client is made anew on each call, so a test may
// change the session between calls.
class ManagedExchange : public testing::AccountFixture {
 protected:
  ManagedAnswer get() {
    const ManagedClient client = new_managed_client(hooks_->state());
    return testing::run_task(runtime_, managed_get(client, kPath));
  }
  std::size_t sent() const { return fake_->requests("GET", kPath).size(); }
  std::size_t refreshes() const { return fake_->requests("POST", kRefresh).size(); }
};

TEST_F(ManagedExchange, SignedOutSendsNothing) {
  // Nobody has signed in here, so the error has to come from the local check. The count below
  // covers requests of every kind, which also rules out an attempt to refresh.
  auto answer = get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), TransportError::service("AUTH_INVALID_TOKEN", "请先登录 KIV 账号"));
  EXPECT_EQ(fake_->requests().size(), 0u);
}

TEST_F(ManagedExchange, WhichRefusalsRefreshOnce) {
  struct Case {
    const char* name;
    CenterFault fault;
    int times;
    std::optional<TransportError> error;  // none: the body after one refresh
    std::size_t requests, refreshes;
  };
  // A 401 leads to a refresh with or without a code, a 403 only without one; a coded 403 hands its
  // code and message straight back. One scripted refusal then costs two GETs and one refresh. The
  // 429 and 500 rows script three faults because the GET is sent three times before the error is
  // returned, with no refresh between.
  const Case cases[] = {
      {"401 coded", CenterFault::scripted(401, kCoded), 1, std::nullopt, 2, 1},
      {"403 plain", CenterFault::scripted(403, "{}"), 1, std::nullopt, 2, 1},
      {"403 coded", CenterFault::scripted(403, kCoded), 1,
       TransportError::service("KIV_CREDITS_LOW", "low"), 1, 0},
      {"401 twice", CenterFault::scripted(401, "{}"), 2,
       TransportError::service("AUTH_INVALID_TOKEN", "登录已失效，请重新登录"), 2, 1},
      {"429", CenterFault::scripted(429, "{}"), 3, TransportError::rate_limited(std::nullopt), 3,
       0},
      {"500", CenterFault::scripted(500, "oops"), 3, TransportError::http_status(500, "oops"), 3,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier rows rotate the tokens, so each row signs in again and then clears the record and
    // the faults; otherwise its counts would include the sign-in or leftovers from the row before.
    const StoredSession before = sign_in_directly();
    fake_->clear_requests();
    fake_->clear_faults();
    fake_->fail("GET", kPath, c.fault, c.times);
    auto answer = get();
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.error);
    } else {
      ASSERT_TRUE(answer) << transport_error_text(answer.error());
      EXPECT_NE(answer->find("available_micro"), std::string::npos);
    }
    EXPECT_EQ(sent(), c.requests);
    EXPECT_EQ(refreshes(), c.refreshes);
    auto requests = fake_->requests("GET", kPath);
    // The "401 twice" row enters here too: a second refusal is reported to the caller, but the
    // rotated session stays in memory and in the store.
    if (c.refreshes == 1 && requests.size() == 2) {
      // The repeat carries the rotated token, which memory and the store hold.
      const auto now = hooks_->state()->session_copy();
      ASSERT_TRUE(now);
      EXPECT_NE(now->access_token, before.access_token);
      EXPECT_EQ(requests[1].authorization, "Bearer " + now->access_token);
      auto stored = read_stored_session(secrets_->value(entry()).value_or(""));
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->access_token, now->access_token);
      EXPECT_EQ(stored->refresh_token, now->refresh_token);
      EXPECT_EQ(stored->device_id, before.device_id);
    }
  }
}

// The refresh itself succeeds and only the write to the secret store fails. The caller gets
// NEEDS_REAUTH and the GET is not repeated, hence one request, but memory must hold the new live
// pair and be marked as unsaved.
TEST_F(ManagedExchange, AFailedSaveStillKeepsTheNewPairInMemory) {
  const StoredSession before = sign_in_directly();
  fake_->account().expire_access_tokens("u-1");
  secrets_->fail_sets(true);
  testing::CapturedStderr err;
  auto answer = get();
  const std::string log = err.text();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, TransportError::Kind::service);
  EXPECT_EQ(answer.error().code, "NEEDS_REAUTH");
  EXPECT_EQ(sent(), 1u);
  const auto now = hooks_->state()->session_copy();
  ASSERT_TRUE(now);
  EXPECT_NE(now->access_token, before.access_token);
  EXPECT_TRUE(fake_->account().access_live(now->access_token));
  EXPECT_TRUE(fake_->account().refresh_live(now->refresh_token));
  EXPECT_TRUE(hooks_->state()->session_is_unsaved());
  // The failure path writes to stderr, so the captured text is searched for each token the fake
  // lists, not just for the current pair.
  for (const auto& token : fake_->account().all_tokens()) {
    EXPECT_EQ(log.find(token), std::string::npos);
  }
  // The kept pair works for the next exchange.
  secrets_->fail_sets(false);
  EXPECT_TRUE(get());
}

}  // namespace
}  // namespace kiv::ai::managed
