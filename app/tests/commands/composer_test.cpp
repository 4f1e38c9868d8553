// The compose commands on a real store file: uploaded attachments, drafts,
// reply recipients and the sent-archive counts.
#include "app/commands/composer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>

#include "app/tests/commands/store_state.h"
#include "base/base64.h"
#include "lib/mail-core/tests/store/fixture.h"

namespace kiv::app {
namespace {

// The message expected for refusals that give the caller no reason. The tests compare it together
// with the error code, so a change of wording fails them; refusals with a message of their own
// spell it out at the assertion.
constexpr std::string_view kFailed = "操作失败：请稍后重试。";

// Gives a test a store with the account "acc" and its inbox, plus helpers to add messages, upload
// attachments and read single numbers back with SQL. Tests check both what a command answers and
// what it left in the tables.
class Composer : public testing::StoreStateTest {
 protected:
  void SetUp() override {
    StoreStateTest::SetUp();
    auto s = state_->store.lock();
    store::testing::add_account(**s, "acc", "Me@Example.test");
    store::testing::add_folder(**s, "acc:INBOX", "acc", "INBOX", "inbox");
  }

  // A stored message with the given source (none: never downloaded).
  void add(std::string_view id, std::optional<std::string> raw) {
    // `uid_` is raised before use, so messages added to the one inbox by the same test get UIDs 1,
    // 2, 3 and never share one. A failed ASSERT below leaves this helper only; the calling test
    // carries on.
    auto s = state_->store.lock();
    store::testing::add_message(
        **s, {.id = std::string(id), .account = "acc", .folder = "acc:INBOX", .uid = ++uid_});
    if (!raw) return;
    auto stmt = store::prepare(**s, "UPDATE messages SET raw=?2 WHERE id=?1");
    ASSERT_TRUE(stmt);
    // Bound as a blob with an explicit length, so the source is stored byte for byte. `raw` lives
    // until after `run()`, which keeps the bound bytes valid.
    stmt->bind_text(1, id).bind_blob(
        2, std::span(reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size()));
    ASSERT_TRUE(stmt->run());
  }

  AppState& state() { return *state_; }

  // The first column of the first row, or -1.
  std::int64_t count(const std::string& sql) {
    // Takes the store lock itself, which is why tests that lock the store do so in a block that
    // ends before they call this.
    auto s = state_->store.lock();
    auto stmt = store::prepare(**s, sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt) return -1;
    auto v = store::first_row(*stmt, [](store::Statement& r) { return r.integer(0); });
    // `v` is the outcome of the query, `*v` the row if there was one, `**v` the number. A failed
    // query and an empty result both give -1, which no COUNT or length can equal, so neither
    // passes for a real answer.
    return v && *v ? **v : -1;
  }

  // Takes plain bytes and encodes them, since the command expects Base64. Cases with malformed
  // Base64 must call the command directly.
  Envelope upload(std::string_view filename, std::string_view bytes, std::string account = "acc") {
    return run(commands::compose_attachment_add(state(), account, std::string(filename),
                                                base64::encode(bytes)));
  }

