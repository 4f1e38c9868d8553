// The vendor account commands through kiv-invoke against the account fake,
// with the real store and vault of a data home.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "tests/support/eventually.h"
#include "tests/support/kiv-invoke/tests/center_invoke_fixture.h"

namespace kiv::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;

// Signs one user in against the account fake. Two of the profile values are wrong on purpose:
// "email_bound" is a string instead of a boolean, and the avatar address is plain http. The
// profile test relies on both.
class AccountInvoke : public CenterInvokeFixture {
 protected:
  void SetUp() override {
    CenterInvokeFixture::SetUp();
    fake_->account().add_user({"u-1", "ann@example.test",
                               Value{{"email", "ann@example.test"},
                                     {"email_bound", "true"},
                                     {"portal_url", "https://portal.example.test/"},
                                     {"avatar_url", "http://images.example.test/a.png"}}});
  }

  // The child takes its device name from HOSTNAME, and the sign-in sends it on as "device_name".
  std::unique_ptr<InvokeSession> start_with_host(const std::string& host) {
    return start({"HOSTNAME=" + host});
  }

  static Value read_stored(const std::string& text) { return Value::parse(text); }

  // A file that is not there reads as an empty string, which suits the -wal file: SQLite may
  // remove it when the last connection closes.
  static std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
  }
};

// Follows one session through its whole life: signed out, waiting for the browser, signed in,
// refreshed after its token expired, and signed out again. The steps build on each other, so their
// order matters.
TEST_F(AccountInvoke, SignInProfileRefreshAndSignOut) {
  auto s = start_with_host("invoke-host");
  EXPECT_EQ(resolve(*s, "ai_login_status").dump(), R"({"ok":true,"data":"loggedOut"})");
  EXPECT_EQ(resolve(*s, "ai_account_me").dump(),
            R"({"ok":false,"error":{"code":"NEEDS_REAUTH","message":"请重新登录"}})");
  EXPECT_EQ(resolve(*s, "ai_available").dump(), R"({"ok":true,"data":true})");
  EXPECT_EQ(resolve(*s, "ai_managed_status").dump(),
            R"({"ok":false,"error":{"code":"AUTH_INVALID_TOKEN","message":"请先登录 KIV 账号"}})");

  Value started = resolve(*s, "ai_login_start");
  EXPECT_EQ(
      started.dump(),
      Value({{"ok", true},
             {"data", {{"loginUrl", fake_->origin() + "/login?flow=flow-1"}, {"expiresIn", 600}}}})
          .dump());
  // While the browser is awaited, "data" is an object with "pendingBrowser"; signed out it is the
  // plain string "loggedOut".
  Value pending = resolve(*s, "ai_login_status");
  ASSERT_TRUE(pending["data"].is_object()) << pending.dump();
  ASSERT_TRUE(pending["data"]["pendingBrowser"]["expires_at"].is_number_unsigned());
  EXPECT_EQ(resolve(*s, "ai_login_status"), pending);  // the same expires_at

  ASSERT_TRUE(fake_->account().complete_latest("u-1"));
  Value status;
  // The child finishes the sign-in on its own after the browser's part, so the status is polled.
  // Being an object is not enough to stop on, since the pending status is one too; "loggedIn" has
  // to be there. The last status is kept for the exact comparison below.
  eventually(
      [&] {
        status = resolve(*s, "ai_login_status");
        return status["data"].is_object() && status["data"].contains("loggedIn");
      },
      kLoadedWait, 50ms);
  EXPECT_EQ(status.dump(), R"({"ok":true,"data":{"loggedIn":{}}})");
  auto exchanges = fake_->requests("POST", "/api/v1/auth/desktop/ticket-exchange");
  ASSERT_EQ(exchanges.size(), 1u);
  Value exchange = exchanges[0].json_body();
  // The ticket is copied from the request itself, so this checks the other two values and that the
  // body has no further members.
  EXPECT_EQ(
      exchanges[0].body,
      Value({{"device_name", "invoke-host"}, {"flow_id", "flow-1"}, {"ticket", exchange["ticket"]}})
          .dump());

  // Five members in order, absent ones null; a string "true" is no binding,
  // and an avatar over plain http is left out.
  EXPECT_EQ(resolve(*s, "ai_account_me").dump(),
            R"({"ok":true,"data":{"email_bound":false,"portal_url":"https://portal.example.test/",)"
            R"("email":"ann@example.test","display_name":null,"avatar_url":null}})");
  // Read from the vault before the token expires, to compare with the session that the refresh
  // stores.
  auto stored = read_stored(*secret(session_entry()));
  EXPECT_EQ(stored["user_id"], "u-1");

  // An expired token: one refresh, one save, one retry.
  fake_->account().expire_access_tokens("u-1");
  // Drops the requests made so far, so that the counts below cover this one call: "me" is asked
  // twice, first with the expired token and then with the new one, with one refresh between.
  fake_->clear_requests();
  EXPECT_TRUE(resolve(*s, "ai_account_me")["ok"].get<bool>());
  EXPECT_EQ(fake_->requests("POST", "/api/v1/auth/refresh").size(), 1u);
  EXPECT_EQ(fake_->requests("GET", "/api/v1/auth/me").size(), 2u);
  auto rotated = read_stored(*secret(session_entry()));
  EXPECT_NE(rotated["access_token"], stored["access_token"]);
  EXPECT_TRUE(fake_->account().access_live(rotated["access_token"]));

  EXPECT_EQ(resolve(*s, "ai_logout").dump(), R"({"ok":true,"data":true})");
  EXPECT_EQ(resolve(*s, "ai_login_status").dump(), R"({"ok":true,"data":"loggedOut"})");
  EXPECT_FALSE(secret(session_entry()));
  EXPECT_EQ(resolve(*s, "ai_account_me")["error"]["code"], "NEEDS_REAUTH");
  // Cancelling with no sign-in under way still answers true.
  EXPECT_EQ(resolve(*s, "ai_login_cancel").dump(), R"({"ok":true,"data":true})");
  const std::string err = s->err();
  s->finish();

  // The tokens went nowhere but the encrypted vault.
  const auto db_path = db();
  // Recent writes may still be in the write-ahead log rather than in the database file, so both
  // are searched, along with the child's log, its answers and the raw bytes of the vault file.
  const std::string haystacks[] = {file_text(db_path), file_text(db_path.string() + "-wal"), err,
                                   answers_, file_text(home() / "kiv/credentials/credentials.enc")};
  const auto tokens = fake_->account().all_tokens();
  // Keeps the search below from passing just because the fake listed no tokens.
  ASSERT_GE(tokens.size(), 4u);
  for (const auto& token : tokens) {
    for (const auto& hay : haystacks) EXPECT_EQ(hay.find(token), std::string::npos) << token;
  }
}

