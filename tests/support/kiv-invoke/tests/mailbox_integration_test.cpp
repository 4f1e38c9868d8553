// The mailbox commands through kiv-invoke on a store filled by a real
// `sync_account` from Dovecot: listing, bodies and saving, the odd-shape
// corpus seeded by APPEND, marking with its immediate push, and moving by
// MOVE, by COPY and UID EXPUNGE, and on a server that offers neither.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/sync/message_store.h"
#include "app/tests/commands/odd_mail_corpus.h"
#include "base/base64.h"
#include "base/digest.h"
#include "mail-core/content/sanitize.h"
#include "mail-core/content/text_extract.h"
#include "mail-core/store/schema.h"
#include "mail-core/tests/content/body_shapes.h"
#include "mail-core/tests/content/sanitize_safety.h"
#include "tests/support/kiv-invoke/tests/invoke_fixture.h"
#include "tests/support/kiv-invoke/tests/invoke_session.h"
#include "tests/support/kiv-invoke/tests/store_file.h"
#include "tests/support/servers/dovecot_server.h"
#include "tests/support/servers/temp_dir.h"
#include "tests/support/servers/wire_client.h"

namespace {

namespace fs = std::filesystem;
using kiv::json::Value;
using kiv::testing::DovecotServer;
using kiv::testing::InvokeSession;
using kiv::testing::SeedMessage;
using kiv::testing::store_text;
using namespace std::string_literals;

// `n` goes into the sender, the Message-ID and the body, so two mails with different numbers can
// be told apart, while the Date header is the same in all of them and cannot order a listing. An
// empty `subject` falls back to the number: plain_mail(7) has the subject "Message 7" and the body
// "Body 7".
std::string plain_mail(int n, std::string_view subject = "") {
  return "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) +
         "@example.test>\r\nTo: user@example.test\r\nSubject: " +
         (subject.empty() ? "Message " + std::to_string(n) : std::string(subject)) +
         "\r\nMessage-ID: <mbx" + std::to_string(n) +
         "@example.test>\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\n\r\nBody " +
         std::to_string(n) + "\r\n";
}

// The single remote reference is a 1x1 image, so the body test can follow one URL: blocked by
// default, loaded once `allowRemote` is set.
constexpr std::string_view kTrackerNewsletter =
    "From: Shop <news@shop.test>\r\nSubject: Deals\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/html; charset=utf-8\r\n\r\n"
    "<html><body><p>Deals of the week</p>"
    "<img src=\"https://track.shop.test/open.gif?u=1\" width=\"1\" height=\"1\"></body></html>\r\n";

// The image points at a part of the same message, so it must not count as remote. With no
// text/plain part, the plain text has to come from the HTML, where `&amp;` must turn into "&": "Hi
// & bye".
constexpr std::string_view kCidOnly =
    "From: Shop <news@shop.test>\r\nSubject: Logo\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/related; boundary=rel\r\n\r\n--rel\r\n"
    "Content-Type: text/html; charset=utf-8\r\n\r\n<p>Hi &amp; bye</p><img src=\"cid:logo@shop\">"
    "\r\n--rel\r\nContent-Type: image/png\r\nContent-ID: <logo@shop>\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--rel--\r\n";

// The body is raw GBK under an 8bit transfer encoding, so reading it depends on the declared
// charset alone. The four bytes before the line end are the two characters that the body test
// expects.
constexpr std::string_view kGbkPlain =
    "From: a@example.test\r\nSubject: gbk\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=gbk\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
    "\xD6\xD0\xCE\xC4\r\n";

// HTML with no plain alternative: the same sentence has to appear both in `html` and, with the
// tags gone, in `text`.
constexpr std::string_view kHtmlOnly =
    "From: c@example.test\r\nSubject: html only\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/html; charset=utf-8\r\n\r\n<html><body><p>本周项目进度更新</p></body>"
    "</html>\r\n";

// The parts the attachment message carries, as files.
const std::string kPdfPart = "%PDF-1.7\n\x00\xFF\x10 saved through the dialog\n%%EOF"s;
// 14 bytes that are not valid UTF-8. The part is declared as gbk text, so saving it could tempt a
// charset conversion; the file must still hold exactly these bytes.
const std::string kGbkText = "\xB1\xA8\xB8\xE6\xA3\xBA\xB5\xDA\xD2\xBB\xBC\xBE\r\n"s;
// UTF-16 little-endian with its byte order mark, 22 bytes in all. The `s` suffix keeps the length,
// as a plain C string would end at the first zero byte. The mark stands in a literal of its own
// because a hex escape takes every hex digit after it: joined up, `\xFE` would swallow the "a".
const std::string kUtf16Csv =
    "\xFF\xFE"
    "a\0,\0b\0\r\0\n\0\x2D\x4E,\0\x87\x65\r\0\n\0"s;
// Inserted into the mail as it is, without base64. Its own closing CRLF counts towards the
// attachment size; the further CRLF that `attachment_mail` adds belongs to the boundary line after
// it.
const std::string kInnerEml =
    "From: inner@example.test\r\nSubject: inner\r\n\r\nThe attached message.\r\n";

// A multipart/mixed mail with one readable text part and four attachments. Their order here is the
// order in which the body test expects them to be listed, and their sizes are compared with the
// constants above, so a change to a part needs no change to the expected numbers.
std::string attachment_mail() {
  // Each part opens with its own boundary line and ends with CRLF, so the results can be joined
  // without separators. Base64 carries the zero bytes, 0xFF and bare line feeds of the samples
  // through APPEND and MIME parsing unchanged.
  auto part = [](std::string_view type, std::string_view name, const std::string& bytes) {
    return "--att\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Disposition: attachment; filename=\"" + std::string(name) +
           "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + kiv::base64::encode(bytes) + "\r\n";
  };
  // The first part has no Content-Disposition and is the text of the mail, which is why the
  // attachment list holds four entries and not five. The inner message is added by hand because
  // message/rfc822 may not be base64 encoded.
  return "From: Reports <r@example.test>\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=att\r\n\r\n--att\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nfour files\r\n" +
         part("application/pdf", "report.pdf", kPdfPart) +
         part("text/plain; charset=gbk", "notes.txt", kGbkText) +
         part("text/csv; charset=utf-16", "table.csv", kUtf16Csv) +
         "--att\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; "
         "filename=\"inner.eml\"\r\n\r\n" +
         kInnerEml + "\r\n--att--\r\n";
}

// Cuts the one string of a multi-row query result into its cells at each "|". "a|b" gives "a" and
// "b", "a|" gives "a" and an empty cell, and an empty string gives one empty cell. A cell that
// itself contains "|" would be split, so this suits ids and numbers.
std::vector<std::string> split_cells(const std::string& cells) {
  std::vector<std::string> out;
  if (cells == "<none>") return out;
  std::size_t from = 0;
  for (auto bar = cells.find('|'); bar != std::string::npos; bar = cells.find('|', from)) {
    out.push_back(cells.substr(from, bar - from));
    // The next search starts just behind the bar, so the same one is not found twice.
    from = bar + 1;
  }
  // What follows the last bar is a cell too; for a result without any bar this is the whole
  // string.
  out.push_back(cells.substr(from));
  return out;
}

// Fixture around three Dovecot servers shared by the whole suite and a fresh kiv-invoke for each
// test. Tests compare two views of one mailbox: what kiv-invoke answers or has stored, and what
// the server itself reports through doveadm. As the servers outlive a test, each test works on
// users of its own; the UIDs written into the tests count from 1 and hold only for mailboxes that
// no other test has filled.
class MailboxIntegration : public kiv::testing::InvokeFixture {
 protected:
  // Runs once before the first test. One `options` object is changed between the starts, so what
  // is not reassigned carries over to the next server. An ASSERT that fails here leaves the
  // function at once, and the servers not yet started stay null.
  static void SetUpTestSuite() {
    kiv::testing::DovecotOptions options;
    // A new test that names UIDs needs a new user in this list: mail left behind by another test
    // would shift the numbers.
    options.users = {
        {"list@example.test", "list-secret"},    {"other@example.test", "o-secret"},
        {"body@example.test", "body-secret"},    {"odd@example.test", "odd-secret"},
        {"mark@example.test", "mark-secret"},    {"move@example.test", "move-secret"},
        {"refuse@example.test", "ref-secret"},   {"pair@example.test", "pair-secret"},
        {"pair2@example.test", "pair2-secret"},  {"deferred@example.test", "def-secret"},
        {"shapes@example.test", "shapes-secret"}};
    auto full = DovecotServer::start(options);
    ASSERT_TRUE(full) << full.error();
    // Moved to the heap because the server has to outlive this function; `TearDownTestSuite`
    // releases it.
    full_ = new DovecotServer(std::move(*full));
    options.users = {{"copy@example.test", "copy-secret"}};
    // Without MOVE a message has to be copied and then removed by UID EXPUNGE.
    options.drop_capabilities = {"MOVE"};
    auto copy = DovecotServer::start(options);
    ASSERT_TRUE(copy) << copy.error();
    copy_ = new DovecotServer(std::move(*copy));
    options.users = {{"bare@example.test", "bare-secret"}};
    // With UIDPLUS gone as well there is no UID EXPUNGE, so single messages cannot be removed
    // without touching others marked deleted, and a move has to be refused.
    options.drop_capabilities = {"MOVE", "UIDPLUS"};
    auto bare = DovecotServer::start(options);
    ASSERT_TRUE(bare) << bare.error();
    bare_ = new DovecotServer(std::move(*bare));
  }
  // Deleting a null pointer does nothing, so this also works after a set-up that stopped halfway.
  static void TearDownTestSuite() {
    delete bare_;
    delete copy_;
    delete full_;
  }

