// `compose_send` on a real store and vault: the options reader, the inputs
// refused before anything is sent (aiosmtpd receives nothing and no table
// changes), the exact limits that pass, and the Gmail accounts, which go
// out through the send port without an archive row.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/commands/composer.h"
#include "app/tests/sync/run_task.h"
#include "app/tests/sync/sync_harness.h"
#include "mail-core/store/accounts.h"
#include "mail-smtp/system_network.h"
#include "tests/support/servers/smtp_server.h"

namespace kiv::app {
namespace {

using sync::testing::run_task;
using sync::testing::SyncHarness;

// Every refusal in the inputs table carries this one text, so those cases differ by code alone.
constexpr std::string_view kSendFailed = "操作失败：请稍后重试。";

TEST(ComposeOptionsReader, ShapesThatReadAndThatDoNot) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<ComposeOptions> read;  // nullopt: refused
    // Start of the expected error text; the loop compares with starts_with, so whatever follows it
    // is left open.
    std::string refusal = "";
  };
  const ComposeOptions defaults;
  const ComposeOptions full{"m:1", "x@y.test", true, {"a1", "a2"}};
  // Missing keys take their defaults, but a null is refused and not read as missing. The array
  // form fills the fields by position, so ["m:1"] sets inReplyTo and leaves the other three at
  // their defaults.
  const std::vector<Case> cases = {
      {"empty object", "{}", defaults},
      {"every key",
       R"({"inReplyTo":"m:1","bcc":"x@y.test","html":true,"attachmentIds":["a1","a2"]})", full},
      {"unknown keys ignored", R"({"html":false,"later":{"x":1}})", defaults},
      {"array form", R"(["m:1","x@y.test",true,["a1","a2"]])", full},
      {"short array form", R"(["m:1"])", ComposeOptions{"m:1", "", false, {}}},
      {"null key", R"({"bcc":null})", std::nullopt, "invalid type: null, expected a string"},
      {"html as text", R"({"html":"yes"})", std::nullopt,
       "invalid type: string \"yes\", expected a boolean"},
      {"ids as text", R"({"attachmentIds":"a1"})", std::nullopt,
       "invalid type: string \"a1\", expected a sequence"},
      {"a number among the ids", R"({"attachmentIds":["a1",7]})", std::nullopt,
       "invalid type: integer `7`, expected a string"},
      {"a string", R"("x")", std::nullopt,
       "invalid type: string \"x\", expected struct ComposeOptions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = ArgReader<ComposeOptions>::read(json::Value::parse(c.json));
    if (c.read) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.read);
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().starts_with(c.refusal)) << read.error();
    }
  }
}

// Takes the place of the network: it keeps a copy of each message and reports success, so a test
// can look at the exact secret and bytes handed over.
class ComposeRecordingSender final : public smtp::MailSender {
 public:
  std::vector<smtp::OutgoingMessage> sent;
  platform::Task<std::expected<void, mail::MailError>> send(
      const smtp::OutgoingMessage& m) override {
    sent.push_back(m);
    co_return std::expected<void, mail::MailError>{};
  }
};

class ComposeSendInputsIntegration : public ::testing::Test {
 protected:
  // One server serves the suite, so its list of messages can outlive a single test; counts are
  // taken relative to a start value.
  static void SetUpTestSuite() {
    kiv::testing::SmtpOptions options;
    options.users = {{"me@example.test", "me-secret"}};
    auto server = kiv::testing::SmtpServer::start(std::move(options));
    ASSERT_TRUE(server) << server.error();
    smtp_ = new kiv::testing::SmtpServer(std::move(*server));
  }
  static void TearDownTestSuite() { delete smtp_; }

  void SetUp() override {
    harness_.emplace(smtp_->ca_file());
    smtp::SystemNetworkOptions options;
    options.ca_file = smtp_->ca_file();
    network_.emplace(std::move(options));
    // Sends go out over real SMTP, through a network that trusts the test server's CA.
    h().state().mail_sender = std::make_shared<smtp::SmtpMailSender>(h().runtime(), *network_);
    h().add_account(account("acc", "me@example.test"), "me-secret");
    h().add_account(account("other", "other@example.test"), "other-secret");
  }
  // Drops the harness, and its state with it, while network_, on which the sender was built, still
  // exists. By member order alone network_ would be destroyed first.
  void TearDown() override { harness_.reset(); }

  SyncHarness& h() { return *harness_; }

  static mail::AccountConfig account(std::string id, std::string email) {
    auto a = sync::testing::loopback_account(std::move(id), std::move(email), 1, smtp_->tls_port());
    a.displayName = "Me";
    return a;
  }