// A host name of blanks counts as none, so the device name falls back to "KIV Mail". A login
// address that is not a web link is reported as if it were missing, and leaves no sign-in pending.
TEST_F(AccountInvoke, BlankHostnameAndALoginUrlThatIsNoLink) {
  auto s = start_with_host("   ");
  // Applies to the next flow alone; the second ai_login_start below gets a normal one and
  // succeeds.
  fake_->account().script_next_flow(Value{{"flow_id", "f"}, {"login_url", "file:///etc/passwd"}});
  EXPECT_EQ(
      resolve(*s, "ai_login_start").dump(),
      R"({"ok":false,"error":{"code":"PROTOCOL_ERROR","message":"create flow: missing login_url"}})");
  EXPECT_EQ(resolve(*s, "ai_login_status").dump(), R"({"ok":true,"data":"loggedOut"})");
  ASSERT_TRUE(resolve(*s, "ai_login_start")["ok"].get<bool>());
  ASSERT_TRUE(fake_->account().complete_latest("u-1"));
  ASSERT_TRUE(eventually(
      [&] { return !fake_->requests("POST", "/api/v1/auth/desktop/ticket-exchange").empty(); }));
  EXPECT_EQ(
      fake_->requests("POST", "/api/v1/auth/desktop/ticket-exchange")[0].json_body()["device_name"],
      "KIV Mail");
  // A restart reads the stored session back: signed in at once.
  ASSERT_TRUE(eventually([&] { return secret(session_entry()).has_value(); }, kLoadedWait, 50ms));
  s->finish();
  auto again = start_with_host("h");
  EXPECT_EQ(resolve(*again, "ai_login_status").dump(), R"({"ok":true,"data":{"loggedIn":{}}})");
}

// Opaque tokens have no shape a pattern knows: the ones the program holds
// are taken out of every answer and log line, wherever a service echoes
// them; an error's own "CODE: message" text stays whole.
TEST_F(AccountInvoke, TokensTheServiceEchoesReachNeitherTheAnswerNorTheLog) {
  auto s = start_with_host("echo-host");
  ASSERT_TRUE(resolve(*s, "ai_login_start")["ok"].get<bool>());
  ASSERT_TRUE(fake_->account().complete_latest("u-1"));
  ASSERT_TRUE(eventually([&] { return secret(session_entry()).has_value(); }, kLoadedWait, 50ms));
  // The test needs the real token texts, since it has the service send them back inside its own
  // error messages.
  const Value stored = read_stored(*secret(session_entry()));
  const std::string access = stored["access_token"].get<std::string>();
  const std::string refresh = stored["refresh_token"].get<std::string>();

  // A JSON error body is shown to the user as "code: message", so the tokens have to be cut out of
  // the answer itself.
  fake_->fail("GET", "/api/v1/auth/me",
              CenterFault::scripted(500, R"({"error":{"code":"KIV_ECHO","message":"session )" +
                                             access + " (" + refresh + R"() refused"}})"),
              1);
  EXPECT_EQ(resolve(*s, "ai_account_me").dump(),
            R"({"ok":false,"error":{"code":"AI_ACCOUNT","message":)"
            R"("KIV_ECHO: session [redacted] ([redacted]) refused"}})");
  // This body is no JSON error. The user gets a fixed text, while the body goes to the log with
  // the token replaced, which is checked further down.
  fake_->fail("GET", "/api/v1/auth/me", CenterFault::scripted(502, "upstream said " + access), 3);
  EXPECT_EQ(resolve(*s, "ai_account_me").dump(),
            R"({"ok":false,"error":{"code":"AI_ACCOUNT","message":)"
            R"("SERVICE_UNAVAILABLE: 账号服务暂时不可用，请稍后重试。"}})");
  // Refused before and after the one refresh.
  fake_->fail("GET", "/api/v1/auth/me", CenterFault::answer(401), 2);
  EXPECT_EQ(resolve(*s, "ai_account_me").dump(),
            R"({"ok":false,"error":{"code":"AI_ACCOUNT","message":)"
            R"("AUTH_INVALID_TOKEN: 登录已失效，请重新登录"}})");

  const std::string err = s->err_containing("http 502: upstream said [redacted]");
  s->finish();
  EXPECT_NE(err.find("[mail-ai][account] request failed: http 502: upstream said [redacted]"),
            std::string::npos)
      << err;
  const auto tokens = fake_->account().all_tokens();
  ASSERT_GE(tokens.size(), 4u);
  for (const std::string& token : tokens) {
    EXPECT_EQ(err.find(token), std::string::npos) << token;
    EXPECT_EQ(answers_.find(token), std::string::npos) << token;
  }
}

}  // namespace
}  // namespace kiv::testing
