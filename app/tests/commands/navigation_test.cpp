// The navigation commands in process over a real store file: listing and
// its value mappings, the unread page's offsets, bodies, and attachment
// saving through a scripted save dialog.
#include "app/commands/navigation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <mutex>

#include "app/build_info.h"
#include "app/dispatch/save_file.h"
#include "app/tests/commands/store_state.h"
#include "base/base64.h"
#include "base/digest.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::app {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;
using json::Value;

// Answers save dialogs from a script and records what each one offered.
class ScriptedDialogs : public AppHandle {
 public:
  void emit(std::string_view, const json::Value&) override {}
  std::expected<void, std::string> open_url(const std::string&) override { return {}; }
  // Takes the next scripted answer. With the script used up the answer stays empty, which the
  // command treats like a cancelled dialog, so a test that forgets to push a path gets a null
  // reply and no file.
  void ask_save_path(std::string suggested_name, SavePathAnswer answer) override {
    std::optional<fs::path> chosen;
    {
      std::lock_guard lock(mutex);
      offered.push_back(std::move(suggested_name));
      if (!answers.empty()) {
        chosen = answers.front();
        answers.pop_front();
      }
    }
    // The callback runs after the lock is released, so whatever it resumes may open another dialog
    // without blocking on this mutex.
    answer(std::move(chosen));
  }
  // Guards the two containers inside ask_save_path. Tests use them directly between saves, which
  // works because save() returns only once the command has replied.
  std::mutex mutex;
  std::deque<std::optional<fs::path>> answers;
  std::vector<std::string> offered;
};

// The reply to a refused store lock from folder_list, mail_list and mail_get_body.
// mail_unread_page has a text of its own.
const AppError kBusy("INTERNAL", "内部存储忙，请重试");
const AppError kGeneric("INTERNAL", "操作失败：请稍后重试。");

// Builds rows through small helpers and calls the commands on them. The helpers depend on order:
// set_raw and body only update a row, so message() must have created it before.
class NavigationCommands : public testing::StoreStateTest {
 protected:
  // The special and counts arguments are pasted into the SQL as they stand. A role therefore
  // brings its own quotes, as in "'trash'", while the default is the bare keyword NULL.
  void folder(std::string_view account, std::string_view path, std::string special = "NULL",
              std::string counts = "0, 0") {
    exec(
        fmt::format("INSERT INTO folders (id, account_id, name, path, special_use, "
                    "uid_validity, unread_count, total_count) VALUES ('{0}:{1}', '{0}', '{1}', "
                    "'{1}', {2}, 7, {3})",
                    account, path, special, counts));
  }
  // A message of folder `a:INBOX` unless said otherwise.
  void message(std::uint32_t uid, bool seen = false, bool deleted = false,
               std::string folder_id = "a:INBOX") {
    // The account is the part of the folder id before the first colon: "b:INBOX" with uid 9 gives
    // message "b:INBOX:9" of account "b" with subject "s9".
    exec(fmt::format(
        "INSERT INTO messages (id, account_id, folder_id, uid, subject, seen, "
        "deleted) VALUES ('{0}:{1}', '{2}', '{0}', {1}, 's{1}', {3}, {4})",
        folder_id, uid, folder_id.substr(0, folder_id.find(':')), seen ? 1 : 0, deleted ? 1 : 0));
  }
  // The body is bound as a blob instead of being formatted into the SQL, because test messages
  // contain quotes and arbitrary bytes. A failed ASSERT leaves just this helper; the calling test
  // goes on.
  void set_raw(const std::string& id, const std::string& raw) {
    auto guard = state_->store.lock();
    ASSERT_TRUE(guard);
    auto stmt = store::prepare(**guard, "UPDATE messages SET raw=?2 WHERE id=?1");
    ASSERT_TRUE(stmt);
    stmt->bind_text(1, id).bind_blob(
        2, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()),
                                         raw.size()));
    ASSERT_TRUE(stmt->run());
  }

  // Saving waits for a dialog, so the command is spawned on the runtime and the test thread blocks
  // on a future. The result has two layers: callers check that the outer value is present before
  // they look at the envelope inside.
  EnvelopeOrError save(std::string id, std::string filename,
                       std::optional<std::string> part = std::nullopt) {
    // The promise is shared because the coroutine may still hold it when this function is done
    // with its own copy.
    auto done = std::make_shared<std::promise<EnvelopeOrError>>();
    auto future = done->get_future();
    // The lambda captures nothing and takes its data as parameters. Parameters are kept in the
    // coroutine frame, whereas captures would live in the temporary lambda object, which is gone
    // after this statement even if the coroutine is still suspended.
    runtime_.spawn([](AppHandle& app, AppState& state, platform::AsyncRuntime& rt, std::string m,
                      std::string f, std::optional<std::string> p,
                      std::shared_ptr<std::promise<EnvelopeOrError>> out) -> platform::Task<void> {
      out->set_value(co_await commands::mail_attachment_save(app, state, rt, m, f, p));
    }(dialogs_, *state_, runtime_, std::move(id), std::move(filename), std::move(part), done));
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }
  // Replaces the raw body of "a:INBOX:1" and reads it back through the command, so consecutive
  // calls in one test each see their own message. Leaving out allow_remote passes nullopt, which
  // blocks remote images.
  Value body(const std::string& raw, std::optional<bool> allow_remote = std::nullopt) {
    set_raw("a:INBOX:1", raw);
    auto reply = run(commands::mail_get_body(*state_, "a:INBOX:1", allow_remote));
    EXPECT_TRUE(reply.ok()) << reply.error().debug();
    return reply.data();
  }

  ScriptedDialogs dialogs_;
};