  // kiv-invoke trusting `server`'s CA.
  std::unique_ptr<InvokeSession> start(const DovecotServer& server) {
    // The qualified name is needed: this overload hides the inherited `start`, and an unqualified
    // call would look no further than this class.
    return InvokeFixture::start({"SSL_CERT_FILE=" + server.ca_file().string()});
  }

  // The order of `messages` decides the UIDs: in a fresh mailbox the first gets 1, the second 2,
  // and the message ids in the tests are built on that. A failed ASSERT leaves this helper only;
  // the test goes on with the failure recorded.
  static void seed(const DovecotServer& server, const std::string& user, const std::string& mailbox,
                   std::vector<SeedMessage> messages) {
    auto done = server.append(user, mailbox, messages);
    ASSERT_TRUE(done) << done.error();
  }
  // Returns a value, so it cannot use ASSERT, which needs a void function. A failed command is
  // recorded as a test failure and answered with an empty string, so callers can search the result
  // without a check of their own.
  static std::string doveadm(const DovecotServer& server, std::vector<std::string> args) {
    auto out = server.doveadm(args);
    EXPECT_TRUE(out) << out.error();
    return out ? *out : "";
  }
  // The flags Dovecot holds for one message.
  static std::string server_flags(const DovecotServer& server, const std::string& user,
                                  const std::string& mailbox, std::uint32_t uid) {
    // The output is returned unparsed; callers look for a flag name in it as a substring.
    return doveadm(server,
                   {"fetch", "-u", user, "flags", "mailbox", mailbox, "uid", std::to_string(uid)});
  }
  // The UIDs of a mailbox on the server, "1,2"; doveadm's search lines are
  // "<guid> <uid>".
  static std::string server_uids(const DovecotServer& server, const std::string& user,
                                 const std::string& mailbox) {
    // For the output lines "g 1" and "g 2" the result is "1,2"; an empty mailbox gives "". Tests
    // compare the string whole, so it pins the order and the absence of further messages too.
    const std::string out = doveadm(server, {"search", "-u", user, "mailbox", mailbox, "all"});
    std::string uids;
    std::size_t from = 0;
    for (auto end = out.find('\n'); end != std::string::npos; end = out.find('\n', from)) {
      const std::string line = out.substr(from, end - from);
      from = end + 1;
      // The UID stands behind the last space. A line without a space carries none and is skipped.
      auto space = line.rfind(' ');
      if (space == std::string::npos) continue;
      uids += (uids.empty() ? "" : ",") + line.substr(space + 1);
    }
    return uids;
  }

  // A second IMAP client of the mailbox sends `command` on the selected INBOX.
  static void other_client(const DovecotServer& server, const std::string& user,
                           const std::string& command) {
    // Uses the plain port, so no CA is needed. The server speaks first in IMAP: the greeting must
    // be read before the first command, or it would be taken for part of the LOGIN answer.
    auto c = kiv::testing::WireClient::connect(server.host(), server.plain_port());
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->read_line());
    auto in = c->imap("o1", "LOGIN " + user + " " + password_of(server, user));
    // The last line of an answer is the tagged one, and only it tells success: "o1 OK" and not "o1
    // NO" or "o1 BAD".
    ASSERT_TRUE(in && in->back().starts_with("o1 OK"));
    auto selected = c->imap("o2", "SELECT INBOX");
    ASSERT_TRUE(selected && selected->back().starts_with("o2 OK"));
    auto done = c->imap("o3", command);
    // Once the tagged OK has arrived the server has carried out the command, so the caller can
    // rely on its effect, and the outcome of the LOGOUT that follows no longer matters.
    ASSERT_TRUE(done && done->back().starts_with("o3 OK")) << command;
    (void)c->imap("o4", "LOGOUT");
  }