  std::int64_t uid_ = 0;
};

TEST(ComposeAttachments, NamesAndSniffing) {
  struct NameCase {
    std::string name;
    bool ok;
  };
  // The limit is 255 bytes, tried on both sides. Separators, control characters (including U+0085,
  // which is two bytes in UTF-8) and bytes that are not UTF-8 are refused. ".." passes because it
  // holds no separator, and colons, quotes and spaces are allowed.
  const std::vector<NameCase> names = {
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\r\nb", false},
      {"a\x7f", false},
      {"a\u0085", false},
      {"..", true},
      {"c:d \"q\".txt", true},
      {"报告.pdf", true},
      {"\xff", false},
  };
  for (const auto& c : names) {
    EXPECT_EQ(is_valid_attachment_name(c.name), c.ok) << c.name;
  }
  struct MimeCase {
    std::string bytes;
    std::string_view mime;
  };
  // Each signature is paired with the same bytes less the last one, so a partial match must fall
  // back to application/octet-stream, as must empty content.
  const std::vector<MimeCase> mimes = {
      {"%PDF-", "application/pdf"},       {"%PDF", "application/octet-stream"},
      {"\x89PNG\r\n\x1a\n", "image/png"}, {"\x89PNG\r\n\x1a", "application/octet-stream"},
      {"\xff\xd8\xff", "image/jpeg"},     {"\xff\xd8", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : mimes) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                        c.bytes.size());
    EXPECT_EQ(sniff_attachment_mime(bytes), c.mime) << c.bytes;
  }
}

TEST_F(Composer, AttachmentUploadAndRefusals) {
  // A PNG signature under a .jpg name: the type has to come from the content, not the extension.
  // The size is that of the decoded bytes, 8 for the signature and 4 for "rest", not of the Base64
  // text.
  auto png = upload("photo.jpg", "\x89PNG\r\n\x1a\nrest");
  ASSERT_TRUE(png.ok()) << png.error().display();
  const auto& data = png.data();
  EXPECT_EQ(data["mime"], "image/png");
  EXPECT_EQ(data["size"], 12);
  EXPECT_EQ(data["filename"], "photo.jpg");
  std::string id = data["id"].get<std::string>();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The key order of the answer is part of what is tested, here and in the reply and draft tests.
  EXPECT_EQ(data.begin().key(), "id");
  EXPECT_EQ(count("SELECT length(content) FROM outgoing_attachments WHERE id='" + id + "'"), 12);

  // The same name and bytes again make a second row with a new id; uploads are not merged. With
  // the empty file that makes the three rows counted below.
  auto twice = upload("photo.jpg", "\x89PNG\r\n\x1a\nrest");
  EXPECT_NE(twice.data()["id"], data["id"]);
  auto empty = upload("empty", "");
  EXPECT_EQ(empty.data()["size"], 0);
  EXPECT_EQ(empty.data()["mime"], "application/octet-stream");
  ASSERT_EQ(count("SELECT COUNT(*) FROM outgoing_attachments"), 3);

  // 52,428,800 bytes, the largest content accepted.
  const std::string big(kMaxAttachmentBytes, 'x');
  auto exact = upload("big.bin", big);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact.data()["size"], kMaxAttachmentBytes);
  // Drops the large row and leaves the three small ones, so the count after the refusals is again
  // 3.
  exec("DELETE FROM outgoing_attachments WHERE length(content) > 100");

  // The defaults describe a valid name and account and the most common code, so a row spells out
  // just what makes it fail.
  struct Bad {
    std::string name;
    std::string content;
    std::string filename = "f.bin";
    std::string account = "acc";
    std::string code = "INVALID_ARGUMENT";
  };
  // One byte over the limit, 52,428,801 = 3 × 17,476,267, encodes to 69,905,068 characters,
  // exactly as many as the largest allowed content. A check of the encoded length alone would let
  // it through, so the decoded size must be checked too; the second row goes over the encoded
  // limit itself. "QUJD" is valid Base64 for "ABC", so in the rows that use it alone the name or
  // the account is at fault.
  const std::vector<Bad> bad = {
      {"52,428,801 bytes", base64::encode(big + "x")},
      {"Base64 of 69,905,069 bytes", std::string(kMaxAttachmentBase64 + 1, 'A')},
      {"line break", "QUJD\nREVG"},
      {"missing padding", "QUI"},
      {"URL-safe letters", "-_-_"},
      {"256-byte name", "QUJD", std::string(256, 'n')},
      {"slash", "QUJD", "a/b"},
      {"backslash", "QUJD", "a\\b"},
      {"tab", "QUJD", "a\tb"},
      {"CR LF", "QUJD", "a\r\nb"},
      {"unknown account", "QUJD", "f.bin", "nobody", "STORAGE"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto refused = run(commands::compose_attachment_add(state(), c.account, c.filename, c.content));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), AppError(c.code, kFailed));
  }
  // None of the refusals left a row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM outgoing_attachments"), 3);

  // From here on the store cannot be used, so this comes last in a test. Adding answers INTERNAL
  // with the general message, while removing answers with its own "busy" text.
  state().store.poison();
  EXPECT_EQ(upload("f", "x").error(), AppError("INTERNAL", kFailed));
  EXPECT_EQ(run(commands::compose_attachment_remove(state(), "acc", id)).error(),
            AppError("INTERNAL", "内部存储忙，请重试"));
}