  // The defaults form a message that can be sent, so a case names just the fields it changes.
  struct Send {
    std::string account = "acc";
    std::string to = "rcpt@example.test";
    std::optional<std::string> cc = std::nullopt;
    std::string subject = "s";
    std::string body = "b";
    std::optional<ComposeOptions> options = std::nullopt;
  };
  Envelope send(Send s) {
    auto done = run_task(h().runtime(), commands::compose_send(h().state(), s.account, s.to, s.cc,
                                                               s.subject, s.body, s.options));
    EXPECT_TRUE(done);
    return done ? *done : Envelope::failure(AppError("TEST", "no answer"));
  }

  // Rows of the three tables a send may touch, in one text.
  std::string tables() {
    // The COALESCE calls keep an empty table from turning the whole text into NULL, as joining
    // with NULL would. One attachment of three bytes and nothing else gives "0:|0|1:3". Archive
    // ids and states are part of the text, so a changed row shows even when the count stays the
    // same.
    return h().text(
        "SELECT (SELECT COUNT(*) || ':' || COALESCE(group_concat(id || state), '') FROM "
        "sent_archives) || '|' || (SELECT COUNT(*) FROM local_drafts) || '|' || (SELECT "
        "COUNT(*) || ':' || COALESCE(SUM(length(content)), 0) FROM outgoing_attachments)");
  }
  std::size_t received() {
    auto got = smtp_->received();
    EXPECT_TRUE(got) << got.error();
    return got ? got->size() : 0;
  }

  static kiv::testing::SmtpServer* smtp_;
  std::optional<SyncHarness> harness_;
  std::optional<smtp::SystemSmtpNetwork> network_;
};

kiv::testing::SmtpServer* ComposeSendInputsIntegration::smtp_ = nullptr;

ComposeOptions with_ids(std::vector<std::string> ids) {
  ComposeOptions o;
  o.attachmentIds = std::move(ids);
  return o;
}

// Names run from "s000" upward, and small_ids(200) is the first 200 of small_ids(201), so the
// check at the limit can use the rows inserted for the case above it.
std::vector<std::string> small_ids(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(fmt::format("s{:03}", i));
  return ids;
}

