// The mail translation preference through kiv-invoke against the account
// fake: reads and changes, the one refresh after a rejection, the offline
// answer from the credential store, a refused session clearing it, and a
// sign-out while a request is out keeping nothing.
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "kiv-core-keyring/file_vault.h"
#include "tests/support/kiv-invoke/tests/center_invoke_fixture.h"

namespace kiv::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;

// A read is a GET and a change a POST to the same path, so the tests count the two by method.
constexpr const char* kTranslationPath = "/api/v1/products/mail/translation-settings";

// The three flags together tell the cases apart: all false when signed out, available but not
// online when the service cannot be reached, and available and online when it answered.
Value preference_answer(bool available, bool enabled, bool online) {
  return Value{{"ok", true},
               {"data", Value{{"available", available}, {"enabled", enabled}, {"online", online}}}};
}

Value preference_refused(const std::string& code, const std::string& message) {
  return Value{{"ok", false}, {"error", Value{{"code", code}, {"message", message}}}};
}

// Reads and changes go through the same command, and the tests look at three places for each: the
// answer, the requests the fake saw and the entry in the credential store.
class TranslationInvoke : public CenterInvokeFixture {
 protected:
  void SetUp() override {
    CenterInvokeFixture::SetUp();
    add_vendor_user();
  }

  static Value read(InvokeSession& s) {
    // A null flag makes the command a read; true or false makes it a change.
    return s.resolve("ai_translation_preference", Value{{"enabled", nullptr}});
  }
  static Value change(InvokeSession& s, bool enabled) {
    return s.resolve("ai_translation_preference", Value{{"enabled", enabled}});
  }

  // Signs in through the flow and waits for the stored session; its device id.
  std::string sign_in(InvokeSession& s) {
    // The login is started, completed on the fake, and then polled for up to 400 times 50 ms,
    // which is 20 seconds.
    EXPECT_TRUE(s.resolve("ai_login_start", Value::object())["ok"].get<bool>());
    EXPECT_TRUE(fake_->account().complete_latest("u-1"));
    std::optional<std::string> stored;
    for (int i = 0; i < 400 && !stored; ++i) {
      Value status = s.resolve("ai_login_status", Value::object());
      // The data is an object once signed in but can be a plain string such as "loggedOut", so its
      // type is checked first. The stored session is looked up only after that, and the loop goes
      // on if it is not there yet.
      if (status["data"].is_object() && status["data"].contains("loggedIn")) {
        stored = secret(session_entry());
      }
      if (!stored) std::this_thread::sleep_for(50ms);
    }
    if (!stored) {
      // Fatal assertions need a function returning void, so the failure is recorded and an empty
      // id returned, which the callers check.
      ADD_FAILURE() << "no stored session";
      return {};
    }
    return Value::parse(*stored)["device_id"].get<std::string>();
  }

  // The key holds the service's origin and the device, so the preference kept for one device or
  // service is not used for another.
  std::string cache_entry(const std::string& device) const {
    return "translation-preference:" + fake_->origin() + ":" + device;
  }

