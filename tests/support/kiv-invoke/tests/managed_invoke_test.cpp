// The managed service's status and voice data terms through kiv-invoke
// against the account fake: the written forms, the failure table of each,
// the one refresh after a refused token, and no token in the log.
#include <gtest/gtest.h>

#include "base/json.h"
#include "kiv-core-keyring/file_vault.h"
#include "mail-ai/account/session.h"
#include "tests/support/kiv-invoke/tests/center_invoke_fixture.h"

namespace kiv::testing {
namespace {

using json::Value;

// Drives ai_managed_status and ai_voice_disclosures through an invoke session and compares each
// reply, and the HTTP requests recorded by the account fake, with expected values. A test stores a
// session if it needs one, starts the program, sets data or faults on the fake and resolves the
// command. Status asks for the credits first and for the models only once the credits were usable;
// the voice terms need a single request. Faults and recorded requests stay on the fake between
// calls, so they are cleared before a new case or a count depends on them.
constexpr const char* kCredits = "/api/v1/products/managed/credits";
constexpr const char* kModels = "/api/v1/products/managed/v1/models";
constexpr const char* kTerms = "/api/v1/products/managed/v1/audio/transcriptions/mail";

// Builds the whole reply of a failed command, so comparing with it pins the exact message as well
// as the code.
Value failure(const std::string& code, const std::string& message) {
  return Value{{"ok", false}, {"error", Value{{"code", code}, {"message", message}}}};
}

// Each bucket shows one rule of the remaining amount. The first leaves 10 - 4 - 1 = 5. The second
// is dropped because usable is false, although 99 would be left. The third has the lowest signed
// 64-bit value approved, where taking off 5 would overflow, and must come out as 0. The dates are
// out of order, so a reply sorted by date would fail, and "extra" and "meta" must not reach it.
Value credits_data() {
  return Value::parse(R"({"enabled":true,
    "summary":{"available_micro":2500000,"reserved_micro":10,"debt_micro":0,"extra":1},
    "buckets":[
      {"expires_at":"2027-03-01T00:00:00Z","approved_micro":10,"spent_micro":4,"reserved_micro":1,
       "usable":true,"meta":{"deep":{"x":[1]}}},
      {"expires_at":"2027-01-01T00:00:00Z","approved_micro":99,"spent_micro":0,"reserved_micro":0,
       "usable":false},
      {"expires_at":"2027-02-01T00:00:00Z","approved_micro":-9223372036854775808,
       "spent_micro":5,"reserved_micro":0,"usable":true}],
    "next_grants":[{"at":"2027-04-01T00:00:00Z","credits_micro":1000000}]})");
}

// The first model has no data_policy, which must become an empty list, and carries edge numbers
// that pass unchanged: 4294967295 (the highest unsigned 32-bit value), a zero limit and a rate of
// -1. The second gives its members in another order than the reply and adds an "x" that must be
// dropped. The ids run m-b, m-a, so sorting by id would fail.
Value models_data() {
  return Value::parse(R"([
    {"id":"m-b","name":"B \"quoted\"","supports_tools":false,"max_input_tokens":4294967295,
     "max_output_tokens":0,"rates":{"input":-1,"output":2,"cache_read":3,"cache_write":4}},
    {"data_policy":[{"processingRegion":"EU","deletion":"30 days\nthen gone","retention":"",
       "termsUrl":"https://p.test/terms","provider":"P","reviewId":"r-1","x":null}],
     "id":"m-a","name":"A","supports_tools":true,"max_input_tokens":1,"max_output_tokens":2,
     "rates":{"input":10,"output":20,"cache_read":30,"cache_write":40}}])");
}

// Signing in is a step of its own, not part of the set-up, so that a test can also run with no
// session stored.
class ManagedInvoke : public CenterInvokeFixture {
 protected:
  // A session the fake knows, stored before the program starts.
  void sign_in_stored() { access_ = store_vendor_session(); }
  // The access token as it was at sign-in. A refresh does not update it, so compare it with
  // requests only before the tokens are expired.
  std::string access_;
};

