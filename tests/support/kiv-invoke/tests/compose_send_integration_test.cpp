// `compose_send` through kiv-invoke on an account synced from Dovecot:
// what aiosmtpd receives (once), what the sent archive keeps, and what the
// next sync files in the Sent folder; uncertain and refused sends; a send
// through tinyproxy.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>

#include "base/base64.h"
#include "base/digest.h"
#include "base/text.h"
#include "mail-core/account_config.h"
#include "mail-smtp/tests/python_email.h"
#include "tests/support/kiv-invoke/tests/invoke_fixture.h"
#include "tests/support/servers/dovecot_server.h"
#include "tests/support/servers/http_proxy.h"
#include "tests/support/servers/mail_servers.h"
#include "tests/support/servers/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kiv::json::Value;
using kiv::testing::InvokeSession;

// Compared with whole answers, so an extra or missing field fails the check as surely as a false
// ok.
const Value kSent = Value::parse(R"({"ok":true,"data":true})");
constexpr std::string_view kUncertainText =
    "发送结果暂时无法确认，请先核对收件或已发送，勿重复发送。";

std::string sql_text(const fs::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  std::string value = "<none>";
  // Without SQLITE_OPEN_CREATE a missing file makes the open fail instead of leaving a new empty
  // database behind.
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    // The session under test may hold a lock on the same file; this waits up to five seconds for
    // it before the step reports busy.
    sqlite3_busy_timeout(handle, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      int step = sqlite3_step(stmt);
      if (step == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        // The text belongs to the statement and dies with sqlite3_finalize, so it is copied into
        // `value` here.
        value = text ? reinterpret_cast<const char*>(text) : "<null>";
      } else if (step != SQLITE_DONE) {
        value = std::string("<error ") + sqlite3_errmsg(handle) + ">";
      }
    }
    // Finalizing a null statement does nothing, which covers a failed prepare. It has to come
    // before sqlite3_close, which refuses to close a connection that still has open statements.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return value;
}

// Bytes that look like no text: a counter scrambled by a small LCG.
std::string binary_bytes(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // Unsigned 32-bit arithmetic wraps, so the sequence is well defined and depends on the seed
    // alone. From seed 1 the first state is 1015568748, whose top byte is 60. The top byte is
    // taken because the low bits of such a generator repeat after short periods.
    seed = seed * 1664525u + 1013904223u;
    out[i] = static_cast<char>(seed >> 24);
  }
  return out;
}

// The servers live as long as the suite, so messages pile up from test to test; the tests
// therefore measure against counts taken beforehand. Each test also uses its own mail user, which
// keeps the Sent folders apart. The unfiltered queries on sent_archives rely on a database that
// holds just the current test's rows.
class ComposeSendIntegration : public kiv::testing::InvokeFixture {
 protected:
  static void SetUpTestSuite() {
    const std::vector<kiv::testing::MailUser> users = {{"alice@example.test", "alice-secret"},
                                                       {"bob@example.test", "bob-secret"},
                                                       {"carol@example.test", "carol-secret"},
                                                       {"dave@example.test", "dave-secret"}};
    kiv::testing::MailServersOptions options;
    options.ca_prefix = "kiv-compose-ca";
    // ARefusedRecipientLeavesNoRow sends to this address.
    options.reject_recipients = {"refused@example.test"};
    start_mail_servers(users, options);
    // A fatal assertion inside start_mail_servers returns from that function alone. Stopping here
    // keeps the code below from using servers that never came up.
    if (::testing::Test::HasFatalFailure()) return;
    kiv::testing::SmtpOptions closing;
    closing.users = users;
    // Signed by the same CA as the main servers, so a client that trusts that CA can accept both
    // SMTP servers.
    closing.ca = mail_servers().ca;
    // The server takes the message and then drops the connection, so the client cannot learn
    // whether it was accepted. AnUncertainSendIsNeverRepeated is built on this.
    closing.close_after_data = true;
    auto closing_server = kiv::testing::SmtpServer::start(closing);
    ASSERT_TRUE(closing_server) << closing_server.error();
    closing_ = new kiv::testing::SmtpServer(std::move(*closing_server));
    auto proxy = kiv::testing::HttpProxy::start();
    ASSERT_TRUE(proxy) << proxy.error();
    proxy_ = new kiv::testing::HttpProxy(std::move(*proxy));
  }
  static void TearDownTestSuite() {
    // Either pointer may still be null if the setup stopped early; deleting null is harmless.
    delete proxy_;
    delete closing_;
    stop_servers();
  }

