/*
 * Tests build_outgoing_message, the coroutine that turns a send request into a raw message
 * together with its account and login secret. FakeSources supplies accounts, the Gmail gate,
 * consent and secrets from plain fields, and logs the calls so that tests can check which source
 * was asked and in what order. run() drives the coroutine to its end on an io_context of its own,
 * which lets the tests read as ordinary sequential code.
 */
#include "mail-smtp/outgoing_builder.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace kiv::smtp {
namespace {

class FakeSources final : public OutgoingSources {
 public:
  std::expected<std::vector<AccountConfig>, MailError> list_accounts() override {
    calls.push_back("list");
    return accounts;
  }
  std::expected<void, MailError> ensure_gmail_supported(const AccountConfig& a) override {
    calls.push_back("gate " + a.id);
    if (gate_error) return std::unexpected(*gate_error);
    return {};
  }
  std::expected<bool, MailError> gmail_ai_consent_granted(const AccountConfig& a) override {
    calls.push_back("consent " + a.id);
    return consent;
  }
  // The account is taken by value, so the coroutine frame owns its copy for as long as the task
  // lives.
  platform::Task<std::expected<std::string, MailError>> oauth_access_token(
      AccountConfig a) override {
    calls.push_back("token " + a.id);
    co_return std::string("ya29.token");
  }
  platform::Task<std::expected<std::string, MailError>> stored_secret(std::string id) override {
    calls.push_back("secret " + id);
    co_return std::string("app-password");
  }
  std::int64_t now_unix_seconds() override { return 0; }

  std::vector<AccountConfig> accounts;
  std::optional<MailError> gate_error;
  bool consent = false;
  // The log grows across runs, so a test that compares the whole of it must clear it first.
  std::vector<std::string> calls;
};

AccountConfig account(std::string id, AuthMethod method) {
  AccountConfig a;
  a.id = std::move(id);
  a.displayName = "Alice";
  a.email = "alice@example.test";
  a.authMethod = method;
  return a;
}

std::expected<OutgoingMessage, MailError> run(OutgoingRequest r, FakeSources& s) {
  boost::asio::io_context io;
  std::optional<std::expected<OutgoingMessage, MailError>> out;
  boost::asio::co_spawn(
      io, build_outgoing_message(std::move(r), s),
      [&](std::exception_ptr, std::expected<OutgoingMessage, MailError> v) { out = std::move(v); });
  // Returns once the coroutine has finished and its handler has filled out. The references to s
  // and out therefore stay valid throughout.
  io.run();
  return std::move(*out);
}

OutgoingRequest outgoing_request(std::string id, bool ai = false) {
  // Filled by position, so this depends on the order of the fields in OutgoingRequest.
  return {std::move(id), "bob@example.test", "", "Hi", "Body", ai};
}

TEST(BuildOutgoingMessage, SecretsComeFromTheRightSource) {
  FakeSources s;
  s.accounts = {account("pw", AuthMethod::password), account("oa", AuthMethod::oAuth2)};
  auto m = run(outgoing_request("oa"), s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->secret, "ya29.token");
  EXPECT_EQ(m->account.id, "oa");
  EXPECT_TRUE(m->raw.starts_with("From: Alice <alice@example.test>\r\nTo: bob@example.test\r\n"));
  // Only the source that fits the auth method is asked: a token for OAuth, the stored secret for a
  // password. Consent does not appear, and the gate comes before either secret.
  EXPECT_EQ(s.calls, (std::vector<std::string>{"list", "gate oa", "token oa"}));
  s.calls.clear();
  m = run(outgoing_request("pw"), s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->secret, "app-password");
  EXPECT_EQ(s.calls, (std::vector<std::string>{"list", "gate pw", "secret pw"}));
}

TEST(BuildOutgoingMessage, ConsentOnlyForAiSendsThroughAppPasswords) {
  FakeSources s;
  s.accounts = {account("g", AuthMethod::gmailAppPassword)};
  EXPECT_TRUE(run(outgoing_request("g"), s));
  EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "consent g"), 0);
  // The same account fails as soon as the request is marked as AI, because consent is still false.
  EXPECT_EQ(run(outgoing_request("g", true), s).error(),
            MailError::auth("Gmail AI consent is required"));
  s.consent = true;
  EXPECT_TRUE(run(outgoing_request("g", true), s));
}

TEST(BuildOutgoingMessage, RefusalsInOrder) {
  FakeSources s;
  AccountConfig bad = account("bad", AuthMethod::password);
  bad.displayName = "Eve\r\nBcc: x@example.test";
  s.accounts = {account("a", AuthMethod::password), bad};
  // Both the id and the subject are bad here. The subject error has to win, which shows that the
  // header texts are checked before the account is looked up.
  OutgoingRequest injected = outgoing_request("missing");
  injected.subject = "Hi\r\nBcc: x@example.test";
  EXPECT_EQ(run(injected, s).error(),
            MailError::invalid_argument("mail headers must not contain line breaks"));
  EXPECT_TRUE(s.calls.empty());  // checked before the store is read
  EXPECT_EQ(run(outgoing_request("missing"), s).error(), MailError::not_found("account missing"));
  EXPECT_EQ(run(outgoing_request("bad"), s).error(),
            MailError::invalid_argument("sender must not contain line breaks"));
  s.gate_error = MailError::auth("GMAIL_NOT_SUPPORTED");
  EXPECT_EQ(run(outgoing_request("a"), s).error(), MailError::auth("GMAIL_NOT_SUPPORTED"));
  // gate_error is still set, yet the unknown id is what gets reported, so the lookup comes before
  // the gate.
  EXPECT_EQ(run(outgoing_request("A"), s).error(),
            MailError::not_found("account A"));  // byte for byte
}

}  // namespace
}  // namespace kiv::smtp
