// The rules of the mail-center account, draft and attachment commands that
// need no mail center: merging added mailboxes, the drafts list actions,
// the proposed attachment name and which requests may be saved.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/center/commands.h"
#include "base/json.h"

namespace kiv::center {
namespace {

using json::Value;

// Has the origin and subject that center_account gives by default, but an id that no test account
// carries, so a merge against it has to rebind the accounts found under "conn-a".
const Connection kConnB{"conn-b", "https://center.test", "subject-1"};

// The default subject and the fixed origin match kConnB, which makes the account one the merge may
// reuse. "Old name" differs from the mailbox names below, so a rename shows.
Account center_account(std::string id, std::string connection, std::string email,
                       std::string subject = "subject-1") {
  Account a;
  a.id = std::move(id);
  a.connectionId = std::move(connection);
  a.origin = "https://center.test";
  a.subject = std::move(subject);
  a.email = std::move(email);
  a.displayName = "Old name";
  return a;
}

// The counter sits behind a shared pointer because copying the std::function copies its target:
// all copies go on with one sequence instead of each starting at "new-1".
std::function<std::string()> counting_ids() {
  auto next = std::make_shared<int>(0);
  return [next] { return "new-" + std::to_string(++*next); };
}

TEST(CenterAccountMerge, AppendsNewMailboxesAndRebindsKnownOnes) {
  Account blocked = center_account("id-1", "conn-a", "one@x.test");
  blocked.blocked = true;
  blocked.disabled = true;
  Account untouched = center_account("id-2", "conn-a", "two@x.test");
  untouched.blocked = true;
  // Has an address that the request names and the connection's origin, but a different subject,
  // and that must keep the merge from taking it over.
  Account other_subject = center_account("id-3", "conn-z", "three@x.test", "subject-2");
  const std::vector<Mailbox> boxes = {
      {"one@x.test", "One", true}, {"three@x.test", "Three", true}, {"four@x.test", "Four", true}};
  auto merged =
      merge_center_accounts({blocked, untouched, other_subject}, kConnB, boxes,
                            {"one@x.test", "three@x.test", "three@x.test"}, counting_ids());
  ASSERT_TRUE(merged) << merged.error().display();
  ASSERT_EQ(merged->size(), 4u);
  // The known mailbox keeps its id and place, is switched on and renamed.
  EXPECT_EQ((*merged)[0].id, "id-1");
  EXPECT_EQ((*merged)[0].connectionId, "conn-b");
  EXPECT_EQ((*merged)[0].displayName, "One");
  EXPECT_FALSE((*merged)[0].blocked);
  EXPECT_FALSE((*merged)[0].disabled);
  // A mailbox the request does not name keeps its state.
  EXPECT_EQ((*merged)[1], untouched);
  // Another subject's account of the same address is not reused; the
  // address given twice gives one account.
  EXPECT_EQ((*merged)[2], other_subject);
  EXPECT_EQ((*merged)[3].id, "new-1");
  EXPECT_EQ((*merged)[3].email, "three@x.test");
  EXPECT_EQ((*merged)[3].subject, "subject-1");
  EXPECT_EQ((*merged)[3].origin, "https://center.test");
  EXPECT_EQ((*merged)[3].displayName, "Three");
}

TEST(CenterAccountMerge, AnAddressThatIsNoEnabledMailboxAddsNothing) {
  const std::vector<Mailbox> boxes = {{"one@x.test", "One", true}, {"off@x.test", "Off", false}};
  for (const char* address : {"ONE@x.test", "off@x.test", "none@x.test"}) {
    auto merged = merge_center_accounts({}, kConnB, boxes, {"one@x.test", address}, counting_ids());
    ASSERT_FALSE(merged) << address;
    EXPECT_EQ(merged.error().code, "MAIL_ACCESS_DENIED");
    EXPECT_EQ(merged.error().message, "邮箱权限已变更，请重新连接并选择有权限的邮箱。");
  }
}

constexpr const char* kDraftId = "6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a11";
constexpr const char* kDraftBox = "team@x.test";

LocalDraftAction draft_action(std::string_view name) {
  auto read = app::ArgReader<LocalDraftAction>::read(Value(std::string(name)));
  EXPECT_TRUE(read);
  return *read;
}

TEST(CenterLocalDrafts, Table) {
  // One matching draft sits among a number, an object without an id and the same UUID in upper
  // case. "put" and "remove" must carry those three through unchanged, since ids are compared as
  // text.
  const std::string stored = R"([1,{"id":"6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a11","n":1},{"x":2},)"
                             R"({"id":"6F1C1D0E-6A3B-4C61-9A53-7F6F0B6D2A11"}])";
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    const char* action;
    // No argument at all (nullopt) and a JSON null (Value()) are separate cases.
    std::optional<Value> value;
    std::optional<std::string> code;  // the failure
    // The text to be stored, or nullopt when nothing is to be written, as for "list". Failing
    // cases leave the loop before this is compared.
    std::optional<std::string> written;
  };
  const Value put = {{"mailbox", kDraftBox}, {"id", kDraftId}, {"b", 1}};
  const std::vector<Case> cases = {
      {"list without a row", std::nullopt, "list", Value(), {}, std::nullopt},
      {"list ignores the value", stored, "list", Value{{"id", 5}}, {}, std::nullopt},
      {"put appends, members sorted",
       std::nullopt,
       "put",
       put,
       {},
       R"([{"b":1,"id":"6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a11","mailbox":"team@x.test"}])"},
      {"put replaces the same id text only",
       stored,
       "put",
       put,
       {},
       R"([1,{"x":2},{"id":"6F1C1D0E-6A3B-4C61-9A53-7F6F0B6D2A11"},)"
       R"({"b":1,"id":"6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a11","mailbox":"team@x.test"}])"},
      {"remove keeps the others",
       stored,
       "remove",
       Value{{"id", kDraftId}},
       {},
       R"([1,{"x":2},{"id":"6F1C1D0E-6A3B-4C61-9A53-7F6F0B6D2A11"}])"},
      {"remove of nothing writes the row",
       std::nullopt,
       "remove",
       Value{{"id", kDraftId}},
       {},
       "[]"},
      {"remove without a value", stored, "remove", std::nullopt, "INVALID_ARGUMENT", {}},
      {"put of null", stored, "put", Value(), "INVALID_ARGUMENT", {}},
      {"id no UUID",
       stored,
       "remove",
       Value{{"id", "6f1c1d0e-6a3b-4c61-9a53-7f6f0b6d2a1"}},
       "INVALID_ARGUMENT",
       {}},
      {"id a number", stored, "remove", Value{{"id", 7}}, "INVALID_ARGUMENT", {}},
      {"mailbox in another case",
       stored,
       "put",
       Value{{"id", kDraftId}, {"mailbox", "TEAM@x.test"}},
       "INVALID_ARGUMENT",
       {}},
      {"mailbox missing", stored, "put", Value{{"id", kDraftId}}, "INVALID_ARGUMENT", {}},
      {"stored object", std::string(R"({"id":1})"), "list", std::nullopt, "STORAGE", {}},
      {"stored garbage", std::string("[1,"), "remove", Value{{"id", kDraftId}}, "STORAGE", {}},
  };
  for (const auto& c : cases) {
    // The last argument is the mailbox the action works on; a "put" whose own mailbox member
    // differs from it, even in case, is refused.
    auto outcome = apply_local_draft_action(c.stored, draft_action(c.action), c.value, kDraftBox);
    if (c.code) {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error().code, *c.code) << c.name;
      continue;
    }
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().display();
    EXPECT_EQ(outcome->store, c.written) << c.name;
    if (std::string_view(c.action) == "list") {
      // "list" hands back the stored array whole, with its non-object elements, and an empty array
      // when there is no row.
      EXPECT_EQ(outcome->data, c.stored ? Value::parse(*c.stored) : Value::array()) << c.name;
    } else {
      EXPECT_EQ(outcome->data, true) << c.name;
    }
  }
}