  // Hides the base class's start() so that the tests here all run with the same extra argument.
  std::unique_ptr<InvokeSession> start() {
    return InvokeFixture::start({}, {"--instant-sent-looks"});
  }
  // Read and written from the test's own connection, the first row only.
  std::string sql(const std::string& statement) const { return sql_text(db(), statement); }

  // Builds the config as the JSON that account_add takes. IMAP always points at the shared
  // Dovecot; the SMTP port decides whether sends go to the normal or the closing server. The
  // password is not part of it and is passed separately by add_and_sync.
  static Value account(std::string id, std::string user, std::uint16_t smtp_port,
                       bool use_proxy = false) {
    kiv::mail::AccountConfig a;
    a.id = std::move(id);
    a.displayName = "Test Sender";
    a.email = std::move(user);
    a.imapHost = "127.0.0.1";
    a.imapPort = dovecot().tls_port();
    a.smtpHost = "127.0.0.1";
    a.smtpPort = smtp_port;
    a.useProxy = use_proxy;
    return kiv::mail::account_config_to_json(a);
  }

  // Adds the account and runs its first sync.
  static void add_and_sync(InvokeSession& s, const Value& cfg, const std::string& password) {
    ASSERT_EQ(s.resolve("account_add", {{"cfg", cfg}, {"password", password}})["ok"], true);
    ASSERT_EQ(s.resolve("sync_account", {{"accountId", cfg["id"]}})["ok"], true);
    (void)s.events();
  }

  // Counts the messages in a mailbox, or those whose Message-ID header matches when one is given.
  // It asks the server itself, so the result does not depend on what the client has stored.
  static std::size_t count_in(const std::string& user, const std::string& mailbox,
                              const std::string& message_id = "") {
    std::vector<std::string> args = {"search", "-u", user, "mailbox", mailbox};
    if (message_id.empty()) {
      args.push_back("all");
    } else {
      args.insert(args.end(), {"header", "message-id", message_id});
    }
    auto out = dovecot().doveadm(args);
    // Zero would read as an empty mailbox, so a failed command returns a number far from the
    // counts expected here.
    if (!out) return 999;
    std::size_t n = 0;
    // doveadm search prints one line per match, so the newlines are the count.
    for (char c : *out) n += c == '\n';
    return n;
  }

  // Returns a copy of everything the server has taken since the suite began. EXPECT is used
  // because the fatal ASSERT macros do not compile in a function that returns a value.
  static std::vector<kiv::testing::ReceivedMessage> received(const kiv::testing::SmtpServer& s) {
    auto got = s.received();
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::vector<kiv::testing::ReceivedMessage>{};
  }

  static kiv::testing::SmtpServer* closing_;
  static kiv::testing::HttpProxy* proxy_;
};

kiv::testing::SmtpServer* ComposeSendIntegration::closing_ = nullptr;
kiv::testing::HttpProxy* ComposeSendIntegration::proxy_ = nullptr;