TEST_F(Composer, OrphanSafeRemoval) {
  {
    // The block ends the guard before the uploads and `count()`, which need the store themselves.
    auto s = state().store.lock();
    store::testing::add_account(**s, "other");
  }
  std::string listed = upload("a.pdf", "%PDF-1").data()["id"].get<std::string>();
  std::string loose = upload("b.pdf", "%PDF-2").data()["id"].get<std::string>();
  // A draft of another account lists the first one.
  exec(
      "INSERT INTO local_drafts (id, account_id, attachments_json) VALUES ('d1', 'other', "
      "'[{\"id\":\"" +
      listed +
      "\",\"filename\":\"a.pdf\",\"mime\":\"application/pdf\","
      "\"size\":6}]')");
  // A removal that deletes nothing is still a success; the boolean in the answer says whether a
  // row went.
  auto remove = [&](std::string account, std::string id) {
    auto r = run(commands::compose_attachment_remove(state(), account, id));
    EXPECT_TRUE(r.ok());
    return r.data();
  };
  // The reference check looks across accounts: the draft belongs to "other", the attachment to
  // "acc", and it still has to stay.
  EXPECT_EQ(remove("acc", listed), false);
  EXPECT_EQ(remove("other", loose), false);  // the wrong account
  EXPECT_EQ(remove("acc", loose), true);
  EXPECT_EQ(remove("acc", loose), false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outgoing_attachments"), 1);
  // Once no draft lists it, the same id can be removed, so the answer depends on the drafts
  // present at the time of the call.
  exec("DELETE FROM local_drafts");
  EXPECT_EQ(remove("acc", listed), true);
}

TEST_F(Composer, ReplyRecipients) {
  struct Case {
    std::string name;
    std::string headers;
    bool reply_all;
    std::string to;
    std::string cc;
  };
  const std::vector<Case> cases = {
      {"reply goes to From", "From: Ann <ann@example.org>\r\nTo: me@example.test\r\n", false,
       "ann@example.org", ""},
      {"Reply-To wins over From",
       "From: Ann <ann@example.org>\r\nReply-To: Desk <desk@example.org>\r\nTo: "
       "me@example.test, bob@example.org\r\nCc: cy@example.org\r\n",
       false, "desk@example.org", ""},
      {"reply all: Reply-To, To, then Cc, no From",
       "From: Ann <ann@example.org>\r\nReply-To: desk@example.org\r\nTo: ME@example.TEST, "
       "Bob <bob@example.org>\r\nCc: cy@example.org, BOB@example.org\r\n",
       true, "desk@example.org, bob@example.org", "cy@example.org"},
      {"Reply-To without an address falls back to From",
       "From: ann@example.org\r\nReply-To: undisclosed:;\r\nTo: me@example.test\r\n", false,
       "ann@example.org", ""},
      {"own message: its To recipients",
       "From: Me <me@example.test>\r\nTo: bob@example.org, me@example.test\r\nCc: "
       "cy@example.org\r\n",
       false, "bob@example.org", ""},
      {"duplicates across To and Cc once, in To",
       "From: ann@example.org\r\nTo: bob@example.org, bob@example.org\r\nCc: Bob@Example.org, "
       "cy@example.org\r\n",
       true, "ann@example.org, bob@example.org", "cy@example.org"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string id = "acc:acc:INBOX:m" + std::to_string(i);
    // The case headers end in CR LF, so the subject line and the blank line complete them into a
    // whole message.
    add(id, cases[i].headers + "Subject: x\r\n\r\nbody\r\n");
    auto reply = commands::compose_reply(state(), id, cases[i].reply_all);
    ASSERT_TRUE(reply.ok()) << reply.error().display();
    EXPECT_EQ(reply.data()["to"], cases[i].to);
    EXPECT_EQ(reply.data()["cc"], cases[i].cc);
    EXPECT_EQ(reply.data().begin().key(), "to");
  }
}

TEST_F(Composer, ReplyFailures) {
  // Three ways to be NOT_FOUND: a message without a stored source, an id that matches no message,
  // and a message whose account does not exist.
  add("acc:acc:INBOX:nosource", std::nullopt);
  EXPECT_EQ(commands::compose_reply(state(), "acc:acc:INBOX:nosource", false).error(),
            AppError("NOT_FOUND", kFailed));
  EXPECT_EQ(commands::compose_reply(state(), "", true).error(), AppError("NOT_FOUND", kFailed));
  add("acc:acc:INBOX:orphan", "From: a@b.test\r\n\r\nx");
  exec(
      "PRAGMA foreign_keys=OFF; UPDATE messages SET account_id='gone' WHERE "
      "id='acc:acc:INBOX:orphan'; PRAGMA foreign_keys=ON");
  EXPECT_EQ(commands::compose_reply(state(), "acc:acc:INBOX:orphan", false).error(),
            AppError("NOT_FOUND", kFailed));
  // The same id that gave NOT_FOUND now gives INTERNAL, so a store failure is not reported as a
  // missing message.
  state().store.poison();
  EXPECT_EQ(commands::compose_reply(state(), "acc:acc:INBOX:orphan", false).error(),
            AppError("INTERNAL", kFailed));
}

TEST_F(Composer, SentArchiveCounts) {
  {
    auto s = state().store.lock();
    store::testing::add_account(**s, "other");
  }
  // One row for each of six states under "acc", and a pending one under "other". The expected 2 +
  // 4 takes in all six, so the in-between states are folded into the two reported numbers; if the
  // row of "other" leaked in, the sum would be 7.
  exec(
      "INSERT INTO sent_archives (id, account_id, raw, state, updated_at) VALUES "
      "('1','acc','r','pending',0), ('2','acc','r','checking_pending',0), "
      "('3','acc','r','sending',0),"
      "('4','acc','r','uncertain',0), ('5','acc','r','checking_uncertain',0),"
      "('6','acc','r','appending',0), ('7','other','r','pending',0)");
  auto counts = commands::sent_archive_status(state(), "acc");
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts.data().dump(), R"({"pending":2,"uncertain":4})");
  // An unknown account is not an error here; it has zero of both.
  EXPECT_EQ(commands::sent_archive_status(state(), "nobody").data().dump(),
            R"({"pending":0,"uncertain":0})");
  state().store.poison();
  EXPECT_EQ(commands::sent_archive_status(state(), "acc").error(), AppError("INTERNAL", kFailed));
}

}  // namespace
}  // namespace kiv::app