  // Asks kiv-invoke anew on each call, so comparing two results shows what a command in between
  // has changed.
  Value folders(InvokeSession& s, const std::string& account) {
    return s.resolve("folder_list", {{"accountId", account}})["data"];
  }
  static Value folder_of(const Value& list, const std::string& id) {
    for (const auto& f : list)
      if (f["id"] == id) return f;
    // A null value stands for "not listed"; `counts` turns it into a readable text instead of
    // looking up fields that are not there.
    return nullptr;
  }
  // Gives "unread/total": "2/3" is three messages, two of them unread. Both numbers in one string
  // let a single comparison show them together on failure.
  static std::string counts(const Value& list, const std::string& id) {
    Value f = folder_of(list, id);
    if (f.is_null()) return "<no folder>";
    return std::to_string(f["unreadCount"].get<int>()) + "/" +
           std::to_string(f["totalCount"].get<int>());
  }
  // Returns the whole reply envelope and not just `data`, so that a test can also compare a
  // refusal. The offset is fixed at 0, so this is the first page.
  Value list(InvokeSession& s, const std::string& account, const std::string& folder,
             std::uint32_t limit = 100) {
    return s.resolve(
        "mail_list",
        {{"accountId", account}, {"folderId", folder}, {"offset", 0}, {"limit", limit}});
  }
  // Keeps the order of the reply, so comparing the result checks the sorting as well as the
  // selection.
  static std::vector<std::string> ids_of(const Value& reply) {
    std::vector<std::string> out;
    for (const auto& m : reply["data"]) out.push_back(m["id"].get<std::string>());
    return out;
  }

  // Static because `SetUpTestSuite` and `TearDownTestSuite` run without a fixture object, while
  // gtest creates a new one for each test.
  static DovecotServer* full_;
  static DovecotServer* copy_;
  static DovecotServer* bare_;
};

DovecotServer* MailboxIntegration::full_ = nullptr;
DovecotServer* MailboxIntegration::copy_ = nullptr;
DovecotServer* MailboxIntegration::bare_ = nullptr;

// Seeds in two steps because a first pass stops at the newest 50. Ten mails fit into it, and the
// second pass then takes the 500 newer ones, which makes 510; seeding them all before the first
// pass would leave most of them out of the store. The second account exists to have a foreign
// folder to ask for. A message id is the account, the folder id and the UID: "l:l:INBOX:510" is
// UID 510 in folder "l:INBOX" of account "l".
TEST_F(MailboxIntegration, ListingOnASyncedStore) {
  const std::string user = "list@example.test";
  std::vector<SeedMessage> first;
  for (int n = 1; n <= 10; ++n) first.push_back({plain_mail(n), {}, ""});
  seed(*full_, user, "INBOX", first);
  seed(*full_, user, "Projects/2026", {{plain_mail(900), {}, ""}});
  seed(*full_, "other@example.test", "INBOX", {{plain_mail(901), {}, ""}});
  auto s = start(*full_);
  add_and_sync(*s, *full_, "l", user);
  add_and_sync(*s, *full_, "o", "other@example.test");
  // A first pass takes the newest 50; a later one everything newer.
  std::vector<SeedMessage> more;
  for (int n = 11; n <= 510; ++n) more.push_back({plain_mail(n), {}, ""});
  seed(*full_, user, "INBOX", more);
  sync(*s, "l");

  Value listed = folders(*s, "l");
  // INBOX and the special folders come first in a fixed order, not an alphabetical one, and other
  // folders follow. "Projects" is listed although mail was seeded only into its child.
  std::vector<std::string> order;
  for (const auto& f : listed) order.push_back(f["id"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"l:INBOX", "l:Drafts", "l:Sent", "l:Trash", "l:Junk",
                                             "l:Archive", "l:Projects", "l:Projects/2026"}))
      << listed.dump();
  EXPECT_EQ(counts(listed, "l:INBOX"), "510/510");

  // Counts are live: one message read, one deleted.
  ASSERT_EQ(s->resolve("mail_mark", {{"messageIds", {"l:l:INBOX:510"}}, {"seen", true}})["data"],
            1);
  ASSERT_EQ(s->resolve("mail_mark", {{"messageIds", {"l:l:INBOX:509"}}, {"deleted", true}})["data"],
            1);
  // Reading 510 takes one from the unread count, giving 509/510. Deleting 509, which was still
  // unread, takes one from both: 508/509.
  EXPECT_EQ(counts(folders(*s, "l"), "l:INBOX"), "508/509");

  // 500 is the largest limit accepted, and 509 visible messages fill such a page; one more is
  // refused and not cut down to 500. A limit of 0 is valid and gives an empty page.
  Value page = list(*s, "l", "l:INBOX", 500);
  ASSERT_EQ(page["data"].size(), 500u);
  EXPECT_EQ(page["data"][0]["id"], "l:l:INBOX:510");
  EXPECT_EQ(page["data"][1]["id"], "l:l:INBOX:508") << "a deleted row is hidden";
  EXPECT_EQ(list(*s, "l", "l:INBOX", 501),
            Value::parse(
                R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"limit 上限 500"}})"));
  EXPECT_EQ(list(*s, "l", "l:INBOX", 0), Value::parse(R"({"ok":true,"data":[]})"));

  Value unread = s->resolve("mail_unread_page", {{"accountId", "l"}, {"folderId", "l:INBOX"}});
  // 510 has been read and 509 deleted, so 508 is the newest unread message. It is the second row
  // of the list, so the offset 0 is the start of its page and not its own position.
  EXPECT_EQ(unread["data"]["targetId"], "l:l:INBOX:508") << unread.dump();
  EXPECT_EQ(unread["data"]["offset"], 0);
  // "o:INBOX" does exist in the store, but under the other account. Naming it with account "l"
  // must answer as if there were no such folder.
  Value foreign = s->resolve("mail_unread_page", {{"accountId", "l"}, {"folderId", "o:INBOX"}});
  EXPECT_EQ(foreign["error"]["code"], "NOT_FOUND") << foreign.dump();
  // `finish` closes the child's input and waits; 0 means that it ended by itself, since a child
  // that had to be killed gives -1. By then the reader thread has been joined, so the text shown
  // on failure is the complete standard error.
  EXPECT_EQ(s->finish(), 0) << s->err();
}