// The value of the first header field `name` (in any case), unfolded.
std::string header_of(const std::string& data, const std::string& name) {
  // The leading line break lets the very first field match a key that itself starts with one;
  // X-KIV-Delivery-ID is such a field. Cutting at the blank line keeps body text from being taken
  // for a header.
  std::string head = "\r\n" + data.substr(0, data.find("\r\n\r\n"));
  // A folded "<a>\r\n <b>" becomes "<a> <b>". Each replacement removes one match, so the loop
  // ends.
  for (std::size_t fold; (fold = head.find("\r\n ")) != std::string::npos;)
    head.replace(fold, 3, " ");
  // The line break in front stops a match in the middle of a line or in a longer field name.
  // Lowercasing ASCII keeps the length, so a position found in the lowered copy also fits `head`,
  // and the value is returned in its original case.
  const std::string key = kiv::text::ascii_lower("\r\n" + name + ": ");
  auto at = kiv::text::ascii_lower(head).find(key);
  if (at == std::string::npos) return "<none>";
  auto start = at + key.size();
  // For the last field the search gives npos; the length is then still larger than what remains,
  // and substr stops at the end.
  return head.substr(start, head.find("\r\n", start) - start);
}

// Follows four sends (plain, HTML with attachments, reply, blind copy) from the command to the
// SMTP server, then to the archive rows and finally to the Sent folder.
TEST_F(ComposeSendIntegration, EachSendArrivesOnceAndTheNextSyncFilesOneCopy) {
  const std::string user = "alice@example.test";
  ASSERT_TRUE(dovecot().append(
      user, "INBOX",
      {{"From: Olga <olga@example.test>\r\nTo: alice@example.test\r\nSubject: Question\r\n"
        "Message-ID: <orig-1@example.test>\r\nReferences: <root-1@example.test>\r\n"
        "Date: Tue, 01 Dec 2026 10:00:00 +0000\r\n\r\nWhat do you think?\r\n",
        {},
        ""}}));
  auto s = start();
  add_and_sync(*s, account("a", user, smtp().tls_port()), "alice-secret");
  // This local id is what the reply passes as inReplyTo below, so the sync must have stored the
  // message first.
  ASSERT_EQ(sql("SELECT id FROM messages WHERE message_id LIKE '%orig-1@example.test%'"),
            "a:a:INBOX:1");

  struct Upload {
    std::string name;
    std::string bytes;
    std::string mime;
  };
  // The mime field is the expected answer: the upload request carries just a name and the content,
  // and the type comes back in the reply.
  const std::vector<Upload> uploads = {
      {"报告 第一季度.pdf", "%PDF-1.4\n" + binary_bytes(40'000, 1), "application/pdf"},
      {"photo.png", std::string("\x89PNG\r\n\x1a\n", 8) + binary_bytes(30'000, 2), "image/png"},
      {"data.bin", binary_bytes(200'000, 3), "application/octet-stream"}};
  std::vector<std::string> ids;
  for (const auto& u : uploads) {
    Value added = s->resolve(
        "compose_attachment_add",
        {{"accountId", "a"}, {"filename", u.name}, {"content", kiv::base64::encode(u.bytes)}});
    ASSERT_EQ(added["ok"], true) << added.dump();
    EXPECT_EQ(added["data"]["mime"], u.mime);
    // The size is that of the decoded bytes, not of the longer base64 text: 30,008 for the photo,
    // 8 signature bytes plus 30,000.
    EXPECT_EQ(added["data"]["size"], u.bytes.size());
    ids.push_back(added["data"]["id"].get<std::string>());
  }

  const std::size_t before = received(smtp()).size();
  EXPECT_EQ(s->resolve("compose_send", {{"accountId", "a"},
                                        {"to", "Rita <rita@example.test>"},
                                        {"cc", nullptr},
                                        {"subject", "Plain hello"},
                                        {"body", "Hello Rita\nline two"}}),
            kSent);
  EXPECT_EQ(s->resolve("compose_send", {{"accountId", "a"},
                                        {"to", "rita@example.test"},
                                        {"cc", "sam@example.test"},
                                        {"subject", "三个附件"},
                                        {"body", "<p>Hello <b>there</b></p>"},
                                        {"options", {{"html", true}, {"attachmentIds", ids}}}}),
            kSent);
  EXPECT_EQ(s->resolve("compose_send", {{"accountId", "a"},
                                        {"to", "olga@example.test"},
                                        {"subject", "Re: Question"},
                                        {"body", "Agreed."},
                                        {"options", {{"inReplyTo", "a:a:INBOX:1"}}}}),
            kSent);
  // A blank "to" is accepted as long as another recipient exists, here the bcc address.
  EXPECT_EQ(s->resolve("compose_send", {{"accountId", "a"},
                                        {"to", "  "},
                                        {"subject", "Blind"},
                                        {"body", "only a blind copy"},
                                        {"options", {{"bcc", "hidden@example.test"}}}}),
            kSent);

  auto got = smtp().wait_for_messages(before + 4);
  ASSERT_TRUE(got) << got.error();
  // The exact size matters: a message sent twice would make it larger. The indexes below follow
  // the order of the sends, since each answer is awaited before the next request.
  ASSERT_EQ(got->size(), before + 4);
  const auto& plain = (*got)[before];
  const auto& rich = (*got)[before + 1];
  const auto& reply = (*got)[before + 2];
  const auto& blind = (*got)[before + 3];
  std::set<std::string> message_ids;
  for (const auto* m : {&plain, &rich, &reply, &blind}) {
    EXPECT_TRUE(m->data.starts_with("X-KIV-Delivery-ID: ")) << m->data.substr(0, 200);
    EXPECT_EQ(m->auth_user, user);
    const std::string id = header_of(m->data, "X-KIV-Delivery-ID");
    // The delivery id doubles as the Message-ID, which is how the copies in Sent are found further
    // down.
    EXPECT_EQ(header_of(m->data, "Message-ID"), "<" + id + ">");
    message_ids.insert(id);
    // The blind copies travel only in the envelope.
    EXPECT_EQ(kiv::text::ascii_lower(m->data).find("\nbcc:"), std::string::npos);
  }
  EXPECT_EQ(message_ids.size(), 4u);

  EXPECT_EQ(plain.rcpt_to, std::vector<std::string>{"rita@example.test"});
  Value plain_view = kiv::smtp::testing::python_view(plain.data);
  EXPECT_EQ(plain_view["subject"], "Plain hello");
  EXPECT_EQ(plain_view["body"]["type"], "text/plain");
  EXPECT_EQ(plain_view["body"]["text"], "Hello Rita\nline two\n");
  EXPECT_EQ(plain_view["from"], Value::parse(R"([["Test Sender","alice@example.test"]])"));

  EXPECT_EQ(rich.rcpt_to, (std::vector<std::string>{"rita@example.test", "sam@example.test"}));
  Value view = kiv::smtp::testing::python_view(rich.data);
  EXPECT_EQ(view["defects"], Value::array());
  EXPECT_EQ(view["subject"], "三个附件");
  const Value& body = view["body"];
  ASSERT_EQ(body["type"], "multipart/mixed") << view.dump();
  // One part for the body and three for the attachments, so upload i sits at index i + 1.
  ASSERT_EQ(body["parts"].size(), 4u);
  EXPECT_EQ(body["parts"][0]["type"], "multipart/alternative");
  // Just HTML was given, yet a plain text version goes out too, placed before the HTML.
  EXPECT_EQ(body["parts"][0]["parts"][0]["type"], "text/plain");
  EXPECT_EQ(body["parts"][0]["parts"][1]["type"], "text/html");
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    const Value& part = body["parts"][i + 1];
    EXPECT_EQ(part["type"], uploads[i].mime);
    EXPECT_EQ(part["filename"], uploads[i].name);
    EXPECT_EQ(part["size"], uploads[i].bytes.size());
    EXPECT_EQ(part["sha256"], kiv::digest::sha256_hex(uploads[i].bytes)) << uploads[i].name;
  }
  // The Chinese name goes out in the RFC 2231 form.
  EXPECT_NE(rich.data.find("filename*0*=utf-8''%E6%8A%A5%E5%91%8A"), std::string::npos);

  EXPECT_EQ(header_of(reply.data, "In-Reply-To"), "<orig-1@example.test>");
  // The original's own References followed by its Message-ID, which keeps the thread's chain
  // whole.
  EXPECT_EQ(header_of(reply.data, "References"), "<root-1@example.test> <orig-1@example.test>");
  EXPECT_EQ(blind.rcpt_to, std::vector<std::string>{"hidden@example.test"});
  EXPECT_EQ(kiv::smtp::testing::python_view(blind.data)["bcc"], nullptr);

  // Every row pending, its text exactly what was sent.
  EXPECT_EQ(sql("SELECT group_concat(state) FROM sent_archives"),
            "pending,pending,pending,pending");
  const std::string reply_id = header_of(reply.data, "X-KIV-Delivery-ID");
  EXPECT_EQ(sql("SELECT raw FROM sent_archives WHERE id='" + reply_id + "'"), reply.data);
  EXPECT_TRUE(reply.data.starts_with("X-KIV-Delivery-ID: " + reply_id +
                                     "\r\nIn-Reply-To: <orig-1@example.test>\r\nReferences: "));
  EXPECT_EQ(s->resolve("sent_archive_status", {{"accountId", "a"}}),
            Value::parse(R"({"ok":true,"data":{"pending":4,"uncertain":0}})"));
  // Sending writes no draft and keeps the uploads.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM local_drafts"), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM outgoing_attachments"), "3");

  // The next sync finds no copy in Sent and files ours, once each.
  const std::size_t sent_before = count_in(user, "Sent");
  ASSERT_EQ(s->resolve("sync_account", {{"accountId", "a"}})["ok"], true);
  EXPECT_EQ(count_in(user, "Sent"), sent_before + 4);
  for (const auto& id : message_ids) EXPECT_EQ(count_in(user, "Sent", "<" + id + ">"), 1u) << id;
  EXPECT_EQ(s->resolve("sent_archive_status", {{"accountId", "a"}}),
            Value::parse(R"({"ok":true,"data":{"pending":0,"uncertain":0}})"));
  // A second sync must leave the folder alone, because no row is pending any more.
  ASSERT_EQ(s->resolve("sync_account", {{"accountId", "a"}})["ok"], true);
  EXPECT_EQ(count_in(user, "Sent"), sent_before + 4);
  // Filing the copies must not go through SMTP, so the server has still seen four new messages.
  EXPECT_EQ(received(smtp()).size(), before + 4);
  EXPECT_EQ(s->finish(), 0);
}

TEST_F(ComposeSendIntegration, AnUncertainSendIsNeverRepeated) {
  const std::string user = "bob@example.test";
  auto s = start();
  add_and_sync(*s, account("b", user, closing_->tls_port()), "bob-secret");
  const std::size_t before = received(*closing_).size();
  // The client reports a failure although the server has the message, as the wait below confirms.
  // The separate code and text tell the user to check first instead of retrying.
  EXPECT_EQ(s->resolve("compose_send", {{"accountId", "b"},
                                        {"to", "rita@example.test"},
                                        {"subject", "Maybe"},
                                        {"body", "Did this arrive?"}}),
            Value({{"ok", false},
                   {"error", {{"code", "SMTP_SEND_UNCERTAIN"}, {"message", kUncertainText}}}}));
  auto got = closing_->wait_for_messages(before + 1);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(sql("SELECT state FROM sent_archives"), "sending");
  // A row still in state "sending" already counts as uncertain in the status.
  EXPECT_EQ(s->resolve("sent_archive_status", {{"accountId", "b"}}),
            Value::parse(R"({"ok":true,"data":{"pending":0,"uncertain":1}})"));
  const std::string id = header_of(got->back().data, "X-KIV-Delivery-ID");

  // Two passes: the row is too fresh to be claimed, nothing is sent again.
  const std::size_t sent_before = count_in(user, "Sent");
  for (int pass = 0; pass < 2; ++pass)
    ASSERT_EQ(s->resolve("sync_account", {{"accountId", "b"}})["ok"], true);
  EXPECT_EQ(sql("SELECT state FROM sent_archives"), "sending");
  EXPECT_EQ(received(*closing_).size(), before + 1);
  EXPECT_EQ(count_in(user, "Sent"), sent_before);

  // Once old enough it is looked for once and, not found, stays uncertain:
  // neither sent again nor appended, since it may have arrived after all.
  ASSERT_EQ(sql("UPDATE sent_archives SET updated_at=unixepoch()-301"), "<none>");
  // The row now looks 301 seconds old. This pass moves it from "sending" to "uncertain", while the
  // reported count stays at 1.
  ASSERT_EQ(s->resolve("sync_account", {{"accountId", "b"}})["ok"], true);
  EXPECT_EQ(sql("SELECT state FROM sent_archives WHERE id='" + id + "'"), "uncertain");
  EXPECT_EQ(s->resolve("sent_archive_status", {{"accountId", "b"}}),
            Value::parse(R"({"ok":true,"data":{"pending":0,"uncertain":1}})"));
  EXPECT_EQ(received(*closing_).size(), before + 1);
  EXPECT_EQ(count_in(user, "Sent"), sent_before);
  EXPECT_EQ(s->finish(), 0);
}

// A refusal is a definite failure, unlike a lost reply: nothing was delivered, so no archive row
// may remain for a later sync to file in Sent.
TEST_F(ComposeSendIntegration, ARefusedRecipientLeavesNoRow) {
  auto s = start();
  add_and_sync(*s, account("c", "carol@example.test", smtp().tls_port()), "carol-secret");
  const std::size_t before = received(smtp()).size();
  Value refused = s->resolve(
      "compose_send",
      {{"accountId", "c"}, {"to", "refused@example.test"}, {"subject", "No"}, {"body", "x"}});
  EXPECT_EQ(refused, Value::parse(R"({"ok":false,"error":{"code":"PROTOCOL_ERROR",)"
                                  R"("message":"服务器响应异常：请稍后重试。"}})"));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM sent_archives"), "0");
  EXPECT_EQ(s->resolve("sent_archive_status", {{"accountId", "c"}}),
            Value::parse(R"({"ok":true,"data":{"pending":0,"uncertain":0}})"));
  EXPECT_EQ(received(smtp()).size(), before);
  EXPECT_EQ(s->finish(), 0);
}

TEST_F(ComposeSendIntegration, ThroughTheSavedProxy) {
  const std::string user = "dave@example.test";
  auto s = start();
  // Saved before the account is added, because that account has useProxy set and its first sync
  // already runs with it.
  ASSERT_EQ(
      s->resolve("network_settings_save", {{"settings", {{"proxyUrl", proxy_->url()}}}})["ok"],
      true);
  add_and_sync(*s, account("d", user, smtp().tls_port(), true), "dave-secret");
  const std::size_t before = received(smtp()).size();
  EXPECT_EQ(s->resolve("compose_send", {{"accountId", "d"},
                                        {"to", "rita@example.test"},
                                        {"subject", "Via the proxy"},
                                        {"body", "tunnelled"}}),
            kSent);
  auto got = smtp().wait_for_messages(before + 1);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->back().auth_user, user);
  // The port in the logged CONNECT line is the SMTP one, so a tunnel opened for IMAP cannot
  // satisfy this check.
  EXPECT_NE(proxy_->log().find("CONNECT 127.0.0.1:" + std::to_string(smtp().tls_port())),
            std::string::npos)
      << proxy_->log();
  const std::size_t sent_before = count_in(user, "Sent");
  ASSERT_EQ(s->resolve("sync_account", {{"accountId", "d"}})["ok"], true);
  EXPECT_EQ(count_in(user, "Sent"), sent_before + 1);
  EXPECT_EQ(s->resolve("sent_archive_status", {{"accountId", "d"}}),
            Value::parse(R"({"ok":true,"data":{"pending":0,"uncertain":0}})"));
  EXPECT_EQ(received(smtp()).size(), before + 1);
  EXPECT_EQ(s->finish(), 0);
}

}  // namespace