namespace kiv::app {
namespace {

// A complete draft in the form the reader accepts, so a test changes just the field it is about.
// `updatedAt` is empty but present, because a draft without that key is refused.
json::Value draft_json(std::string_view id, std::string_view account, std::string body = "hi",
                       json::Value attachments = json::Value::array()) {
  json::Value d = json::Value::object();
  d["id"] = id;
  d["accountId"] = account;
  d["to"] = "a@b.test";
  d["cc"] = "";
  d["bcc"] = "";
  d["subject"] = "s";
  d["body"] = std::move(body);
  d["html"] = false;
  d["attachments"] = std::move(attachments);
  d["inReplyTo"] = "";
  d["originMessageId"] = nullptr;
  d["updatedAt"] = "";
  return d;
}

// Only the ids matter to a save. Name, type and size are made-up values, so a test notices if the
// command trusts them instead of the stored row.
json::Value refs(std::initializer_list<std::string> ids) {
  json::Value list = json::Value::array();
  for (const auto& id : ids) {
    list.push_back({{"id", id}, {"filename", "x"}, {"mime", "y"}, {"size", 1}});
  }
  return list;
}

// Adds a second account, for attachments and drafts that cross accounts, and helpers that write
// rows directly, save a draft from JSON and capture the tables as text.
class Drafts : public Composer {
 protected:
  void SetUp() override {
    Composer::SetUp();
    auto s = state().store.lock();
    store::testing::add_account(**s, "other");
  }