TEST_F(MailboxIntegration, BodiesAndSavingOnASyncedStore) {
  const std::string user = "body@example.test";
  // The order fixes the UIDs 1 to 5 that `body` and the attachment requests below use.
  seed(*full_, user, "INBOX",
       {{std::string(kTrackerNewsletter), {}, ""},
        {std::string(kCidOnly), {}, ""},
        {std::string(kGbkPlain), {}, ""},
        {std::string(kHtmlOnly), {}, ""},
        {attachment_mail(), {}, ""}});
  auto s = start(*full_);
  add_and_sync(*s, *full_, "b", user);
  // Without `allow` the argument is left out of the request altogether, so the calls with a UID
  // alone test what the command does by default.
  auto body = [&](int uid, std::optional<bool> allow = std::nullopt) {
    Value args = {{"messageId", "b:b:INBOX:" + std::to_string(uid)}};
    if (allow) args["allowRemote"] = *allow;
    Value reply = s->resolve("mail_get_body", args);
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply["data"];
  };

  Value blocked = body(1);
  EXPECT_EQ(blocked["remoteImagesBlocked"], true);
  const std::string blocked_html = blocked["html"].get<std::string>();
  // Blocking keeps the address under another attribute, so the page can still offer to load the
  // image.
  EXPECT_NE(blocked_html.find("data-remote-src=\"https://track.shop.test/open.gif?u=1\""),
            std::string::npos)
      << blocked_html;
  // The leading space matters: "data-remote-src=" has a hyphen before "src", so only a real `src`
  // attribute matches here.
  EXPECT_EQ(blocked_html.find(" src=\"https://"), std::string::npos) << blocked_html;
  Value shown = body(1, true);
  EXPECT_EQ(shown["remoteImagesBlocked"], false);
  EXPECT_NE(shown["html"].get<std::string>().find("src=\"https://track.shop.test/open.gif?u=1\""),
            std::string::npos);

  Value cid = body(2);
  // An image that refers to a part of its own mail is not remote, so there is nothing to block.
  EXPECT_EQ(cid["remoteImagesBlocked"], false);
  EXPECT_EQ(cid["text"], "Hi & bye");
  Value gbk = body(3);
  EXPECT_EQ(gbk["text"], "中文\r\n");
  // No HTML is made up for a plain message; the field is null.
  EXPECT_TRUE(gbk["html"].is_null());
  Value html_only = body(4);
  EXPECT_EQ(html_only["text"], "本周项目进度更新");
  EXPECT_NE(html_only["html"].get<std::string>().find("本周项目进度更新"), std::string::npos);

  Value files = body(5);
  std::vector<std::string> names;
  for (const auto& a : files["attachments"])
    names.push_back(a["filename"].get<std::string>() + ":" + std::to_string(a["size"].get<int>()));
  // The sizes are those of the decoded bytes, not of the longer base64 text in the mail.
  EXPECT_EQ(names, (std::vector<std::string>{"report.pdf:" + std::to_string(kPdfPart.size()),
                                             "notes.txt:" + std::to_string(kGbkText.size()),
                                             "table.csv:" + std::to_string(kUtf16Csv.size()),
                                             "inner.eml:" + std::to_string(kInnerEml.size())}))
      << files["attachments"].dump();

  // Saving through the scripted dialog: every part byte for byte.
  struct Saved {
    // The name sent in the request. "docs/report.pdf" shows that a folder part in it does not keep
    // the attachment "report.pdf" from being found.
    std::string asked;
    // The name the dialog is expected to suggest, which has no folder part.
    std::string offered;
    const std::string* bytes;
  } saves[] = {{"docs/report.pdf", "report.pdf", &kPdfPart},
               {"notes.txt", "notes.txt", &kGbkText},
               {"table.csv", "table.csv", &kUtf16Csv},
               {"inner.eml", "inner.eml", &kInnerEml}};
  std::vector<std::string> offered;
  for (const Saved& c : saves) {
    const fs::path target = home() / ("saved-" + c.offered);
    // Has to come before the save request: the answer must already be queued when the dialog asks
    // for it.
    ASSERT_TRUE(s->script_save_dialog(target.string()));
    Value saved =
        s->resolve("mail_attachment_save", {{"messageId", "b:b:INBOX:5"}, {"filename", c.asked}});
    EXPECT_EQ(saved["data"], target.string()) << saved.dump();
    // Digests are compared so that a mismatch prints two short strings and not binary data. A
    // missing file counts as empty, which differs from all four parts.
    EXPECT_EQ(kiv::digest::sha256_hex(kiv::testing::read_file(target).value_or("")),
              kiv::digest::sha256_hex(*c.bytes))
        << c.asked;
    offered.push_back(c.offered);
  }
  // Checked before the cancelled and the failing save, as the session keeps adding the names of
  // further dialogs to this list.
  EXPECT_EQ(s->save_dialogs(), offered);

  // Cancelling is not an error: the reply is ok, with null where a path would stand.
  ASSERT_TRUE(s->script_save_dialog("cancel"));
  EXPECT_EQ(s->resolve("mail_attachment_save",
                       {{"messageId", "b:b:INBOX:5"}, {"filename", "report.pdf"}}),
            Value::parse(R"({"ok":true,"data":null})"));
  // The folder "no" does not exist. The save must report the failed write and must not create the
  // folder on its own.
  ASSERT_TRUE(s->script_save_dialog((home() / "no" / "such.pdf").string()));
  Value unwritable = s->resolve("mail_attachment_save",
                                {{"messageId", "b:b:INBOX:5"}, {"filename", "report.pdf"}});
  EXPECT_EQ(unwritable["error"]["code"], "IO_ERROR");
  EXPECT_TRUE(unwritable["error"]["message"].get<std::string>().starts_with("写入失败："));
  EXPECT_FALSE(fs::exists(home() / "no"));

  // A message whose source is not stored is refused before any dialog.
  const auto dialogs = s->save_dialogs().size();
  ASSERT_EQ(sql("SELECT COUNT(*) FROM messages WHERE id='b:b:INBOX:5'"), "1");
  // Removes the source but leaves the row, so the refusal comes from the missing source and not
  // from an unknown id. The number of dialogs staying the same shows that the user was not asked
  // first.
  write_store("UPDATE messages SET raw=NULL WHERE id='b:b:INBOX:1'");
  Value missing = s->resolve("mail_attachment_save",
                             {{"messageId", "b:b:INBOX:1"}, {"filename", "report.pdf"}});
  EXPECT_EQ(missing["error"],
            Value::parse(R"({"code":"NOT_FOUND","message":"邮件不存在或未下载正文"})"));
  EXPECT_EQ(s->save_dialogs().size(), dialogs);
  EXPECT_EQ(s->finish(), 0) << s->err();
}