TEST_F(ManagedInvoke, StatusWrittenInItsOrder) {
  sign_in_stored();
  fake_->account().set_managed_credits(credits_data());
  fake_->account().set_managed_models(models_data());
  auto s = start();
  const Value got = s->resolve("ai_managed_status", Value::object());
  // The reply is flatter than the service data: the members of "summary" move up to the top, and
  // "rates" is spread over the model, so rates.cache_read = 3 becomes cacheReadRate 3.
  const Value want = Value::parse(R"({"ok":true,"data":{"enabled":true,"availableMicro":2500000,
    "reservedMicro":10,"debtMicro":0,"models":[
      {"id":"m-b","dataPolicy":[],"name":"B \"quoted\"","supportsTools":false,
       "maxInputTokens":4294967295,"maxOutputTokens":0,"inputRate":-1,"outputRate":2,
       "cacheReadRate":3,"cacheWriteRate":4},
      {"id":"m-a","dataPolicy":[{"reviewId":"r-1","provider":"P","termsUrl":"https://p.test/terms",
        "retention":"","deletion":"30 days\nthen gone","processingRegion":"EU"}],"name":"A",
       "supportsTools":true,"maxInputTokens":1,"maxOutputTokens":2,"inputRate":10,
       "outputRate":20,"cacheReadRate":30,"cacheWriteRate":40}],
    "buckets":[{"expiresAt":"2027-03-01T00:00:00Z","remainingMicro":5},
               {"expiresAt":"2027-02-01T00:00:00Z","remainingMicro":0}],
    "nextGrants":[{"at":"2027-04-01T00:00:00Z","creditsMicro":1000000}]}})");
  // Member order counts: compare the written text.
  EXPECT_EQ(json::write_ordered(got), json::write_ordered(want));
  auto credits = fake_->requests("GET", kCredits);
  auto models = fake_->requests("GET", kModels);
  // The sizes are asserted fatally because the lines below index both vectors.
  ASSERT_EQ(credits.size(), 1u);
  ASSERT_EQ(models.size(), 1u);
  // The lookup by kModels matched although it has no query, so the product_key parameter has to be
  // checked on the target.
  EXPECT_EQ(models[0].target, "/api/v1/products/managed/v1/models?product_key=mail");
  EXPECT_EQ(credits[0].authorization, "Bearer " + access_);
  // Reading the status sends the bearer token but none of these headers, even though one of the
  // models lists the review r-1.
  EXPECT_TRUE(credits[0].header_values("Idempotency-Key").empty());
  EXPECT_TRUE(credits[0].header_values("X-KIV-Mail-Data-Reviews").empty());
  EXPECT_TRUE(credits[0].header_values("X-KIV-Product").empty());
}