TEST(CenterLocalDrafts, ARecordOfExactly36MillionBytesIsTheLargestKept) {
  Value record = {{"id", kDraftId}, {"mailbox", kDraftBox}, {"text", ""}};
  // Size of the record with an empty text. Each 'a' takes one byte in JSON without an escape, so
  // frame + (kCenterMaxDraftBytes - frame) lands exactly on the limit, and one more 'a' passes it
  // by one byte.
  const std::size_t frame = json::write_sorted_compact(record).size();
  record["text"] = std::string(kCenterMaxDraftBytes - frame, 'a');
  auto kept = apply_local_draft_action(std::nullopt, draft_action("put"), record, kDraftBox);
  ASSERT_TRUE(kept);
  record["text"] = std::string(kCenterMaxDraftBytes - frame + 1, 'a');
  auto refused = apply_local_draft_action(std::nullopt, draft_action("put"), record, kDraftBox);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "INVALID_ARGUMENT");
}

TEST(CenterAttachmentName, Table) {
  // Each character takes three bytes in UTF-8, so this is 540 bytes. It comes back whole, which
  // shows that the limit of 180 counts characters.
  const std::string chinese = [] {
    std::string s;
    for (int i = 0; i < 180; ++i) s += "附";
    return s;
  }();
  // In each run of 20 the first three are colons, which makes 30 colons and 170 letters. The input
  // is longer than 180 and the result is not, so cutting before the colons are dropped would lose
  // letters.
  const std::string colons = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += i % 20 < 3 ? ':' : static_cast<char>('a' + i % 26);
    return s;
  }();
  struct Case {
    std::string name;
    std::string proposed;
  };
  // Slash, backslash, colon and control characters go, while characters such as * ? and | stay. A
  // name with nothing but white space left becomes attachment.bin, but spaces around a real name
  // are kept.
  const std::vector<Case> cases = {
      {"report:2024/Q1.pdf", "report2024Q1.pdf"},
      {"/\\:\x01\x1f\x7f", "attachment.bin"},
      {"   ", "attachment.bin"},
      {"\xc2\xa0\xe3\x80\x80", "attachment.bin"},  // U+00A0 and U+3000 are white space
      {"  a.txt", "  a.txt"},
      {"a.txt  ", "a.txt  "},
      {std::string(300, 'x'), std::string(180, 'x')},
      {chinese, chinese},
      {"a*?\"<>|b", "a*?\"<>|b"},
      {"c\xc2\x85\xc2\x9f"
       "d\xc2\xa0",
       "cd\xc2\xa0"},  // U+0085, U+009F dropped
      {"", "attachment.bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proposed_attachment_name(c.name), c.proposed) << c.name;
  }
  std::string expected_colons;
  for (char ch : colons) {
    if (ch != ':') expected_colons += ch;
  }
  ASSERT_EQ(expected_colons.size(), 170u);
  EXPECT_EQ(sanitize_attachment_filename(colons), expected_colons);
  EXPECT_EQ(sanitize_attachment_filename(std::string(181, 'y') + ":z"), std::string(180, 'y'));
}