// Forwards sent as one attached message, delivery reports and multiparts
// without a boundary read their text after a real sync; of two attachments
// whose names end alike, the listed one is the one saved.
TEST_F(MailboxIntegration, BodyShapesAndNamesakesOnASyncedStore) {
  const std::string user = "shapes@example.test";
  const auto shapes = kiv::mail::testing::body_shapes();
  std::vector<SeedMessage> seeded;
  // Seeded in corpus order, so shape `i` gets UID i + 1, and the message with the namesakes, added
  // last, gets shapes.size() + 1.
  for (const auto& shape : shapes) seeded.push_back({shape.raw, {}, ""});
  const std::string text = "Just some text";
  // The `s` suffix is needed for the zero bytes. Type and content differ from the text attachment,
  // so saving the wrong one of the two cannot go unnoticed.
  const std::string exe = "MZ\x90\x00\x03\x00\x00\x00\x04\x00 program"s;
  seeded.push_back(
      {"From: r@example.test\r\nSubject: namesakes\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/mixed; boundary=att\r\n\r\n--att\r\n"
       "Content-Type: text/plain\r\n\r\ntwo files\r\n--att\r\nContent-Type: text/plain\r\n"
       "Content-Disposition: attachment; filename=\"shown/notes.txt\"\r\n\r\n" +
           text +
           "\r\n--att\r\nContent-Type: application/octet-stream\r\n"
           "Content-Disposition: attachment; filename=\"notes.txt\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           kiv::base64::encode(exe) + "\r\n--att--\r\n",
       {},
       ""});
  seed(*full_, user, "INBOX", seeded);
  auto s = start(*full_);
  add_and_sync(*s, *full_, "h", user);

  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const auto& shape = shapes[i];
    Value reply =
        s->resolve("mail_get_body", {{"messageId", "h:h:INBOX:" + std::to_string(i + 1)}});
    ASSERT_EQ(reply["ok"], true) << shape.name << ": " << reply.dump();
    const Value& body = reply["data"];
    EXPECT_EQ(body["text"], *shape.text) << shape.name;
    if (shape.html) {
      ASSERT_TRUE(body["html"].is_string()) << shape.name;
      // Entities are decoded on both sides, so the same character written in two ways, as itself
      // or as an entity, counts as equal.
      EXPECT_EQ(kiv::mail::decode_html_entities(body["html"].get<std::string>()),
                kiv::mail::decode_html_entities(*shape.html))
          << shape.name << ": " << body["html"].dump();
    } else {
      EXPECT_TRUE(body["html"].is_null()) << shape.name;
    }
    std::vector<std::string> attachments;
    for (const auto& a : body["attachments"])
      attachments.push_back(a["mime"].get<std::string>() + ":" + a["filename"].get<std::string>());
    EXPECT_EQ(attachments, shape.attachments) << shape.name;
  }
  // The list shows what the reader shows.
  Value listed = list(*s, "h", "h:INBOX");
  // Covers the message with the namesakes too, as the list holds the whole inbox.
  for (const auto& m : listed["data"])
    EXPECT_FALSE(m["preview"].get<std::string>().empty()) << m.dump();

  const std::string namesakes = "h:h:INBOX:" + std::to_string(shapes.size() + 1);
  Value files = s->resolve("mail_get_body", {{"messageId", namesakes}})["data"]["attachments"];
  ASSERT_EQ(files.size(), 2u) << files.dump();
  EXPECT_EQ(files[0]["filename"], "shown/notes.txt");
  EXPECT_EQ(files[0]["size"], text.size());
  EXPECT_EQ(files[1]["filename"], "notes.txt");
  // The names end alike, so the id is what tells the two attachments apart; the save request below
  // sends it along with the name.
  EXPECT_NE(files[0]["id"], files[1]["id"]);
  const fs::path target = home() / "saved-notes.txt";
  ASSERT_TRUE(s->script_save_dialog(target.string()));
  Value saved = s->resolve(
      "mail_attachment_save",
      {{"messageId", namesakes}, {"filename", files[0]["filename"]}, {"id", files[0]["id"]}});
  EXPECT_EQ(saved["data"], target.string()) << saved.dump();
  // The text and not the program must arrive. The dialog then offers "notes.txt", as the folder
  // part of "shown/notes.txt" is dropped.
  EXPECT_EQ(kiv::testing::read_file(target).value_or("<none>"), text);
  EXPECT_EQ(s->save_dialogs(), (std::vector<std::string>{"notes.txt"}));
  EXPECT_EQ(s->finish(), 0) << s->err();
}