  // An attachment row of `size` zero bytes, without sending them.
  void stored_attachment(std::string_view id, std::int64_t size, std::string account = "acc") {
    // SQLite makes the zero bytes itself, so rows of half the size limit need no Base64 round
    // trip. The id is chosen by the test, and the file name follows from it: "a2" is stored as
    // "a2.bin".
    exec(
        fmt::format("INSERT INTO outgoing_attachments (id,account_id,filename,mime,content) "
                    "VALUES ('{}','{}','{}.bin','application/octet-stream',zeroblob({}))",
                    id, account, id, size));
  }

  Envelope save(const json::Value& draft) {
    // Goes through the same reader that the reader test covers, so drafts given to this helper
    // must be of a shape it accepts.
    auto read = ArgReader<mail::LocalDraft>::read(draft);
    EXPECT_TRUE(read) << read.error();
    return run(commands::draft_save(state(), std::move(*read)));
  }

  // One line each for drafts, attachments and sent archives, to compare before and after a refused
  // save. The inner ORDER BY keeps the text stable. `ifnull` is needed because joining with NULL
  // gives NULL, which group_concat skips, and the draft would vanish from the text. Contents
  // appear by length only, and columns not named here, such as `updated_at`, are not compared.
  std::string snapshot() {
    auto s = state().store.lock();
    std::string out;
    for (std::string_view sql :
         {"SELECT group_concat(id || '|' || account_id || '|' || body || '|' || attachments_json "
          "|| '|' || ifnull(origin_message_id, '-'), ';') FROM (SELECT * FROM local_drafts ORDER "
          "BY id)",
          "SELECT group_concat(id || '|' || account_id || '|' || length(content), ';') FROM "
          "(SELECT * FROM outgoing_attachments ORDER BY id)",
          "SELECT group_concat(id, ';') FROM sent_archives"}) {
      auto stmt = store::prepare(**s, sql);
      auto v = store::first_row(*stmt, [](store::Statement& r) { return r.optional_text(0); });
      // An empty table makes group_concat return NULL; that, a missing row and a failed query all
      // become an empty line. The three stars unwrap the outcome, the row and the text.
      out += (v && *v && **v) ? ***v : "";
      out += "\n";
    }
    return out;
  }
};

TEST(DraftReader, ShapesThatReadAndThatDoNot) {
  json::Value full = draft_json("d", "acc", "b", refs({"a1"}));
  // Unknown keys are ignored, in the draft and in an attachment, and a null `originMessageId`
  // reads as no value.
  full["extra"] = 1;
  full["attachments"][0]["more"] = true;
  auto read = ArgReader<mail::LocalDraft>::read(full);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->attachments.size(), 1u);
  EXPECT_FALSE(read->originMessageId);

  // A draft can also come as an array, its values matched by position in the order `draft_json`
  // writes them, and an attachment likewise as id, filename, mime, size.
  json::Value array = json::Value::parse(
      R"(["d","acc","t","c","b","s","body",true,[["a1","f","m",3]],"r","o","u"])");
  auto from_array = ArgReader<mail::LocalDraft>::read(array);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->originMessageId, "o");
  EXPECT_EQ(from_array->attachments[0].size, 3u);
  EXPECT_EQ(from_array->updatedAt, "u");

  // `attachments` may be left out; the keys erased in the loop below may not.
  json::Value no_attachments = draft_json("d", "acc");
  no_attachments.erase("attachments");
  EXPECT_TRUE(ArgReader<mail::LocalDraft>::read(no_attachments));

