// The mailbox read commands through kiv-invoke over a store file written
// beforehand: listing, a body, and attachment saving with the headless
// shell's scripted save dialog.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.h"
#include "base/digest.h"
#include "mail-core/store/schema.h"
#include "tests/support/kiv-invoke/tests/invoke_fixture.h"
#include "tests/support/servers/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kiv::json::Value;
using namespace std::string_literals;

// The s suffix keeps the NUL byte inside the string; built from a plain literal, it would end at
// \x00. The NUL and the non-UTF-8 \xFF make the later comparison sensitive to text handling of the
// attachment.
const std::string kPdf = "%PDF-1.7\n\x00\xFF\x10 scripted dialog\n%%EOF"s;

class MailboxInvoke : public kiv::testing::InvokeFixture {
 protected:
  // Seeds the store before the test body calls start(), so the session finds the rows in place.
  void SetUp() override {
    InvokeFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // seeding would go on over a broken fixture.
    if (HasFatalFailure()) return;
    // The this-> is needed because the new local already hides the method's name within its own
    // initializer.
    auto store = this->store();
    const std::string raw =
        "From: A <a@x.test>\r\nSubject: report\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/html\r\n\r\n<p>see <img src=\"https://t.test/o.gif\"></p>\r\n"
        "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
        "filename=report.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        kiv::base64::encode(kPdf) + "\r\n--b--\r\n";
    // Message 1 is unseen and gets a raw body below; message 2 is seen and stays without one. The
    // unread counts and the refused save in the test depend on this split.
    ASSERT_TRUE(kiv::store::execute_batch(
        store,
        "INSERT INTO accounts (id, display_name, email, imap_host, imap_port, imap_tls, "
        "smtp_host, smtp_port, smtp_tls, auth_method) VALUES "
        "('a','A','a@x.test','h',993,'ssl','h',465,'ssl','password');"
        "INSERT INTO folders (id, account_id, name, path, special_use) VALUES "
        "('a:INBOX','a','INBOX','INBOX','inbox'), ('a:Trash','a','Trash','Trash','trash');"
        "INSERT INTO messages (id, account_id, folder_id, uid, subject, seen) VALUES "
        "('a:INBOX:1','a','a:INBOX',1,'report',0), ('a:INBOX:2','a','a:INBOX',2,'later',1)"));
    auto stmt = kiv::store::prepare(store, "UPDATE messages SET raw=?1 WHERE id='a:INBOX:1'");
    ASSERT_TRUE(stmt);
    // The span only borrows the bytes of raw, which lives until SetUp returns and so outlasts
    // run().
    stmt->bind_blob(1, std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    ASSERT_TRUE(stmt->run());
  }
};

TEST_F(MailboxInvoke, ListsReadsAndSavesThroughTheScriptedDialog) {
  auto started = start();
  ASSERT_TRUE(started->running());
  kiv::testing::InvokeSession& s = *started;

  Value folders = s.resolve("folder_list", {{"accountId", "a"}});
  ASSERT_EQ(folders["data"].size(), 2u) << folders.dump();
  EXPECT_EQ(folders["data"][0]["id"], "a:INBOX");
  EXPECT_EQ(folders["data"][0]["unreadCount"], 1);
  // A limit of 0 must give a successful empty page, not an error or an unlimited list.
  Value list = s.resolve(
      "mail_list", {{"accountId", "a"}, {"folderId", "a:INBOX"}, {"offset", 0}, {"limit", 0}});
  EXPECT_EQ(list, Value::parse(R"({"ok":true,"data":[]})"));
  // The unread view pages on the back end; a null switch is the plain list.
  for (const auto& [unread, ids] :
       {std::pair{Value(true), std::vector<std::string>{"a:INBOX:1"}},
        std::pair{Value(nullptr), std::vector<std::string>{"a:INBOX:2", "a:INBOX:1"}}}) {
    // With true only the unseen message 1 comes back; with null both do, uid 2 ahead of uid 1.
    Value listed = s.resolve("mail_list", {{"accountId", "a"},
                                           {"folderId", "a:INBOX"},
                                           {"offset", 0},
                                           {"limit", 10},
                                           {"unread", unread}});
    std::vector<std::string> got;
    for (const auto& row : listed["data"]) got.push_back(row["id"].get<std::string>());
    EXPECT_EQ(got, ids) << listed.dump();
  }
  Value page = s.resolve("mail_unread_page", {{"accountId", "a"}, {"folderId", "a:INBOX"}});
  EXPECT_EQ(page["data"]["targetId"], "a:INBOX:1") << page.dump();

  Value body = s.resolve("mail_get_body", {{"messageId", "a:INBOX:1"}});
  // The HTML part's img points at an https address, which is what raises this flag.
  EXPECT_EQ(body["data"]["remoteImagesBlocked"], true) << body.dump();
  // The size is that of the decoded attachment: 34 bytes, not the 48 base64 characters held in the
  // raw message.
  EXPECT_EQ(body["data"]["attachments"][0]["size"], kPdf.size());

  // An undownloaded message is refused before any dialog.
  Value missing =
      s.resolve("mail_attachment_save", {{"messageId", "a:INBOX:2"}, {"filename", "x"}});
  EXPECT_EQ(missing["error"]["message"], "邮件不存在或未下载正文");
  EXPECT_TRUE(s.save_dialogs().empty());

  // The dialog's answer has to be scripted before the save command that opens it. Cancelling
  // counts as success with null data.
  ASSERT_TRUE(s.script_save_dialog("cancel"));
  Value cancelled = s.resolve("mail_attachment_save",
                              {{"messageId", "a:INBOX:1"}, {"filename", "docs/report.pdf"}});
  EXPECT_EQ(cancelled, Value::parse(R"({"ok":true,"data":null})"));

  const fs::path target = home() / "saved.pdf";
  ASSERT_TRUE(s.script_save_dialog(target.string()));
  Value saved = s.resolve("mail_attachment_save",
                          {{"messageId", "a:INBOX:1"}, {"filename", "docs/report.pdf"}});
  EXPECT_EQ(saved["data"], target.string()) << saved.dump();
  // An unreadable file falls back to an empty string, so the digests differ and the test fails
  // without dereferencing an empty result.
  EXPECT_EQ(kiv::digest::sha256_hex(kiv::testing::read_file(target).value_or("")),
            kiv::digest::sha256_hex(kPdf));
  // One entry each for the cancelled and the completed save, none for the refused one. The
  // suggested name has lost its docs/ directory.
  EXPECT_EQ(s.save_dialogs(), (std::vector<std::string>{"report.pdf", "report.pdf"}));

  // The directory "no" doesn't exist under home, so the write fails after a path has been chosen.
  ASSERT_TRUE(s.script_save_dialog((home() / "no" / "such.pdf").string()));
  Value unwritable =
      s.resolve("mail_attachment_save", {{"messageId", "a:INBOX:1"}, {"filename", "report.pdf"}});
  EXPECT_EQ(unwritable["error"]["code"], "IO_ERROR");
  // The session must still exit with 0 although two of its commands returned errors.
  EXPECT_EQ(s.finish(), 0) << s.err();
}

}  // namespace