// Each odd message must be answered in time, either with a body whose HTML holds nothing the
// sanitizer should have removed or with one fixed parse error. Messages reach the store in two
// ways, by a sync or, if Dovecot refuses them, by a direct call of the storing routine, so the
// whole corpus is read back.
TEST_F(MailboxIntegration, OddShapesSeededByAppendAnswerABodyOrTheParseFailure) {
  const std::string user = "odd@example.test";
  auto corpus = kiv::app::testing::odd_mail_corpus(KIV_TEST_ODD_MAIL_DIR);
  // Dovecot takes what APPEND gives it as a literal; the shapes it refuses
  // go in through the sync engine's own storing routine instead.
  std::vector<std::string> appended, refused;
  for (const auto& [name, raw] : corpus) {
    // Calls `append` directly and not `seed`, because here a refusal is a result to sort by and
    // not a test failure.
    if (full_->append(user, "INBOX", SeedMessage{raw, {}, ""}))
      appended.push_back(name);
    else
      refused.push_back(name);
  }
  std::printf("appended %zu shapes; refused by Dovecot: %s\n", appended.size(),
              refused.empty() ? "none" : "");
  for (const auto& name : refused) std::printf("  %s\n", name.c_str());

  auto s = start(*full_);
  Value added = s->resolve(
      "account_add", {{"cfg", kiv::testing::loopback_account_json("d", user, full_->tls_port())},
                      {"password", password_of(*full_, user)}});
  ASSERT_EQ(added["ok"], true);
  // Every shape must be fetched: more than a first pass takes.
  ASSERT_LT(corpus.size(), 50u);
  sync(*s, "d");
  const std::string stored = sql("SELECT COUNT(*) FROM messages WHERE folder_id='d:INBOX'");
  // Must be checked before the refused shapes are added, as they go into the same folder and would
  // raise the count.
  EXPECT_EQ(stored, std::to_string(appended.size()));
  if (!refused.empty()) {
    auto store = kiv::store::open_and_migrate_store(db().parent_path().string());
    ASSERT_TRUE(store);
    // Far above the UIDs that Dovecot has given out, which stay below 50 here, so no stored
    // message is overwritten. The number is raised before use, so the first one is 100001.
    std::uint32_t uid = 100'000;
    for (const auto& [name, raw] : corpus) {
      if (std::find(refused.begin(), refused.end(), name) == refused.end()) continue;
      kiv::imap::FetchedMessage fetched;
      fetched.uid = ++uid;
      fetched.raw = raw;
      auto done = kiv::app::sync::store_fetched_message(*store, "d", "d:INBOX", fetched);
      ASSERT_TRUE(done) << name << ": " << kiv::mail::format_mail_error(done.error());
    }
  }

  const auto config = kiv::mail::display_sanitizer_config();
  const std::string ids = sql("SELECT id FROM messages WHERE folder_id='d:INBOX' ORDER BY uid");
  std::size_t answered = 0;
  std::string slowest;
  auto slowest_time = std::chrono::steady_clock::duration::zero();
  for (const auto& id : split_cells(ids)) {
    const auto started = std::chrono::steady_clock::now();
    // Uses `call` and not `resolve` to set its own limit. At 120 seconds it is twice what is
    // allowed below, so a slow body is still answered and reported by name instead of ending the
    // test.
    Value reply = s->call("mail_get_body", {{"messageId", id}}, std::chrono::seconds(120));
    ASSERT_TRUE(reply.contains("resolve")) << id << ": " << reply.dump().substr(0, 300);
    const Value& envelope = reply["resolve"];
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(60)) << id;
    if (took > slowest_time) {
      slowest_time = took;
      slowest = id;
    }
    ++answered;
    if (envelope["ok"] != true) {
      // A message that cannot be parsed gives this exact error. Comparing code and text together
      // shows that no detail of the parser reaches the user.
      EXPECT_EQ(envelope["error"],
                Value::parse(R"({"code":"PARSE","message":"操作失败：请稍后重试。"})"))
          << id;
      continue;
    }
    if (envelope["data"]["html"].is_string()) {
      const auto problem =
          kiv::mail::testing::unsafe_construct(envelope["data"]["html"].get<std::string>(), config);
      // `problem` describes what was found and is empty when the HTML passes.
      EXPECT_FALSE(problem) << id << ": " << problem.value_or("");
    }
  }
  // Appended and refused shapes together make up the corpus, so an id lost between the store and
  // the split would show here.
  EXPECT_EQ(answered, corpus.size());
  std::printf("slowest body through kiv-invoke: %s, %lld ms\n", slowest.c_str(),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(slowest_time).count()));
  EXPECT_EQ(s->finish(), 0) << s->err();
}

TEST_F(MailboxIntegration, MarkPushesAtOnceAndQueuesAfterTheSessionIsKicked) {
  const std::string user = "mark@example.test";
  seed(*full_, user, "INBOX",
       {{plain_mail(1), {"\\Answered"}, ""}, {plain_mail(2), {}, ""}, {plain_mail(3), {}, ""}});
  // A keyword set by another client. Together with the seeded \Answered it shows whether a push
  // adds its flag or replaces the ones already there.
  other_client(*full_, user, "UID STORE 1 +FLAGS ($Work)");
  auto s = start(*full_);
  add_and_sync(*s, *full_, "m", user);

  ASSERT_EQ(s->resolve("mail_mark", {{"messageIds", {"m:m:INBOX:1"}}, {"seen", true}}),
            Value::parse(R"({"ok":true,"data":1})"));
  const std::string flags = server_flags(*full_, user, "INBOX", 1);
  EXPECT_NE(flags.find("\\Seen"), std::string::npos) << flags;
  EXPECT_NE(flags.find("\\Answered"), std::string::npos) << flags;
  EXPECT_NE(flags.find("$Work"), std::string::npos) << flags;
  // An empty queue right after the reply means that the flag was pushed at once and was not left
  // for a later sync.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM pending_ops"), "0");

  // The pooled session is gone on the server: the push fails, the reply
  // does not, and the change waits for the next sync.
  doveadm(*full_, {"kick", user});
  // The reply counts the messages changed in the local store, so it is 2 even though the push
  // fails.
  ASSERT_EQ(
      s->resolve("mail_mark", {{"messageIds", {"m:m:INBOX:2", "m:m:INBOX:3"}}, {"flagged", true}}),
      Value::parse(R"({"ok":true,"data":2})"));
  // The line comes through the reader thread and may arrive after the reply, so it has to be
  // waited for.
  const std::string err = s->err_containing("mail flags queued for retry: ");
  std::size_t lines = 0;
  std::string code;
  for (auto at = err.find("mail flags queued for retry: "); at != std::string::npos;
       at = err.find("mail flags queued for retry: ", at + 1)) {
    ++lines;
    const auto from = at + std::string_view("mail flags queued for retry: ").size();
    // Takes the rest of the line after the marker, up to the line break.
    code = err.substr(from, err.find('\n', from) - from);
  }
  // One line for the whole batch, not one for each of the two messages.
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_FALSE(code.empty());
  // Only an error code may be logged: capitals and underscores leave no room for an address, a
  // server text or a folder name.
  EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_"), std::string::npos) << code;
  // One queued entry for each message, while the server still lacks the flag.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM pending_ops"), "2");
  EXPECT_EQ(server_flags(*full_, user, "INBOX", 2).find("\\Flagged"), std::string::npos);

  sync(*s, "m");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM pending_ops"), "0");
  EXPECT_NE(server_flags(*full_, user, "INBOX", 2).find("\\Flagged"), std::string::npos);
  EXPECT_NE(server_flags(*full_, user, "INBOX", 3).find("\\Flagged"), std::string::npos);
  // The sync has to push the queue without letting the server's older flags overwrite the local
  // change.
  EXPECT_EQ(sql("SELECT flagged FROM messages WHERE id='m:m:INBOX:2'"), "1");
  EXPECT_EQ(s->finish(), 0) << s->err();
}