TEST_F(NavigationCommands, FolderListOrderLiveCountsAndRefusals) {
  // The folders are inserted in an order unlike the expected one. Known roles come first, as
  // inbox, sent, trash, and the rest follow by name.
  folder("a", "Zeta");
  folder("a", "Trash", "'trash'");
  // Negative stored counters show where each number comes from. The unread count is computed from
  // the rows: uid 2 is seen and uid 3 deleted, which leaves 1. The total is the stored -4, raised
  // to 0.
  folder("a", "INBOX", "'inbox'", "-3, -4");
  folder("a", "Boxed", "'Inbox'");
  folder("a", "Sent", "'sent'");
  folder("b", "INBOX", "'inbox'");
  message(1);
  message(2, true);
  message(3, false, true);
  auto reply = run(commands::folder_list(*state_, "a"));
  ASSERT_TRUE(reply.ok()) << reply.error().debug();
  std::vector<std::string> ids;
  for (const auto& f : reply.data()) ids.push_back(f["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"a:INBOX", "a:Sent", "a:Trash", "a:Boxed", "a:Zeta"}));
  const Value& inbox = reply.data()[0];
  EXPECT_EQ(inbox.dump(),
            R"({"id":"a:INBOX","accountId":"a","name":"INBOX","path":"INBOX","specialUse":"inbox",)"
            R"("uidValidity":7,"lastSeenUid":0,"unreadCount":1,"totalCount":0,"subscribed":true})");
  // Index 3 is "Boxed", whose role is stored as 'Inbox'. Roles are matched by exact case, so it is
  // reported as null and sorted among the plain folders.
  EXPECT_TRUE(reply.data()[3]["specialUse"].is_null());

  // A flag change shows at once, whatever the stored counter says.
  exec("UPDATE messages SET seen=1 WHERE id='a:INBOX:1'");
  EXPECT_EQ(run(commands::folder_list(*state_, "a")).data()[0]["unreadCount"], 0);

  // An unknown account is not an error and gives an empty array; only an empty id is refused.
  EXPECT_EQ(run(commands::folder_list(*state_, "nobody")).data(), Value::array());
  EXPECT_EQ(run(commands::folder_list(*state_, "")).error(),
            AppError("INVALID_ARGUMENT", "account_id 不能为空"));
  state_->store.poison();
  EXPECT_EQ(run(commands::folder_list(*state_, "a")).error(), kBusy);
}

TEST_F(NavigationCommands, MailListLimitsAndDeletedRows) {
  folder("a", "INBOX", "'inbox'");
  folder("b", "INBOX", "'inbox'");
  // With uid 502 deleted, 501 rows can be listed. That is one more than the largest page, so
  // offset 500 must return exactly one row.
  for (std::uint32_t uid = 1; uid <= 502; ++uid) message(uid, false, uid == 502);
  message(9, false, false, "b:INBOX");
  // Limit 0 is valid and returns no rows. The case with an empty folder and limit 600 breaks two
  // rules and must report the empty id, so that check precedes the limit.
  struct Case {
    std::string account, folder;
    std::uint32_t offset, limit;
    std::optional<std::size_t> rows;  // nothing: refused with `error`
    std::string error;
  } cases[] = {
      {"a", "a:INBOX", 0, 500, 500, ""},
      {"a", "a:INBOX", 0, 501, {}, "limit 上限 500"},
      {"a", "a:INBOX", 0, 0, 0, ""},
      {"a", "a:INBOX", 500, 100, 1, ""},
      {"a", "a:INBOX", 4'000'000'000u, 10, 0, ""},
      {"", "a:INBOX", 0, 10, {}, "账户/文件夹不能为空"},
      {"a", "", 0, 600, {}, "账户/文件夹不能为空"},
      // The account id is only tested for emptiness.
      {"a", "b:INBOX", 0, 10, 1, ""},
  };
  for (const Case& c : cases) {
    auto reply = run(commands::mail_list(*state_, c.account, c.folder, c.offset, c.limit));
    if (!c.rows) {
      EXPECT_EQ(reply.error(), AppError("INVALID_ARGUMENT", c.error)) << c.folder << c.limit;
      continue;
    }
    ASSERT_TRUE(reply.ok()) << reply.error().debug();
    EXPECT_EQ(reply.data().size(), *c.rows) << c.folder << " " << c.offset << " " << c.limit;
  }
  auto first = run(commands::mail_list(*state_, "a", "a:INBOX", 0, 1)).data();
  EXPECT_EQ(first[0]["uid"], 501);  // 502 is deleted
  state_->store.poison();
  EXPECT_EQ(run(commands::mail_list(*state_, "a", "a:INBOX", 0, 1)).error(), kBusy);
}

// The unread view's pages: neither seen nor deleted, newest first, with the
// same limit and offsets as the plain list; without the switch nothing changes.
TEST_F(NavigationCommands, MailListUnreadPages) {
  folder("a", "INBOX", "'inbox'");
  folder("a", "Other");
  // uids 1..30: every third seen, 29 deleted: 19 unread rows.
  for (std::uint32_t uid = 1; uid <= 30; ++uid) message(uid, uid % 3 == 0, uid == 29);
  // An unread message in another folder, which must not show up in the pages or in the count of
  // 19.
  message(31, false, false, "a:Other");
  auto uids = [&](std::uint32_t offset, std::uint32_t limit, std::optional<bool> unread) {
    auto reply = run(commands::mail_list(*state_, "a", "a:INBOX", offset, limit, unread));
    EXPECT_TRUE(reply.ok()) << reply.error().debug();
    std::vector<int> out;
    for (const auto& row : reply.data()) out.push_back(row["uid"].get<int>());
    return out;
  };
  // From offset 14 only 19 - 14 = 5 rows remain, so a limit of 10 returns five, and offset 19 is
  // just past the end. With false or nullopt seen messages are listed as well, which is why 30 and
  // 27 appear; 29 is still left out as deleted.
  struct Case {
    std::uint32_t offset, limit;
    std::optional<bool> unread;
    std::vector<int> uids;
  } cases[] = {
      {0, 5, true, {28, 26, 25, 23, 22}}, {5, 5, true, {20, 19, 17, 16, 14}},
      {14, 10, true, {7, 5, 4, 2, 1}},    {19, 10, true, {}},
      {0, 4, false, {30, 28, 27, 26}},    {0, 4, std::nullopt, {30, 28, 27, 26}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uids(c.offset, c.limit, c.unread), c.uids) << c.offset << " " << c.limit;
  }
  EXPECT_EQ(run(commands::mail_list(*state_, "a", "a:INBOX", 0, 501, true)).error(),
            AppError("INVALID_ARGUMENT", "limit 上限 500"));
  // The pages add up to the folder's unread count.
  auto counted = run(commands::folder_list(*state_, "a")).data()[0]["unreadCount"].get<int>();
  EXPECT_EQ(counted, 19);
  // One page large enough for everything must hold as many rows as the folder list counts, so the
  // two queries have to agree on what unread means.
  EXPECT_EQ(uids(0, 500, true).size(), 19u);
}

TEST_F(NavigationCommands, EnvelopeValueMappings) {
  folder("a", "INBOX", "'inbox'");
  message(1);
  // Values outside the normal range: a negative size is reported as 0, and any non-zero draft,
  // here 7, reads as true.
  exec("UPDATE messages SET size=-5, flagged=1, draft=7 WHERE uid=1");
  auto rows = run(commands::mail_list(*state_, "a", "a:INBOX", 0, 10)).data();
  ASSERT_EQ(rows.size(), 1u);
  // Unset columns map in two ways: messageId, to and date become null, while the sender fields and
  // the preview become empty strings. Comparing the dump fixes the key order too.
  EXPECT_EQ(rows[0].dump(),
            R"({"id":"a:INBOX:1","accountId":"a","folderId":"a:INBOX","uid":1,"messageId":null,)"
            R"("subject":"s1","fromName":"","fromAddr":"","to":null,"date":null,)"
            R"("flags":{"seen":false,"flagged":true,"deleted":false,"draft":true},"size":0,)"
            R"("hasAttachments":false,"preview":"","oversized":false})");
  // A uid outside 32 bits fails the whole list as a storage error.
  message(2);
  // 4294967296 is 2 to the power 32, one more than an unsigned 32-bit value can hold. The valid
  // row with uid 2 does not save the reply.
  exec("UPDATE messages SET uid=4294967296 WHERE uid=1");
  EXPECT_EQ(run(commands::mail_list(*state_, "a", "a:INBOX", 0, 10)).error(),
            AppError("STORAGE", "操作失败：请稍后重试。"));
}

TEST_F(NavigationCommands, UnreadPageOffsets) {
  folder("a", "INBOX", "'inbox'");
  folder("b", "INBOX", "'inbox'");
  // 250 newer read messages over the newest unread one (uid 100).
  for (std::uint32_t uid = 1; uid <= 350; ++uid) message(uid, uid != 100 && uid != 50);
  auto reply = run(commands::mail_unread_page(*state_, "a", "a:INBOX"));
  ASSERT_TRUE(reply.ok()) << reply.error().debug();
  EXPECT_EQ(reply.data()["targetId"], "a:INBOX:100");
  // Newest first, uid 100 has 250 messages before it. Pages hold 100 rows, so it falls on the one
  // starting at 200, at index 250 - 200 = 50. The older unread uid 50 is not the target.
  EXPECT_EQ(reply.data()["offset"], 200);
  ASSERT_EQ(reply.data()["messages"].size(), 100u);
  EXPECT_EQ(reply.data()["messages"][50]["id"], "a:INBOX:100");

  // Deleted rows are neither counted nor listed (the list's own pages).
  exec("UPDATE messages SET deleted=1 WHERE uid > 340");
  reply = run(commands::mail_unread_page(*state_, "a", "a:INBOX"));
  EXPECT_EQ(reply.data()["offset"], 200);
  // Ten deleted rows above the target move it from position 250 to 240, so the page start stays at
  // 200 and the index becomes 40.
  EXPECT_EQ(reply.data()["messages"][40]["id"], "a:INBOX:100");

  exec("UPDATE messages SET seen=1");
  reply = run(commands::mail_unread_page(*state_, "a", "a:INBOX"));
  // With nothing unread there is no target, and the first page is returned instead. It begins at
  // uid 340 because the newer rows are deleted.
  EXPECT_TRUE(reply.data()["targetId"].is_null());
  EXPECT_EQ(reply.data()["offset"], 0);
  EXPECT_EQ(reply.data()["messages"][0]["id"], "a:INBOX:340");

  reply = run(commands::mail_unread_page(*state_, "b", "b:INBOX"));
  EXPECT_EQ(reply.data()["messages"], Value::array());

  // Here the folder has to belong to the given account, unlike in mail_list, where the account is
  // only tested for being empty.
  EXPECT_EQ(run(commands::mail_unread_page(*state_, "b", "a:INBOX")).error(),
            AppError("NOT_FOUND", "操作失败：请稍后重试。"));
  EXPECT_EQ(run(commands::mail_unread_page(*state_, "a", "")).error(),
            AppError("INVALID_ARGUMENT", "account and folder required"));
  state_->store.poison();
  EXPECT_EQ(run(commands::mail_unread_page(*state_, "a", "a:INBOX")).error(),
            AppError("INTERNAL", "storage lock"));
}

// The HTML part has one remote image and one that refers to a Content-ID. Only the first can be
// blocked, so the tests can tell the two apart.
constexpr std::string_view kNewsletter =
    "From: News <news@shop.test>\r\nSubject: Deals\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=alt\r\n\r\n"
    "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nDeals of the week\r\n"
    "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
    "<p>Deals</p><img src=\"https://track.shop.test/open.gif?u=1\" width=1 height=1>"
    "<img src=\"cid:logo@shop\">\r\n--alt--\r\n";

TEST_F(NavigationCommands, BodiesAndRemoteImages) {
  folder("a", "INBOX", "'inbox'");
  message(1);
  Value b = body(std::string(kNewsletter));
  EXPECT_EQ(b["text"], "Deals of the week");
  EXPECT_TRUE(b["remoteImagesBlocked"].get<bool>());
  const std::string blocked = b["html"].get<std::string>();
  // Blocking keeps the address but moves it to another attribute, so the image is not loaded while
  // its source stays known.
  EXPECT_NE(blocked.find("data-remote-src=\"https://track.shop.test/open.gif?u=1\""),
            std::string::npos)
      << blocked;
  // The leading space matters: in data-remote-src the "src" follows a hyphen, so the renamed
  // attribute does not match this search.
  EXPECT_EQ(blocked.find(" src=\"https://"), std::string::npos) << blocked;
  EXPECT_EQ(b["truncated"], false);
  std::vector<std::string> keys;
  for (const auto& [k, v] : b.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "html", "truncated", "attachments",
                                            "remoteImagesBlocked"}));

  Value shown = body(std::string(kNewsletter), true);
  EXPECT_FALSE(shown["remoteImagesBlocked"].get<bool>());
  EXPECT_NE(shown["html"].get<std::string>().find("src=\"https://track.shop.test/open.gif?u=1\""),
            std::string::npos);

  // Remote images are refused here, but a cid image is not remote, so nothing is reported as
  // blocked.
  Value cid_only = body(
      "Content-Type: text/html\r\n\r\n<p>Hi &amp; bye</p><img src=\"cid:logo@shop\">\r\n", false);
  EXPECT_FALSE(cid_only["remoteImagesBlocked"].get<bool>());
  // HTML only: the text is the HTML without tags, references decoded.
  EXPECT_EQ(cid_only["text"], "Hi & bye");

  Value plain = body("Content-Type: text/plain; charset=gbk\r\n\r\n\xD6\xD0\xCE\xC4\r\n");
  // The final line break stays because it belongs to the body. In the multipart newsletter the
  // break before the boundary is part of the delimiter, so its text ends without one.
  EXPECT_EQ(plain["text"], "中文\r\n");
  EXPECT_TRUE(plain["html"].is_null());
  EXPECT_FALSE(plain["remoteImagesBlocked"].get<bool>());

  Value neither = body(
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: image/png\r\n"
      "Content-Disposition: attachment; filename=a.png\r\nContent-ID: <pic@x>\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\niVBORw0K\r\n"
      "--b\r\nContent-Type: application/x-msdownload; name=run.exe\r\n\r\nMZ\r\n--b--\r\n");
  EXPECT_TRUE(neither["text"].is_null());
  EXPECT_TRUE(neither["html"].is_null());
  // Sizes are those of the decoded content: eight base64 characters without padding give 6 bytes.
  // The second part has no Content-Disposition and is still listed, under the name from its
  // Content-Type.
  EXPECT_EQ(neither["attachments"].dump(),
            R"([{"id":"1","messageId":"a:INBOX:1","filename":"a.png","mime":"image/png","size":6,)"
            R"("cid":"pic@x","path":null,"dangerous":false},{"id":"2","messageId":"a:INBOX:1",)"
            R"("filename":"run.exe","mime":"application/x-msdownload","size":2,"cid":null,)"
            R"("path":null,"dangerous":true}])");
}

TEST_F(NavigationCommands, BodyRefusals) {
  folder("a", "INBOX", "'inbox'");
  message(1);
  const AppError missing("NOT_FOUND", "邮件不存在或未下载正文");
  EXPECT_EQ(run(commands::mail_get_body(*state_, "", true)).error(),
            AppError("INVALID_ARGUMENT", "message_id 不能为空"));
  // The row exists but has no raw body, and that gives the same reply as an unknown id. A single
  // space is not empty, so it passes the first check and fails the lookup.
  EXPECT_EQ(run(commands::mail_get_body(*state_, "a:INBOX:1", {})).error(), missing);
  EXPECT_EQ(run(commands::mail_get_body(*state_, " ", {})).error(), missing);
  // With the tables gone the query itself fails, which must be told apart from a message that is
  // not there.
  exec("DROP TABLE message_bodies; ALTER TABLE messages RENAME TO gone");
  EXPECT_EQ(run(commands::mail_get_body(*state_, "a:INBOX:1", {})).error(),
            AppError("STORAGE", "操作失败：请稍后重试。"));
  state_->store.poison();
  EXPECT_EQ(run(commands::mail_get_body(*state_, "a:INBOX:1", {})).error(), kBusy);
}

// Records every product-activity report it is handed.
class ActivityRecorder : public ai::AiHooks {
 public:
  void report_product_activity(std::string_view channel, std::string_view platform,
                               std::string_view version) override {
    std::lock_guard lock(mutex);
    reports.push_back(std::string(channel) + "|" + std::string(platform) + "|" +
                      std::string(version));
  }
  // Hands over the reports and leaves the list empty, so a later call returns only what arrived
  // since.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(reports, {});
  }
  std::mutex mutex;
  std::vector<std::string> reports;
};