TEST_F(ManagedInvoke, StatusFailures) {
  struct Case {
    const char* name;
    const char* path;  // the faulted request
    CenterFault fault;
    // How many requests in a row get the fault: 1 where the first answer settles the call, 2 for a
    // refusal and its repeat after the refresh, 3 to use up all attempts at a passing failure.
    int times;
    Value want;
    // Stays 0 where the credits request is the one that fails, which proves that the models are
    // not asked for after it.
    std::size_t model_requests;
  };
  // Shared by the 200 answers whose body cannot be used: no data, null data, a wrong outer type,
  // text that is not JSON, trailing characters, or "data" given twice.
  const Value invalid = failure("PROTOCOL_ERROR", "KIV 积分响应无效");
  const std::string coded = R"({"error":{"code":"KIV_MANAGED_DISABLED","message":"off"}})";
  // An error code in the body wins over the HTTP status: 409 with KIV_MANAGED_DISABLED keeps both
  // code and message, while BAD_THING, sent without a message, gets a general one. With an empty
  // object as body the status decides, so 429, 503, 401 and 404 each have their own code.
  const Case cases[] = {
      {"credits without data", kCredits, CenterFault::scripted(200, R"({"x":1})"), 1, invalid, 0},
      {"credits data null", kCredits, CenterFault::scripted(200, R"({"data":null})"), 1, invalid,
       0},
      {"credits array", kCredits, CenterFault::scripted(200, R"([{"data":{}}])"), 1, invalid, 0},
      {"credits not JSON", kCredits, CenterFault::scripted(200, "<html>"), 1, invalid, 0},
      {"models trailing", kModels, CenterFault::scripted(200, R"({"data":[]} x)"), 1, invalid, 1},
      {"models data twice", kModels, CenterFault::scripted(200, R"({"data":[],"data":[]})"), 1,
       invalid, 1},
      {"credits coded", kCredits, CenterFault::scripted(409, coded), 1,
       failure("KIV_MANAGED_DISABLED", "off"), 0},
      {"models 429", kModels, CenterFault::scripted(429, "{}"), 3,
       failure("RATE_LIMITED", "请求过于频繁，请稍后重试。"), 3},
      {"credits 503", kCredits, CenterFault::scripted(503, "{}"), 3,
       failure("SERVICE_UNAVAILABLE", "账号服务暂时不可用，请稍后重试。"), 0},
      {"credits coded other", kCredits,
       CenterFault::scripted(400, R"({"error":{"code":"BAD_THING"}})"), 1,
       failure("BAD_THING", "账号服务返回错误"), 0},
      {"credits 404", kCredits, CenterFault::scripted(404, "{}"), 1,
       failure("INTERNAL", "操作失败：请稍后重试。"), 0},
      {"credits refused twice", kCredits, CenterFault::scripted(401, "{}"), 2,
       failure("AUTH_INVALID_TOKEN", "登录已失效，请重新登录"), 0},
      {"credits dropped", kCredits, CenterFault::dropped(), 3,
       failure("NETWORK", "网络错误：请检查网络连接。"), 0},
  };
  // One session serves the whole table, so a failed case must not spoil the next one.
  sign_in_stored();
  auto s = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the model requests of earlier cases would add to the count checked below.
    fake_->clear_requests();
    fake_->clear_faults();
    fake_->fail("GET", c.path, c.fault, c.times);
    EXPECT_EQ(s->resolve("ai_managed_status", Value::object()), c.want);
    EXPECT_EQ(fake_->requests("GET", kModels).size(), c.model_requests);
  }
  // A refused token: one refresh, the repeat answered, the rotated pair stored.
  fake_->clear_faults();
  // This time the refusal comes from the fake's own token check and not from a scripted 401, so
  // the repeat succeeds once the token is renewed.
  fake_->account().expire_access_tokens("u-1");
  fake_->clear_requests();
  EXPECT_EQ(s->resolve("ai_managed_status", Value::object())["ok"], true);
  EXPECT_EQ(fake_->requests("POST", "/api/v1/auth/refresh").size(), 1u);
  // Reads the keyring entry directly, under a name that includes the service origin, to show that
  // the new token was written back and not just held in memory.
  auto stored = ai::read_stored_session(
      secret("zeb-account-session:" + fake_->origin()).value_or(std::string()));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(fake_->account().access_live(stored->access_token));
  const std::string err = s->err();
  s->finish();
  // Proves that the failures above were logged at all; with an empty log the token search below
  // would pass without testing anything.
  EXPECT_NE(err.find("[mail-ai][managed] request failed: "), std::string::npos) << err;
  for (const auto& token : fake_->account().all_tokens()) {
    EXPECT_EQ(err.find(token), std::string::npos) << token;
  }
}