TEST_F(ComposeSendInputsIntegration, BadInputsSendNothingAndChangeNothing) {
  // Two halves of exactly the limit, one more byte, 201 small files and one
  // file of the other account; zeroblob keeps the big ones cheap to make.
  h().exec(
      "INSERT INTO outgoing_attachments VALUES "
      "('half1','acc','h1.bin','application/octet-stream',zeroblob(26214400)),"
      "('half2','acc','h2.bin','application/octet-stream',zeroblob(26214400)),"
      "('one','acc','one.bin','application/octet-stream',zeroblob(1)),"
      "('theirs','other','t.bin','application/octet-stream',zeroblob(3))");
  // One-byte files, so that the number of ids and not their total size is what breaks the limit.
  for (const auto& id : small_ids(201))
    h().exec("INSERT INTO outgoing_attachments VALUES ('" + id + "','acc','" + id +
             ".txt','text/plain',CAST('x' AS BLOB))");
  {
    // The account goes straight into the store, past the account commands, with line breaks in its
    // name. The block gives up the lock before the sends need the store.
    auto guard = h().state().store.lock();
    auto bad = account("crlf", "me@example.test");
    bad.displayName = "Me\r\nBcc: victim@example.test";
    ASSERT_TRUE(store::store_upsert_account(**guard, bad));
  }
  h().put_secret("crlf", "me-secret");

  struct Case {
    const char* name;
    Send send;
    std::string code;
  };
  auto ids = [](std::vector<std::string> list) { return with_ids(std::move(list)); };
  ComposeOptions bcc_cr;
  // A lone CR must be refused like a lone LF, as either could be taken for the start of a new
  // header line.
  bcc_cr.bcc = "x@example.test\rBcc: y@example.test";
  ComposeOptions blank_bcc;
  blank_bcc.bcc = " \t";
  ComposeOptions unknown_original;
  unknown_original.inReplyTo = "acc:acc:INBOX:404";
  // Another account's id, unknown accounts and a missing original give NOT_FOUND; the rest are
  // INVALID_ARGUMENT. The halves have 26,214,400 bytes each, 52,428,800 together, so "one" makes
  // the total a single byte too large. The cc of the blank case is U+3000 and a tab, which
  // trimming must treat as white space.
  const std::vector<Case> cases = {
      {"201 attachment ids", {.options = ids(small_ids(201))}, "INVALID_ARGUMENT"},
      {"a duplicate id", {.options = ids({"s000", "s001", "s000"})}, "INVALID_ARGUMENT"},
      {"another account's id", {.options = ids({"s000", "theirs"})}, "NOT_FOUND"},
      {"52,428,801 bytes in total",
       {.options = ids({"half1", "one", "half2"})},
       "INVALID_ARGUMENT"},
      {"unknown account with ids", {.account = "nobody", .options = ids({"s000"})}, "NOT_FOUND"},
      {"unknown account", {.account = "nobody"}, "NOT_FOUND"},
      {"CR in to", {.to = "a@example.test\rBcc: b@example.test"}, "INVALID_ARGUMENT"},
      {"LF in cc", {.cc = "a@example.test\nX: y"}, "INVALID_ARGUMENT"},
      {"CR in bcc", {.options = bcc_cr}, "INVALID_ARGUMENT"},
      {"LF in subject", {.subject = "Hi\nBcc: b@example.test"}, "INVALID_ARGUMENT"},
      {"CR LF in the sender's name", {.account = "crlf"}, "INVALID_ARGUMENT"},
      {"a@", {.to = "a@"}, "INVALID_ARGUMENT"},
      {"<a@b", {.to = "<a@b"}, "INVALID_ARGUMENT"},
      {"a@b>", {.to = "a@b>"}, "INVALID_ARGUMENT"},
      {"no recipient after trimming",
       {.to = " ", .cc = "\xe3\x80\x80\t", .options = blank_bcc},
       "INVALID_ARGUMENT"},
      {"no recipient at all", {.to = ""}, "INVALID_ARGUMENT"},
      {"an original that is not stored", {.options = unknown_original}, "NOT_FOUND"},
  };
  // Taken after the test rows are in place, so a difference later can come only from the sends.
  const std::string before_tables = tables();
  const std::size_t before_received = received();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Envelope answer = send(c.send);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().code, c.code);
    EXPECT_EQ(answer.error().message, kSendFailed);
    // Compared after each case, which names the one that left a row behind; the server's count is
    // checked once after the loop.
    EXPECT_EQ(tables(), before_tables);
  }
  EXPECT_EQ(received(), before_received);

  // The exact limits pass: 200 ids, and 52,428,800 bytes together.
  auto at_limit = send({.options = ids(small_ids(200))});
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().code;
  auto whole = send({.options = ids({"half1", "half2"})});
  ASSERT_TRUE(whole.ok()) << whole.error().code;
  // Waits for both accepted messages on top of the earlier count. The long limit leaves time for
  // the second one, which carries about 70 MB.
  auto got = smtp_->wait_for_messages(before_received + 2, std::chrono::milliseconds(60'000));
  ASSERT_TRUE(got) << got.error();
  // Base64 turns 3 bytes into 4, so 52,428,800 bytes of files need more than 69,905,066 in the
  // message. A smaller message would have lost content.
  EXPECT_GT(got->back().data.size(), 52'428'800u * 4 / 3);
  // Each of the two sends that passed leaves one pending archive row, in contrast to the Gmail
  // account in the next test.
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM sent_archives WHERE state='pending'"), 2);
}

TEST_F(ComposeSendInputsIntegration, GmailAccountsGoThroughThePortWithoutARow) {
  auto sender = std::make_shared<ComposeRecordingSender>();
  // Replaces the SMTP sender from SetUp, so nothing leaves for smtp.gmail.com.
  h().state().mail_sender = sender;
  mail::AccountConfig app_password = account("gm", "someone@gmail.com");
  app_password.authMethod = mail::AuthMethod::gmailAppPassword;
  app_password.imapHost = "imap.gmail.com";
  app_password.imapPort = 993;
  app_password.smtpHost = "smtp.gmail.com";
  app_password.smtpPort = 465;
  h().add_account(app_password, "abcdabcdabcdabcd");
  mail::AccountConfig oauth = account("go", "someone@gmail.com");
  oauth.authMethod = mail::AuthMethod::oAuth2;
  oauth.oauth = mail::OAuthMeta{};
  oauth.oauth->provider = mail::OAuthProvider::gmail;
  h().add_account(oauth, "refresh");

  Envelope sent = send({.account = "gm", .to = "friend@example.test"});
  ASSERT_TRUE(sent.ok()) << sent.error().code;
  EXPECT_EQ(sent.data(), true);
  ASSERT_EQ(sender->sent.size(), 1u);
  EXPECT_EQ(sender->sent[0].secret, "abcdabcdabcdabcd");
  // The raw text handed over must not open with the delivery header, but it must still have a
  // Message-Id of its own.
  EXPECT_FALSE(sender->sent[0].raw.starts_with("X-KIV-Delivery-ID"));
  EXPECT_NE(sender->sent[0].raw.find("\r\nMessage-Id: <"), std::string::npos);
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM sent_archives"), 0);

  // The OAuth Gmail account is refused before the sender is called: the count stays at the 1 from
  // the send above.
  Envelope refused = send({.account = "go", .to = "friend@example.test"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "GMAIL_NOT_SUPPORTED");
  EXPECT_EQ(sender->sent.size(), 1u);
  EXPECT_EQ(h().number("SELECT COUNT(*) FROM sent_archives"), 0);
}

}  // namespace
}  // namespace kiv::app