TEST_F(NavigationCommands, ActivityIsReportedAfterASuccessfulReadOnly) {
  auto recorder = std::make_shared<ActivityRecorder>();
  state_->ai_hooks = recorder;
  folder("a", "INBOX", "'inbox'");
  message(1);
  message(2);
  // Two kinds of failed read: an id refused by validation, and a message without a body. Neither
  // may produce a report.
  EXPECT_FALSE(run(commands::mail_get_body(*state_, "", {})).ok());
  EXPECT_FALSE(run(commands::mail_get_body(*state_, "a:INBOX:2", {})).ok());
  EXPECT_TRUE(recorder->taken().empty());
  (void)body("Content-Type: text/plain\r\n\r\nhello\r\n");
  const std::string expected =
      "stable|" + std::string(ai::kActivityPlatform) + "|" + std::string(kAppVersion);
  EXPECT_EQ(recorder->taken(), std::vector<std::string>{expected});
}

// Comparing digests still covers the whole content, and a mismatch prints two hex strings instead
// of binary data.
std::string sha256(std::string_view bytes) { return digest::sha256_hex(bytes); }

TEST_F(NavigationCommands, AttachmentSaving) {
  folder("a", "INBOX", "'inbox'");
  message(1);
  message(2);
  // The s suffix keeps the zero byte and what follows it; a string built from a plain literal
  // would end there.
  const std::string pdf = "%PDF-1.4\n\x00\x01\x02\xFF binary\n%%EOF"s;
  // These bytes are not valid in the charset the part declares. Any conversion while saving would
  // change them and fail the comparison.
  const std::string gbk = "\xD6\xD0\xCE\xC4\r\n\xFF\xFE invalid in GBK";
  // The literal is split because a hex escape takes every hex digit after it, so "\xFEa" would be
  // read as one escape. The result is a byte order mark and four two-byte units, 10 bytes in all.
  const std::string utf16 =
      "\xFF\xFE"
      "a\0,\0b\0\n\0"s;
  const std::string eml = "From: x@y.test\r\nSubject: inner\r\n\r\nInner body\r\n";
  const std::string raw =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
      "see attached\r\n"
      "--b\r\nContent-Type: application/pdf; name=report.pdf\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      base64::encode(pdf) +
      "\r\n--b\r\nContent-Type: text/plain; charset=gbk\r\n"
      "Content-Disposition: attachment; filename=\"notes.txt\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      base64::encode(gbk) +
      "\r\n--b\r\nContent-Type: text/csv; charset=utf-16\r\n"
      "Content-Disposition: attachment; filename=table.csv\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      base64::encode(utf16) +
      "\r\n--b\r\nContent-Type: message/rfc822\r\n"
      "Content-Disposition: attachment; filename=fwd.eml\r\n\r\n" +
      eml + "\r\n--b--\r\n";
  set_raw("a:INBOX:1", raw);

  // The listed size of each part is the saved file's.
  Value listed = run(commands::mail_get_body(*state_, "a:INBOX:1", {})).data()["attachments"];
  // The message has five parts, but the first is the body text and is not listed as an attachment.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0]["size"], pdf.size());
  EXPECT_EQ(listed[1]["size"], gbk.size());
  EXPECT_EQ(listed[2]["size"], utf16.size());

  const fs::path out = dir_->path() / "out";
  fs::create_directory(out);
  // The requested name may contain a path with either kind of slash. Only its last component is
  // used, both to find the part and to fill the dialog.
  struct Case {
    std::string filename, offered, content;
  } cases[] = {
      {"docs/report.pdf", "report.pdf", pdf},
      {"notes.txt", "notes.txt", gbk},
      {"C:\\x\\table.csv", "table.csv", utf16},
      {"fwd.eml", "fwd.eml", eml},
  };
  for (const Case& c : cases) {
    const fs::path target = out / c.offered;
    // The answer must be queued before the call, since the dialog takes it while save() is
    // waiting.
    dialogs_.answers.push_back(target);
    auto saved = save("a:INBOX:1", c.filename);
    ASSERT_TRUE(saved && saved->ok()) << c.filename;
    EXPECT_EQ(saved->data(), target.string());
    EXPECT_EQ(dialogs_.offered.back(), c.offered);
    EXPECT_EQ(sha256(kiv::testing::read_file(target).value_or("")), sha256(c.content))
        << c.filename;
  }

  // Cancelled: null and nothing written.
  dialogs_.answers.push_back(std::nullopt);
  auto cancelled = save("a:INBOX:1", "report.pdf");
  // Cancelling is a successful reply whose data is null, not an error.
  ASSERT_TRUE(cancelled && cancelled->ok());
  EXPECT_TRUE(cancelled->data().is_null());

  // The parent directory does not exist, and the command does not create it. Only the start of the
  // message is compared because the rest comes from the system.
  dialogs_.answers.push_back(out / "missing" / "report.pdf");
  auto missing_dir = save("a:INBOX:1", "report.pdf");
  ASSERT_TRUE(missing_dir);
  EXPECT_EQ(missing_dir->error().code, "IO_ERROR");
  EXPECT_TRUE(missing_dir->error().message.starts_with("写入失败："))
      << missing_dir->error().message;

  // A failure just before the rename keeps the earlier file whole.
  platform::AtomicWriteHooks refuse;
  refuse.fail_before_replace = [] { return std::optional<std::string>("injected"); };
  // The hook is a pointer to a local object, so it has to be reset before the object goes out of
  // scope. The reset stands before the next ASSERT, which could otherwise return from the test
  // with the pointer still set.
  set_attachment_write_hooks(&refuse);
  dialogs_.answers.push_back(out / "notes.txt");
  auto failed = save("a:INBOX:1", "report.pdf");
  set_attachment_write_hooks(nullptr);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error(), AppError("IO_ERROR", "写入失败：injected"));
  // The target already held the text saved in the loop, and the failed attempt to write the PDF
  // over it must leave that content in place.
  EXPECT_EQ(sha256(kiv::testing::read_file(out / "notes.txt").value_or("")), sha256(gbk));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) ++files;
  // Just the four files from the loop: the cancelled and failed saves left nothing behind, not
  // even a temporary file.
  EXPECT_EQ(files, 4u);

  // Refusals come before any dialog.
  const std::size_t shown = dialogs_.offered.size();
  // Names are matched by exact case, so "Report.pdf" is not found. "docs/" is not empty and passes
  // validation, but nothing remains after its last slash.
  struct Refusal {
    std::string id, filename;
    AppError error;
  } refusals[] = {
      {"", "a", AppError("INVALID_ARGUMENT", "message_id/filename 不能为空")},
      {"a:INBOX:1", "", AppError("INVALID_ARGUMENT", "message_id/filename 不能为空")},
      {"a:INBOX:2", "report.pdf", AppError("NOT_FOUND", "邮件不存在或未下载正文")},
      {"a:INBOX:1", "Report.pdf", AppError("NOT_FOUND", "附件不存在或已被解析丢弃")},
      {"a:INBOX:1", "docs/", AppError("NOT_FOUND", "附件不存在或已被解析丢弃")},
  };
  for (const Refusal& r : refusals) {
    auto answer = save(r.id, r.filename);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error(), r.error) << r.id << " " << r.filename;
  }
  EXPECT_EQ(dialogs_.offered.size(), shown);
}