TEST(CenterAttachmentRequest, OnlyAttachmentsMayBeSaved) {
  struct Case {
    RequestMethod method;
    std::string path;
    std::map<std::string, std::string> query;
    bool allowed;
  };
  // A request to save must be a GET, either on a message's attachment path or on /outbound with
  // both id and attachment in the query. An additional key such as trash does not matter; leaving
  // out either of the two does.
  const std::vector<Case> cases = {
      {RequestMethod::GET, "/messages/6f1c1d0e6a3b4c619a537f6f0b6d2a11/attachments/0", {}, true},
      {RequestMethod::POST, "/messages/6f1c1d0e6a3b4c619a537f6f0b6d2a11/attachments/0", {}, false},
      {RequestMethod::GET, "/outbound", {{"id", "x"}, {"attachment", "0"}}, true},
      {RequestMethod::GET,
       "/outbound",
       {{"id", "x"}, {"attachment", "0"}, {"trash", "true"}},
       true},
      {RequestMethod::GET, "/outbound", {{"id", "x"}}, false},
      {RequestMethod::GET, "/outbound", {{"attachment", "0"}}, false},
      {RequestMethod::GET, "/messages", {}, false},
  };
  for (const auto& c : cases) {
    CenterRequest request;
    request.method = c.method;
    request.path = c.path;
    request.query = c.query;
    auto checked = check_attachment_request(request);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.path;
    if (!checked) {
      EXPECT_EQ(checked.error().code, "INVALID_ARGUMENT") << c.path;
    }
  }
}

}  // namespace
}  // namespace kiv::center