// With no stored session both commands fail before any request, a refresh included. They share the
// code, but the voice command keeps its own message.
TEST_F(ManagedInvoke, SignedOutSendsNothing) {
  auto s = start();
  EXPECT_EQ(s->resolve("ai_managed_status", Value::object()),
            failure("AUTH_INVALID_TOKEN", "请先登录 KIV 账号"));
  EXPECT_EQ(s->resolve("ai_voice_disclosures", Value::object()),
            failure("AUTH_INVALID_TOKEN", "Voice transcription unavailable"));
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(ManagedInvoke, VoiceDisclosures) {
  sign_in_stored();
  auto s = start();
  // Written in the fixed order, escaped, whatever order the service used.
  fake_->account().set_voice_disclosures(Value::parse(
      R"([{"processingRegion":"EU","deletion":"d","retention":"say \"no\"\nnever",
          "termsUrl":"javascript:x","provider":"P","reviewId":"v-1","extra":{"a":[1]}}])"));
  const Value got = s->resolve("ai_voice_disclosures", Value::object());
  EXPECT_EQ(json::write_ordered(got),
            R"({"ok":true,"data":[{"reviewId":"v-1","provider":"P","termsUrl":"javascript:x",)"
            R"("retention":"say \"no\"\nnever","deletion":"d","processingRegion":"EU"}]})");
  auto asked = fake_->requests("GET", kTerms);
  // Checked before the cases below add further requests to the same path, since this test clears
  // the record only near its end.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].authorization, "Bearer " + access_);
  EXPECT_TRUE(asked[0].header_values("Idempotency-Key").empty());
  EXPECT_TRUE(asked[0].header_values("X-KIV-Mail-Data-Reviews").empty());

  // An empty list is a valid answer and must not turn into VOICE_UNAVAILABLE.
  fake_->account().set_voice_disclosures(Value::array());
  EXPECT_EQ(s->resolve("ai_voice_disclosures", Value::object()),
            Value::parse(R"({"ok":true,"data":[]})"));

  struct Case {
    const char* name;
    CenterFault fault;
    int times;
    Value want;
  };
  const Value unavailable = failure("VOICE_UNAVAILABLE", "Voice transcription unavailable");
  // A complete record, where an empty retention is allowed. The first case puts it before one that
  // lacks termsUrl, so a single bad record must fail the whole list instead of being skipped.
  const std::string record =
      R"({"reviewId":"r","provider":"p","termsUrl":"u","retention":"","deletion":"d",)"
      R"("processingRegion":"g"})";
  // Differs from the status table: a coded error keeps its code KIV_X but loses the service's
  // message "m", a 422 alone means that no speech was recognized, and lasting 500s end as
  // VOICE_UNAVAILABLE.
  const Case cases[] = {
      {"a record without termsUrl",
       CenterFault::scripted(200, R"({"data":[)" + record +
                                      R"(,{"reviewId":"r","provider":"p","retention":"",)"
                                      R"("deletion":"d","processingRegion":"g"}]})"),
       1, unavailable},
      {"retention a number",
       CenterFault::scripted(200, R"({"data":[{"reviewId":"r","provider":"p","termsUrl":"u",)"
                                  R"("retention":1,"deletion":"d","processingRegion":"g"}]})"),
       1, unavailable},
      {"data null", CenterFault::scripted(200, R"({"data":null})"), 1, unavailable},
      {"data an object", CenterFault::scripted(200, R"({"data":{}})"), 1, unavailable},
      {"empty body", CenterFault::scripted(200, ""), 1, unavailable},
      {"not JSON", CenterFault::scripted(200, "<html>"), 1, unavailable},
      {"422", CenterFault::scripted(422, "{}"), 1,
       failure("VOICE_EMPTY", "No speech was recognized")},
      {"coded", CenterFault::scripted(409, R"({"error":{"code":"KIV_X","message":"m"}})"), 1,
       failure("KIV_X", "Voice transcription unavailable")},
      {"500 three times", CenterFault::scripted(500, "{}"), 3, unavailable},
      {"refused twice", CenterFault::scripted(401, "{}"), 2,
       failure("AUTH_INVALID_TOKEN", "Voice transcription unavailable")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clear_faults();
    fake_->fail("GET", kTerms, c.fault, c.times);
    EXPECT_EQ(s->resolve("ai_voice_disclosures", Value::object()), c.want);
  }

  // Nothing is kept: two calls, two requests; a refused token refreshes once.
  fake_->clear_faults();
  // Starts the count afresh. The three term requests expected below are the refused one, its
  // repeat after the refresh, and the one of the second call, which already uses the new token.
  fake_->clear_requests();
  fake_->account().expire_access_tokens("u-1");
  EXPECT_EQ(s->resolve("ai_voice_disclosures", Value::object())["ok"], true);
  EXPECT_EQ(s->resolve("ai_voice_disclosures", Value::object())["ok"], true);
  EXPECT_EQ(fake_->requests("GET", kTerms).size(), 3u);
  EXPECT_EQ(fake_->requests("POST", "/api/v1/auth/refresh").size(), 1u);
  const std::string err = s->err();
  s->finish();
  // Runs over the tokens the fake lists at the end, after the refresh, so the renewed ones can be
  // covered too.
  for (const auto& token : fake_->account().all_tokens()) {
    EXPECT_EQ(err.find(token), std::string::npos) << token;
  }
}

}  // namespace
}  // namespace kiv::testing