TEST_F(MailboxIntegration, MoveToTrashByMoveAndRestore) {
  const std::string user = "move@example.test";
  seed(*full_, user, "INBOX",
       {{plain_mail(1), {}, ""}, {plain_mail(2), {}, ""}, {plain_mail(3), {"\\Seen"}, ""}});
  auto s = start(*full_);
  add_and_sync(*s, *full_, "v", user);
  // The third mail was seeded as read, which leaves two unread out of three.
  EXPECT_EQ(counts(folders(*s, "v"), "v:INBOX"), "2/3");

  ASSERT_EQ(s->resolve("mail_move",
                       {{"messageIds", {"v:v:INBOX:1", "v:v:INBOX:2"}}, {"destination", "trash"}}),
            Value::parse(R"({"ok":true,"data":2})"));
  EXPECT_EQ(counts(folders(*s, "v"), "v:INBOX"), "0/1");
  EXPECT_EQ(ids_of(list(*s, "v", "v:INBOX")), std::vector<std::string>{"v:v:INBOX:3"});
  EXPECT_EQ(server_uids(*full_, user, "INBOX"), "3");
  // A moved message gets a new UID in its new folder: 1 and 2 here because the trash was empty.
  EXPECT_EQ(server_uids(*full_, user, "Trash"), "1,2");
  // The refresh after the move brought the trash in.
  EXPECT_EQ(ids_of(list(*s, "v", "v:Trash")),
            (std::vector<std::string>{"v:v:Trash:2", "v:v:Trash:1"}));
  // A moved message is no longer marked.
  EXPECT_EQ(s->resolve("mail_mark", {{"messageIds", {"v:v:INBOX:1"}}, {"seen", true}})["data"], 0);
  // Marking a message that has moved away changes nothing and must not leave an entry in the
  // queue.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM pending_ops"), "0");

  // Back from the trash to the inbox.
  EXPECT_EQ(s->resolve("mail_move", {{"messageIds", {"v:v:Trash:1"}}, {"destination", "inbox"}}),
            Value::parse(R"({"ok":true,"data":1})"));
  EXPECT_EQ(server_uids(*full_, user, "Trash"), "2");
  // IMAP does not hand out a UID again, so the restored message comes back as 4 and not as 1.
  EXPECT_EQ(server_uids(*full_, user, "INBOX"), "3,4");
  EXPECT_EQ(counts(folders(*s, "v"), "v:INBOX"), "1/2");
  EXPECT_EQ(s->finish(), 0) << s->err();
}

TEST_F(MailboxIntegration, MoveRefusals) {
  const std::string user = "refuse@example.test";
  seed(*full_, user, "INBOX", {{plain_mail(1), {}, ""}, {plain_mail(2), {}, ""}});
  seed(*full_, user, "Trash", {{plain_mail(3), {}, ""}});
  auto s = start(*full_);
  add_and_sync(*s, *full_, "r", user);
  // Prepares the case of a message that is still in the store but already deleted.
  ASSERT_EQ(s->resolve("mail_mark", {{"messageIds", {"r:r:INBOX:2"}}, {"deleted", true}})["data"],
            1);
  const std::string one_folder = "请选择同一文件夹内的邮件。";
  const std::string direction = "请在垃圾箱选择还原；此操作不会永久删除邮件。";
  // One row for each refused selection. An empty list, more than 1000 ids, duplicates, mixed
  // folders, a deleted message and a known id next to an unknown one share a message; an unknown
  // id alone is NOT_FOUND. The last two rows ask for the folder that the mail is already in.
  struct Case {
    std::vector<std::string> ids;
    std::string destination;
    std::string code;
    std::string message;
  } cases[] = {
      {{}, "trash", "INVALID_ARGUMENT", one_folder},
      {std::vector<std::string>(1001, "r:r:INBOX:1"), "trash", "INVALID_ARGUMENT", one_folder},
      {{"r:r:INBOX:1", "r:r:INBOX:1"}, "trash", "INVALID_ARGUMENT", one_folder},
      {{"nothing"}, "trash", "NOT_FOUND", "邮件已变更，请刷新后重试。"},
      {{"r:r:INBOX:1", "nothing"}, "trash", "INVALID_ARGUMENT", one_folder},
      {{"r:r:INBOX:1", "r:r:Trash:1"}, "trash", "INVALID_ARGUMENT", one_folder},
      {{"r:r:INBOX:2"}, "trash", "INVALID_ARGUMENT", one_folder},
      {{"r:r:Trash:1"}, "trash", "INVALID_ARGUMENT", direction},
      {{"r:r:INBOX:1"}, "inbox", "INVALID_ARGUMENT", direction},
  };
  for (const Case& c : cases) {
    Value args = {{"messageIds", c.ids}, {"destination", c.destination}};
    EXPECT_EQ(s->resolve("mail_move", args)["error"],
              (Value{{"code", c.code}, {"message", c.message}}))
        << (c.ids.empty() ? "" : c.ids.front()) << " " << c.destination;
  }

  // A folder whose identity the store does not know: nothing is moved,
  // but the queued flags have gone to the server first.
  doveadm(*full_, {"kick", user});
  // The kicked session makes the push fail, which leaves the one queued entry that the next lines
  // need.
  ASSERT_EQ(s->resolve("mail_mark", {{"messageIds", {"r:r:INBOX:1"}}, {"seen", true}})["data"], 1);
  ASSERT_EQ(sql("SELECT COUNT(*) FROM pending_ops"), "1");
  write_store("UPDATE folders SET uid_validity=0 WHERE id='r:INBOX'");
  // Refused because the UID validity is 0, but the queue is emptied on the way: a refused move
  // still delivers the flag.
  EXPECT_EQ(s->resolve("mail_move", {{"messageIds", {"r:r:INBOX:1"}}, {"destination", "trash"}}),
            Value::parse(R"({"ok":false,"error":{"code":"PROTOCOL_ERROR",)"
                         R"("message":"请先同步文件夹，再移动邮件。"}})"));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM pending_ops"), "0");
  EXPECT_NE(server_flags(*full_, user, "INBOX", 1).find("\\Seen"), std::string::npos);
  EXPECT_EQ(server_uids(*full_, user, "INBOX"), "1,2");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM confirmed_message_moves"), "0");

  // Accounts without a trash folder, then disabled accounts.
  write_store("UPDATE folders SET uid_validity=1, special_use=NULL WHERE id='r:Trash'");
  EXPECT_EQ(s->resolve("mail_move", {{"messageIds", {"r:r:INBOX:1"}}, {"destination", "trash"}}),
            Value::parse(R"({"ok":false,"error":{"code":"NOT_FOUND",)"
                         R"("message":"服务器没有目标文件夹，邮件已保留。"}})"));
  write_store("UPDATE accounts SET disabled=1 WHERE id='r'");
  EXPECT_EQ(s->resolve("mail_move", {{"messageIds", {"r:r:INBOX:1"}}, {"destination", "trash"}}),
            Value::parse(R"({"ok":false,"error":{"code":"NOT_FOUND","message":"邮箱不可用。"}})"));
  EXPECT_EQ(s->finish(), 0) << s->err();
}