// Two parts whose names end alike: the listed one is saved by its id, and
// the dialog never offers a name that is no plain file name.
TEST_F(NavigationCommands, AttachmentsAreSavedByTheirId) {
  folder("a", "INBOX", "'inbox'");
  message(1);
  const std::string text = "Just some text";
  const std::string exe = "MZ\x90\x00\x03 not a text file"s;
  set_raw("a:INBOX:1",
          "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
          "two files\r\n--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; "
          "filename=\"shown/notes.txt\"\r\n\r\n" +
              text +
              "\r\n--b\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\n"
              "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
              "filename=\"notes.txt\"\r\n\r\n" +
              exe +
              "\r\n--c\r\nContent-Type: application/octet-stream\r\nContent-Disposition: "
              "attachment; filename*=utf-8''ev%01il%7F.txt\r\n\r\nctl\r\n--c\r\n"
              "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
              "filename=\"..\"\r\n\r\nup\r\n--c--\r\n--b--\r\n");
  Value listed = run(commands::mail_get_body(*state_, "a:INBOX:1", {})).data()["attachments"];
  std::vector<std::string> ids;
  for (const auto& a : listed)
    ids.push_back(a["id"].get<std::string>() + " " + a["filename"].get<std::string>());
  // Part ids give the position in the message, with a dot for nesting: 3.1 is the first child of
  // part 3. The body text, part 1, and the inner container, part 3, are not listed.
  EXPECT_EQ(ids, (std::vector<std::string>{"2 shown/notes.txt", "3.1 notes.txt",
                                           "3.2 ev\x01il\x7f.txt", "3.3 .."}));

  const fs::path out = dir_->path() / "saved";
  // In the last case "shown/notes.txt" is cut to "notes.txt", which equals the name of part 3.1
  // but not the full name of part 2, so the binary content is saved. Reaching part 2 takes its id.
  struct Case {
    std::string id, filename, offered, content;
  } cases[] = {
      {"2", "shown/notes.txt", "notes.txt", text},
      {"3.1", "notes.txt", "notes.txt", exe},
      {"3.2", "ev\x01il\x7f.txt", "evil.txt", "ctl"},
      {"3.3", "..", "attachment.bin", "up"},
      // Without an id the name still finds a part, the first so named.
      {"", "shown/notes.txt", "notes.txt", exe},
  };
  for (const Case& c : cases) {
    // All cases write to the same path. Neighbouring cases differ in content, so a save that wrote
    // nothing would be noticed.
    dialogs_.answers.push_back(out);
    auto saved = c.id.empty() ? save("a:INBOX:1", c.filename) : save("a:INBOX:1", c.filename, c.id);
    ASSERT_TRUE(saved && saved->ok()) << c.id;
    EXPECT_EQ(dialogs_.offered.back(), c.offered) << c.id;
    EXPECT_EQ(kiv::testing::read_file(out).value_or("<none>"), c.content) << c.id;
  }

  const std::size_t shown = dialogs_.offered.size();
  // The ids name no part, the container, the body text and a child of a part without children. By
  // name alone "notes.txt" would find 3.1, so a wrong id must not fall back to the name.
  for (const std::string id : {"4", "3", "1", "2.1"}) {
    auto answer = save("a:INBOX:1", "notes.txt", id);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error(), AppError("NOT_FOUND", "附件不存在或已被解析丢弃")) << id;
  }
  EXPECT_EQ(dialogs_.offered.size(), shown);
}