  std::vector<json::Value> refused;
  for (std::string key : {"updatedAt", "id", "html"}) {
    json::Value d = draft_json("d", "acc");
    d.erase(key);
    refused.push_back(d);
  }
  for (auto [key, value] :
       std::vector<std::pair<std::string, json::Value>>{{"to", nullptr},
                                                        {"html", "yes"},
                                                        {"attachments", json::Value::object()},
                                                        {"attachments", refs({"a"})}}) {
    json::Value d = draft_json("d", "acc");
    d[key] = value;
    // Turns the valid attachment list into one with a negative size, which must not be read as a
    // large unsigned number. The other "attachments" case is an object and stays as it is.
    if (key == "attachments" && value.is_array()) d[key][0]["size"] = -1;
    refused.push_back(d);
  }
  refused.push_back("draft");
  for (const auto& d : refused) {
    EXPECT_FALSE(ArgReader<mail::LocalDraft>::read(d)) << d.dump();
  }
}

TEST_F(Drafts, SaveResolvesAttachmentsAndKeepsTheFirstOrigin) {
  stored_attachment("a1", 10);
  stored_attachment("a2", 20);
  // An empty id asks for a new draft. The list is in the order a2, a1, which the answer has to
  // keep.
  json::Value d = draft_json("", "acc", "hello", refs({"a2", "a1"}));
  d["originMessageId"] = "m-first";
  auto saved = save(d);
  ASSERT_TRUE(saved.ok()) << saved.error().display();
  const auto& data = saved.data();
  std::string id = data["id"].get<std::string>();
  EXPECT_TRUE(id.starts_with("draft-")) << id;
  // The prefix "draft-" has its hyphen at index 5, so a last hyphen elsewhere means the generated
  // part has one of its own.
  EXPECT_NE(id.rfind('-'), 5u);
  // Name, type and size come from the stored row: the request said "x", "y" and 1.
  EXPECT_EQ(data["attachments"][0].dump(),
            R"({"id":"a2","filename":"a2.bin","mime":"application/octet-stream","size":20})");
  EXPECT_EQ(data["attachments"][1]["size"], 10);
  // The empty time sent in is replaced by one of 20 characters, the length of
  // 2020-01-01T00:00:00Z.
  EXPECT_EQ(data["updatedAt"].get<std::string>().size(), 20u);
  std::vector<std::string> keys;
  for (const auto& [k, _] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "accountId", "to", "cc", "bcc", "subject", "body",
                                            "html", "attachments", "inReplyTo", "originMessageId",
                                            "updatedAt"}));
  auto other = save(draft_json("", "acc"));
  EXPECT_NE(other.data()["id"], data["id"]);

  // A second save: another origin id is answered but not stored; the
  // dropped attachment goes.
  json::Value again = draft_json(id, "acc", "hello", refs({"a1"}));
  again["originMessageId"] = "m-second";
  auto resaved = save(again);
  ASSERT_TRUE(resaved.ok());
  EXPECT_EQ(resaved.data()["originMessageId"], "m-second");
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_drafts WHERE origin_message_id='m-first'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outgoing_attachments WHERE id='a2'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outgoing_attachments WHERE id='a1'"), 1);
  // Such times have whole seconds, so drafts saved in one test can tie. An old date makes the list
  // order certain.
  exec("UPDATE local_drafts SET updated_at='2020-01-01T00:00:00Z' WHERE id='" + id + "'");

  auto listed = run(commands::draft_list(state(), "acc"));
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.data().size(), 2u);
  EXPECT_EQ(listed.data()[1]["id"], id);  // the older one last
  EXPECT_EQ(listed.data()[1]["attachments"],
            json::Value::parse(resaved.data()["attachments"].dump()));
  EXPECT_TRUE(run(commands::draft_list(state(), "nobody")).data().empty());
}