// Both messages have UID 1 in an INBOX and differ by account only. The batch names "p2" before
// "p1", so the accounts do not come in sorted order.
TEST_F(MailboxIntegration, OneBatchPushesEveryAccountItNames) {
  seed(*full_, "pair@example.test", "INBOX", {{plain_mail(1), {}, ""}});
  seed(*full_, "pair2@example.test", "INBOX", {{plain_mail(2), {}, ""}});
  auto s = start(*full_);
  add_and_sync(*s, *full_, "p2", "pair@example.test");
  add_and_sync(*s, *full_, "p1", "pair2@example.test");
  ASSERT_EQ(s->resolve("mail_mark",
                       {{"messageIds", {"p2:p2:INBOX:1", "p1:p1:INBOX:1"}}, {"flagged", true}}),
            Value::parse(R"({"ok":true,"data":2})"));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM pending_ops"), "0");
  for (const char* user : {"pair@example.test", "pair2@example.test"}) {
    EXPECT_NE(server_flags(*full_, user, "INBOX", 1).find("\\Flagged"), std::string::npos) << user;
  }
  EXPECT_EQ(s->finish(), 0) << s->err();
}

TEST_F(MailboxIntegration, AFailedRefreshKeepsTheConfirmedMove) {
  const std::string user = "deferred@example.test";
  seed(*full_, user, "INBOX",
       {{plain_mail(1), {}, ""},
        {plain_mail(2), {}, ""},
        {plain_mail(3), {}, ""},
        {plain_mail(4), {}, ""}});
  auto s = start(*full_);
  add_and_sync(*s, *full_, "f", user);
  // Two folders say they are the trash: the lower path receives the mail.
  // The refresh pass fails where it records the server's folders.
  write_store(
      "UPDATE folders SET special_use='trash' WHERE id='f:Archive';"
      "CREATE TRIGGER refresh_refused BEFORE INSERT ON folders "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger aborts the refresh after the server has moved the mail. The reply must still be a
  // success: reporting an error would invite a second try for messages that are already gone.
  EXPECT_EQ(s->resolve("mail_move", {{"messageIds", {"f:f:INBOX:1", "f:f:INBOX:2", "f:f:INBOX:3"}},
                                     {"destination", "trash"}}),
            Value::parse(R"({"ok":true,"data":3})"));
  // "Archive" sorts before "Trash", so it receives the mail while both claim to be the trash.
  EXPECT_EQ(server_uids(*full_, user, "Archive"), "1,2,3");
  EXPECT_EQ(server_uids(*full_, user, "Trash"), "");
  EXPECT_EQ(server_uids(*full_, user, "INBOX"), "4");
  const std::string err = s->err_containing("mail move confirmed; folder refresh deferred: ");
  // The line break in the search text shows that the line ends with the code; the trigger's own
  // message does not follow it.
  EXPECT_NE(err.find("mail move confirmed; folder refresh deferred: STORAGE\n"), std::string::npos)
      << err;
  // The local list hides the moved messages even though the refresh never completed.
  EXPECT_EQ(ids_of(list(*s, "f", "f:INBOX")), std::vector<std::string>{"f:f:INBOX:4"});
  EXPECT_EQ(s->resolve("mail_mark", {{"messageIds", {"f:f:INBOX:2"}}, {"seen", true}})["data"], 0);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM confirmed_message_moves"), "3");
  EXPECT_EQ(s->finish(), 0) << s->err();
}

// A plain EXPUNGE removes whatever is marked deleted in the mailbox, so it would take message 3
// along. UID EXPUNGE is confined to the UIDs it names, and message 3 must survive with its flag.
TEST_F(MailboxIntegration, MoveByCopyAndUidExpungeLeavesOtherDeletedMail) {
  const std::string user = "copy@example.test";
  seed(*copy_, user, "INBOX",
       {{plain_mail(1), {}, ""}, {plain_mail(2), {}, ""}, {plain_mail(3), {}, ""}});
  auto s = start(*copy_);
  add_and_sync(*s, *copy_, "c", user);
  // Another client marks a message deleted without expunging it.
  other_client(*copy_, user, "UID STORE 3 +FLAGS (\\Deleted)");

  EXPECT_EQ(s->resolve("mail_move",
                       {{"messageIds", {"c:c:INBOX:1", "c:c:INBOX:2"}}, {"destination", "trash"}}),
            Value::parse(R"({"ok":true,"data":2})"));
  EXPECT_EQ(server_uids(*copy_, user, "INBOX"), "3");
  EXPECT_NE(server_flags(*copy_, user, "INBOX", 3).find("\\Deleted"), std::string::npos);
  EXPECT_EQ(server_uids(*copy_, user, "Trash"), "1,2");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM confirmed_message_moves"), "2");
  EXPECT_EQ(s->finish(), 0) << s->err();
}

TEST_F(MailboxIntegration, MoveWithoutMoveOrUidplusIsRefusedAndRecordsNothing) {
  const std::string user = "bare@example.test";
  seed(*bare_, user, "INBOX", {{plain_mail(1), {}, ""}, {plain_mail(2), {}, ""}});
  auto s = start(*bare_);
  add_and_sync(*s, *bare_, "x", user);
  Value refused =
      s->resolve("mail_move", {{"messageIds", {"x:x:INBOX:1"}}, {"destination", "trash"}});
  EXPECT_EQ(refused["error"]["code"], "PROTOCOL_ERROR") << refused.dump();
  EXPECT_EQ(server_uids(*bare_, user, "INBOX"), "1,2");
  // An empty trash shows that the refusal came before any copy was made; a copy without the
  // removal would leave the mail in both folders.
  EXPECT_EQ(server_uids(*bare_, user, "Trash"), "");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM confirmed_message_moves"), "0");
  // The local row must not be hidden either, or the message would vanish from the list while still
  // on the server.
  EXPECT_EQ(sql("SELECT deleted FROM messages WHERE id='x:x:INBOX:1'"), "0");
  EXPECT_EQ(counts(folders(*s, "x"), "x:INBOX"), "2/2");
  EXPECT_EQ(s->finish(), 0) << s->err();
}

}  // namespace