  // Waits until `count` requests of method and path reached the fake.
  bool arrived(const std::string& method, std::size_t count) {
    // Waits at most 600 times 25 ms, or 15 seconds, and leaves it to the caller to treat false as
    // a failure.
    for (int i = 0; i < 600; ++i) {
      if (fake_->requests(method, kTranslationPath).size() >= count) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
};

// The steps share one session and build on each other's cache entry and tokens. Requests are
// cleared before a step where exact counts matter.
TEST_F(TranslationInvoke, ReadChangeRefreshRefusalAndOddAnswer) {
  auto s = start();
  // Signed out: a read answers all false without a request, a change asks
  // for a sign-in.
  EXPECT_EQ(read(*s), preference_answer(false, false, false));
  EXPECT_EQ(change(*s, true), preference_refused("NEEDS_REAUTH", "请先登录 KIV 账号"));
  EXPECT_TRUE(fake_->requests("GET", kTranslationPath).empty());
  EXPECT_TRUE(fake_->requests("POST", kTranslationPath).empty());

  const std::string device = sign_in(*s);
  ASSERT_FALSE(device.empty());
  EXPECT_EQ(read(*s), preference_answer(true, false, true));
  EXPECT_EQ(secret(cache_entry(device)), std::optional<std::string>("off"));
  auto gets = fake_->requests("GET", kTranslationPath);
  ASSERT_EQ(gets.size(), 1u);
  // Dropping seven characters removes "Bearer " and leaves the token, which the fake must still
  // accept.
  EXPECT_TRUE(fake_->account().access_live(gets[0].authorization.substr(7)));
  EXPECT_TRUE(gets[0].body.empty());

  EXPECT_EQ(change(*s, true), preference_answer(true, true, true));
  auto posts = fake_->requests("POST", kTranslationPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"enabled":true})");
  EXPECT_TRUE(fake_->account().translation("u-1"));
  // A successful change updates the cache like a read does, without a further request.
  EXPECT_EQ(secret(cache_entry(device)), std::optional<std::string>("on"));

  // A rejected token: one refresh, the rotated pair stored, one retry.
  const Value before = Value::parse(*secret(session_entry()));
  // Only the access tokens expire, so the refresh can still succeed. The requests are cleared
  // next, so the counts below belong to this one read.
  fake_->account().expire_access_tokens("u-1");
  fake_->clear_requests();
  EXPECT_EQ(read(*s), preference_answer(true, true, true));
  EXPECT_EQ(fake_->requests("POST", "/api/v1/auth/refresh").size(), 1u);
  // The rejected request and its single retry.
  EXPECT_EQ(fake_->requests("GET", kTranslationPath).size(), 2u);
  const Value rotated = Value::parse(*secret(session_entry()));
  EXPECT_NE(rotated["access_token"], before["access_token"]);
  EXPECT_TRUE(fake_->account().access_live(rotated["access_token"]));
  // The device id survives the rotation, so the cache entry keeps its key.
  EXPECT_EQ(rotated["device_id"], device);

  // An answer whose flag is a text is no answer; the cache stays.
  fake_->fail("GET", kTranslationPath,
              CenterFault::scripted(200, R"({"data":{"enabled":"true"}})"));
  // A malformed answer is an error even for a read; it is not treated as being offline and does
  // not fall back to the cache.
  EXPECT_EQ(read(*s),
            preference_refused("PROTOCOL_ERROR", "translation settings: missing enabled"));
  EXPECT_EQ(secret(cache_entry(device)), std::optional<std::string>("on"));

  // Rejected again after the refresh: no second refresh, no third request;
  // the refused session clears the cache.
  const std::string refusal =
      R"({"error":{"code":"AUTH_INVALID_TOKEN","message":"token expired"}})";
  // Two faults are needed, one for the first request and one for its retry; the refresh in between
  // succeeds.
  fake_->fail("GET", kTranslationPath, CenterFault::scripted(401, refusal), 2);
  fake_->clear_requests();
  // For a read, a session that is refused looks the same as being signed out.
  EXPECT_EQ(read(*s), preference_answer(false, false, false));
  EXPECT_EQ(fake_->requests("POST", "/api/v1/auth/refresh").size(), 1u);
  EXPECT_EQ(fake_->requests("GET", kTranslationPath).size(), 2u);
  EXPECT_FALSE(secret(cache_entry(device)));
  // A change refused the same way is the error itself.
  put_secret(cache_entry(device), "on");
  fake_->fail("POST", kTranslationPath, CenterFault::scripted(401, refusal), 2);
  // The error code is that of the service, while its text "token expired" is replaced by the
  // program's own message.
  EXPECT_EQ(change(*s, false), preference_refused("AUTH_INVALID_TOKEN", "登录已失效，请重新登录"));
  EXPECT_FALSE(secret(cache_entry(device)));

  // Still signed in with the last rotated pair, which the fake honours.
  EXPECT_EQ(read(*s), preference_answer(true, true, true));
  const std::string err = s->err();
  s->finish();
  // None of the tokens the fake lists may appear in what the program wrote to its error output.
  for (const auto& token : fake_->account().all_tokens()) {
    EXPECT_EQ(err.find(token), std::string::npos) << token;
  }
}

// The cached value is set by an online read first, then removed and altered while the service is
// away, to show what each state of the entry answers.
TEST_F(TranslationInvoke, OfflineReadsAnswerFromTheCacheAndChangesFail) {
  auto s = start();
  const std::string device = sign_in(*s);
  ASSERT_FALSE(device.empty());
  fake_->account().set_translation("u-1", true);
  EXPECT_EQ(read(*s), preference_answer(true, true, true));
  EXPECT_EQ(secret(cache_entry(device)), std::optional<std::string>("on"));

  fake_->stop();
  // Still enabled, taken from the cache; the last flag alone says that the service was not
  // reached.
  EXPECT_EQ(read(*s), preference_answer(true, true, false));
  EXPECT_EQ(change(*s, false), preference_refused("TRANSLATION_OFFLINE", "无法连接 KIV 账号服务"));
  // The failed change must not leave its wish behind: the entry still holds the last confirmed
  // value.
  EXPECT_EQ(secret(cache_entry(device)), std::optional<std::string>("on"));
  remove_secret(cache_entry(device));
  // Without an entry the preference counts as off, and so does the unknown value "yes" set next.
  EXPECT_EQ(read(*s), preference_answer(true, false, false));
  put_secret(cache_entry(device), "yes");
  EXPECT_EQ(read(*s), preference_answer(true, false, false));

  ASSERT_TRUE(fake_->restart());
  // Once the service is back its answer counts and the odd entry is ignored.
  EXPECT_EQ(read(*s), preference_answer(true, true, true));
  EXPECT_NE(s->err().find("[mail-ai][translation] request failed: "), std::string::npos)
      << s->err();
}

// The sign-out is placed while the request is held at the fake, so its successful answer arrives
// when the session is already gone.
TEST_F(TranslationInvoke, SignOutWhileARequestIsOutKeepsNothing) {
  struct Case {
    const char* method;
    // Without a value a null is sent, which makes the call a read.
    std::optional<bool> desired;
    Value answer;
  };
  const Case cases[] = {
      {"GET", std::nullopt, preference_answer(false, false, false)},
      {"POST", true, preference_refused("NEEDS_REAUTH", "请先登录 KIV 账号")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    fake_->clear_requests();
    auto s = start();
    const std::string device = sign_in(*s);
    ASSERT_FALSE(device.empty());
    // Set before the request goes out, since otherwise it could be answered before the sign-out.
    fake_->account().hold(c.method, kTranslationPath, 2, std::chrono::milliseconds(15'000));
    // `send` returns at once with a number, by which `answer_of` fetches the reply later; waiting
    // here would leave no room for the sign-out.
    const int asked = s->send("ai_translation_preference",
                              Value{{"enabled", c.desired ? Value(*c.desired) : Value()}});
    // Signing out before the request has reached the fake would test a different case, that of a
    // request made without a session.
    ASSERT_TRUE(arrived(c.method, 1));
    // The sign-out is answered while the other request is still held, so it does not wait for it.
    EXPECT_EQ(s->resolve("ai_logout", Value::object()).dump(), R"({"ok":true,"data":true})");
    fake_->account().release(c.method, kTranslationPath);
    Value answer = s->answer_of(asked);
    ASSERT_TRUE(answer.contains("resolve")) << answer.dump();
    EXPECT_EQ(answer["resolve"], c.answer);
    // The late answer must write neither the preference nor the session back after the sign-out
    // removed them.
    EXPECT_FALSE(secret(cache_entry(device)));
    EXPECT_FALSE(secret(session_entry()));
    EXPECT_EQ(s->resolve("ai_login_status", Value::object()).dump(),
              R"({"ok":true,"data":"loggedOut"})");
    s->finish();
  }
}

}  // namespace
}  // namespace kiv::testing