TEST_F(Drafts, HtmlBlockedOnSaveAndOnList) {
  // The `alt` text contains `src='cid:` as a decoy: a plain text search could take this image for
  // an embedded one, though its real source is remote.
  const std::string remote = R"(<p>x<img alt="src='cid:" src="https://t.example/a.png"></p>)";
  const std::string cid = R"(<img src="cid:part1">)";
  json::Value d = draft_json("h1", "acc", remote + cid);
  d["html"] = true;
  auto saved = save(d);
  ASSERT_TRUE(saved.ok());
  std::string body = saved.data()["body"].get<std::string>();
  EXPECT_EQ(body.find(" src=\"https://"), std::string::npos) << body;
  EXPECT_NE(body.find("data-remote-src=\"https://t.example/a.png\""), std::string::npos) << body;
  EXPECT_NE(body.find(cid), std::string::npos) << body;
  // Stored before the blocker ran on save (say, by an older version): the
  // list blocks it again.
  std::string quoted;
  // The body contains an apostrophe, which has to be doubled inside an SQL string literal.
  for (char c : remote) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  exec("UPDATE local_drafts SET body='" + quoted + "' WHERE id='h1'");
  // With `html` 0 the body is plain text, so its markup must come back unchanged.
  exec(
      "INSERT INTO local_drafts (id, account_id, body, html) VALUES ('p1', 'acc', "
      "'<img src=\"https://t.example/b.png\">', 0)");
  auto listed = run(commands::draft_list(state(), "acc"));
  ASSERT_TRUE(listed.ok());
  for (const auto& item : listed.data()) {
    std::string b = item["body"].get<std::string>();
    if (item["id"] == "h1") {
      EXPECT_EQ(b.find(" src=\"https://"), std::string::npos) << b;
    } else {
      EXPECT_EQ(b, "<img src=\"https://t.example/b.png\">");
    }
  }
  // One draft with an unreadable attachment list fails the whole listing; it is not skipped
  // silently.
  exec("UPDATE local_drafts SET attachments_json='{' WHERE id='p1'");
  EXPECT_EQ(run(commands::draft_list(state(), "acc")).error(), AppError("STORAGE", kFailed));
}