TEST(AttachmentDialogName, OffersOnlyAPlainFileName) {
  // Separators, colons and control characters are removed, not cut at, so "docs/report.pdf" keeps
  // both pieces. The check for unusable names comes afterwards: "/../" first becomes ".." and is
  // then replaced. The "a\x01" literal is split since the "b" would otherwise join the escape.
  const struct {
    std::string name, offered;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"a\x01"
       "b\x1f\x7f\xc2\x85.txt",
       "ab.txt"},
      {"\r\n\t", "attachment.bin"},
      {"docs/report.pdf", "docsreport.pdf"},
      {"C:\\x\\y.txt", "Cxy.txt"},
      {"/", "attachment.bin"},
      {"\\", "attachment.bin"},
      {".", "attachment.bin"},
      {"..", "attachment.bin"},
      {"/../", "attachment.bin"},
      {"...", "..."},
      {".hidden", ".hidden"},
      {"", "attachment.bin"},
      {" ", "attachment.bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(proposed_attachment_name(c.name), c.offered) << c.name;
}

// Both slashes count as separators and the last one of either kind decides, so "a\b/c\d.txt" gives
// "d.txt". A trailing slash leaves an empty name, which is why saving "docs/" finds nothing.
TEST(AttachmentSaveName, TakesThePartAfterTheLastSeparator) {
  EXPECT_EQ(attachment_save_name("docs/report.pdf"), "report.pdf");
  EXPECT_EQ(attachment_save_name("a\\b/c\\d.txt"), "d.txt");
  EXPECT_EQ(attachment_save_name("plain"), "plain");
  EXPECT_EQ(attachment_save_name("ends/"), "");
}

}  // namespace
}  // namespace kiv::app