TEST_F(Drafts, BadSavesChangeNothing) {
  // 201 small rows for the count limit, and two halves that add up to exactly 52,428,800 bytes, so
  // that "one" brings the total to one byte over.
  for (int i = 0; i < 201; ++i) stored_attachment(fmt::format("s{:03}", i), 1);
  stored_attachment("half1", kMaxAttachmentBytes / 2);
  stored_attachment("half2", kMaxAttachmentBytes / 2);
  stored_attachment("one", 1);
  stored_attachment("theirs", 1, "other");
  // The draft that most bad saves aim at. If one got through, the snapshot would show another body
  // or the loss of "one", which this version lists.
  ASSERT_TRUE(save(draft_json("keep", "acc", "v1", refs({"one"}))).ok());

  json::Value two_hundred = json::Value::array(), too_many = json::Value::array();
  for (int i = 0; i < 201; ++i) {
    json::Value ref = refs({fmt::format("s{:03}", i)})[0];
    if (i < 200) two_hundred.push_back(ref);
    too_many.push_back(ref);
  }
  const std::string before = snapshot();
  struct Bad {
    std::string name;
    json::Value draft;
    AppError error;
  };
  // In the case over the total size the references claim 1 byte each, 3 in all, so it is refused
  // only if the sizes are taken from the stored rows.
  const std::vector<Bad> bad = {
      {"empty account", draft_json("keep", ""), {"INVALID_ARGUMENT", "account_id 不能为空"}},
      {"body of 8,388,609 bytes",
       draft_json("keep", "acc", std::string(kMaxDraftBody + 1, 'b')),
       {"INVALID_ARGUMENT", "Draft body exceeds 8 MiB"}},
      {"201 attachments", draft_json("keep", "acc", "v2", too_many), {"INVALID_ARGUMENT", kFailed}},
      {"a duplicate id",
       draft_json("keep", "acc", "v2", refs({"s000", "s001", "s000"})),
       {"INVALID_ARGUMENT", kFailed}},
      {"another account's id",
       draft_json("keep", "acc", "v2", refs({"theirs"})),
       {"NOT_FOUND", kFailed}},
      {"52,428,801 bytes in total",
       draft_json("keep", "acc", "v2", refs({"half1", "half2", "one"})),
       {"INVALID_ARGUMENT", kFailed}},
      {"unknown account", draft_json("new", "nobody"), {"STORAGE", kFailed}},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto refused = save(c.draft);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), c.error);
    // Compared after each case, not once at the end, so a change is reported under the case that
    // caused it.
    EXPECT_EQ(snapshot(), before);
  }

  // A failure after the upsert (the stored list no longer parses) rolls the
  // new version back.
  exec("UPDATE local_drafts SET attachments_json='[{\"id\":1}]' WHERE id='keep'");
  // Still holds the body "v1"; had the new version been kept, the next snapshot would show "v3".
  const std::string damaged = snapshot();
  EXPECT_EQ(save(draft_json("keep", "acc", "v3")).error(), AppError("STORAGE", kFailed));
  EXPECT_EQ(snapshot(), damaged);
  exec("UPDATE local_drafts SET attachments_json='[]' WHERE id='keep'");

  // The exact limits pass.
  EXPECT_TRUE(save(draft_json("max", "acc", std::string(kMaxDraftBody, 'b'), two_hundred)).ok());
  EXPECT_TRUE(save(draft_json("full", "acc", "v", refs({"half1", "half2"}))).ok());
  state().store.poison();
  // The three draft commands answer a poisoned store with the "busy" text, like attachment removal
  // and unlike attachment upload.
  EXPECT_EQ(save(draft_json("keep", "acc")).error(), AppError("INTERNAL", "内部存储忙，请重试"));
  EXPECT_EQ(run(commands::draft_list(state(), "acc")).error(),
            AppError("INTERNAL", "内部存储忙，请重试"));
  EXPECT_EQ(run(commands::draft_delete(state(), "keep")).error(),
            AppError("INTERNAL", "内部存储忙，请重试"));
}

TEST_F(Drafts, DeleteIsOrphanSafeAcrossDraftsAndAccounts) {
  stored_attachment("only", 1);
  stored_attachment("shared", 1);
  stored_attachment("moved", 1);
  ASSERT_TRUE(save(draft_json("d1", "acc", "x", refs({"only", "shared", "moved"}))).ok());
  // A draft of another account lists "shared" (as a forwarded reference would).
  exec(
      "INSERT INTO local_drafts (id, account_id, attachments_json) VALUES ('d2', 'other', "
      "'[{\"id\":\"shared\",\"filename\":\"f\",\"mime\":\"m\",\"size\":1}]')");
  // Deleting d1 takes "only" and "moved" with it. "shared" stays because d2 lists it, although d2
  // belongs to another account.
  EXPECT_EQ(run(commands::draft_delete(state(), "d1")).data(), true);
  EXPECT_EQ(run(commands::draft_delete(state(), "d1")).data(), false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outgoing_attachments"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outgoing_attachments WHERE id='shared'"), 1);
  // The clean-up after a deletion leaves attachments of other accounts alone, so "shared" remains
  // even though no draft lists it any more.
  EXPECT_EQ(run(commands::draft_delete(state(), "d2")).data(), true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outgoing_attachments WHERE id='shared'"), 1);  // acc's row

  // A damaged list: nothing is deleted, the draft stays.
  exec("INSERT INTO local_drafts (id, account_id, attachments_json) VALUES ('bad', 'acc', 'x')");
  // Without a readable list the command cannot tell which attachments the draft held, so it
  // refuses and keeps the draft.
  EXPECT_EQ(run(commands::draft_delete(state(), "bad")).error(), AppError("STORAGE", kFailed));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_drafts WHERE id='bad'"), 1);
}

}  // namespace
}  // namespace kiv::app
