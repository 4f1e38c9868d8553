// The mailbox tools over a real store file read through a read-only
// connection, as a chat turn reads it: search terms and operators match
// literally ("100%" is not a pattern), only the bound account is listed or
// read, unread summary follows the stored flags, thread context finds the
// thread by its subject, read_mail and draft_reply change nothing in the
// store (no flag, no row), a draft answers the stored sender, and every
// message handed out is noted once.
#include <gtest/gtest.h>

#include "app/ai/settings/source.h"
#include "app/tests/accounts/account_builders.h"
#include "base/json.h"
#include "mail-ai/chat/tools/executor.h"
#include "mail-ai/chat/tools/thread_context.h"
#include "mail-ai/tests/chat/tools/tools_harness.h"
#include "mail-core/content/mime.h"
#include "mail-core/store/accounts.h"
#include "mail-core/tests/store/fixture.h"

namespace kiv::app {
namespace {

using ai::DispatchFailed;
using ai::DispatchSucceeded;

// All messages share the same Date header, which lets a test derive the expected date from any one
// of them.
std::string raw_mail(const std::string& from, const std::string& subject, const std::string& body,
                     const std::string& type = "text/plain") {
  return "From: " + from + "\r\nTo: me@example.test\r\nSubject: " + subject +
         "\r\nDate: Tue, 01 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: " + type +
         "; charset=utf-8\r\n\r\n" + body;
}

class AssistantToolsStore : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    // The base fixture has to run first, since it supplies the store that the following lines
    // fill.
    StoreTest::SetUp();
    for (const auto& a : {testing::example_account("acc"), testing::example_account("acc2")}) {
      ASSERT_TRUE(store::store_upsert_account(store(), a));
    }
    store::testing::add_folder(store(), "f1", "acc", "INBOX");
    store::testing::add_folder(store(), "f2", "acc2", "INBOX");
    struct Row {
      const char* id;
      const char* account;
      const char* folder;
      int uid;
      const char* subject;
      const char* name;
      const char* addr;
      const char* to;
      bool seen;
      bool attachments;
      std::string raw;
    };
    // The rows are chosen as near misses. M1 and M2 differ in "100%" and "1000", which a "%"
    // wildcard would not tell apart; M3 has no sender name and an HTML body; M4 has an underscore
    // in its subject. X1 repeats M1's subject in the other account, so a missing account filter
    // would show up as an extra line.
    const Row rows[] = {
        {"M1", "acc", "f1", 1, "Budget 100% approved", "Ann", "ann@example.test",
         "team@example.test", false, false,
         raw_mail("Ann <ann@example.test>", "Budget 100% approved", "The budget is final.")},
        {"M2", "acc", "f1", 2, "Budget 1000 approved", "Bob", "bob@example.test",
         "board@example.test", true, true,
         raw_mail("Bob <bob@example.test>", "Budget 1000 approved", "Attached.")},
        {"M3", "acc", "f1", 3, "Re: Budget 100% approved", "", "carol@example.test",
         "team@example.test", false, false,
         raw_mail("carol@example.test", "Re: Budget 100% approved",
                  "<p>Agreed, <b>ship</b> it.</p>", "text/html")},
        {"M4", "acc", "f1", 4, "Lunch_plan", "Dan", "dan@example.test", "team@example.test", true,
         false, raw_mail("Dan <dan@example.test>", "Lunch_plan", "Noon.")},
        {"X1", "acc2", "f2", 9, "Budget 100% approved", "Eve", "eve@example.test",
         "team@example.test", false, false,
         raw_mail("Eve <eve@example.test>", "Budget 100% approved", "Other mailbox.")},
    };
    for (const Row& r : rows) {
      store::testing::add_message(store(), {.id = r.id,
                                            .account = r.account,
                                            .folder = r.folder,
                                            .uid = r.uid,
                                            .subject = r.subject,
                                            .from_name = r.name,
                                            .from_addr = r.addr,
                                            .to_addr = r.to,
                                            .date = "2026-12-01T10:00:00Z",
                                            .seen = r.seen,
                                            .preview = std::string("preview of ") + r.id});
      // The raw bytes and the attachment flag are set in a second step, after the row exists.
      auto stmt = store::prepare(
          store(), "UPDATE messages SET raw = ?1, has_attachments = ?2 WHERE id = ?3");
      ASSERT_TRUE(stmt);
      const std::vector<std::uint8_t> bytes(r.raw.begin(), r.raw.end());
      ASSERT_TRUE(stmt->bind_blob(1, bytes).bind_int(2, r.attachments).bind_text(3, r.id).run());
    }
    auto reader = store::open_store_connection(db_path());
    ASSERT_TRUE(reader) << mail::format_mail_error(reader.error());
    reader_.emplace(std::move(*reader));
    // Bound to "acc" alone, which is why X1 in "acc2" must stay out of the results below.
    app_source_.emplace("acc", *reader_);
    source_.emplace(*app_source_, read_);
  }

  // Runs one tool call from JSON text. Text that does not parse is recorded as a failure and
  // replaced by a null value, so the call still returns a result instead of dereferencing an
  // error.
  ai::HostToolResult run(std::string_view tool, std::string_view arguments) {
    auto parsed = json::parse_strict(arguments);
    EXPECT_TRUE(parsed) << arguments;
    const ai::ChatToolContext context{.source = *source_,
                                      .account_id = "acc",
                                      .principal = "owner@example.test",
                                      .events = events_,
                                      .drafts = &drafts_,
                                      .turn_time = 1767225600};
    return ai::execute_assistant_tool(tool, parsed ? *parsed : json::Value(), context);
  }
  // For calls that should succeed: any other outcome is recorded with its reason, and the empty
  // string returned then fails the caller's comparison as well.
  std::string text(std::string_view tool, std::string_view arguments) {
    auto result = run(tool, arguments);
    if (auto* ok = std::get_if<DispatchSucceeded>(&result)) return ok->result.get<std::string>();
    ADD_FAILURE() << tool << " " << arguments << ": "
                  << (std::holds_alternative<DispatchFailed>(result)
                          ? std::get<DispatchFailed>(result).reason
                          : "other");
    return {};
  }
  // The counterpart of text for calls that should be refused; it returns the refusal's reason.
  std::string reason(std::string_view tool, std::string_view arguments) {
    auto result = run(tool, arguments);
    if (auto* no = std::get_if<DispatchFailed>(&result)) return no->reason;
    ADD_FAILURE() << tool << " " << arguments << " succeeded";
    return {};
  }
  // Every message row's id, flags and the number of rows of each table the
  // tools could write to.
  std::string store_state() {
    // Covers both accounts, with the digits for seen, flagged and deleted after each id. The inner
    // ORDER BY keeps the string comparable between calls.
    auto stmt = store::prepare(
        store(),
        "SELECT group_concat(id || ':' || seen || flagged || deleted, ',') || '|' || "
        "(SELECT count(*) FROM local_drafts) || '|' || (SELECT count(*) FROM pending_ops) FROM "
        "(SELECT * FROM messages ORDER BY id)");
    EXPECT_TRUE(stmt);
    if (!stmt) return {};
    auto v = store::first_row(*stmt, [](store::Statement& r) { return r.text(0); });
    // The outer level is the query's success and the inner one the row's presence; if either is
    // missing the result is an empty string.
    return v && *v ? **v : std::string();
  }

  // The connection, the account source and the recording source each build on the one before, so
  // SetUp fills them in this order and destruction runs in reverse.
  std::optional<store::MailStore> reader_;
  std::optional<AppMessageSource> app_source_;
  ai::ReadMessageIds read_;
  std::optional<ai::ChatToolsMessageSource> source_;
  ai::testing::RecordingEvents events_;
  ai::testing::RecordingDrafts drafts_;
};

const char* kLine1 = "[M1] 2026-12-01T10:00:00Z | Ann | Budget 100% approved | preview of M1";
const char* kLine2 = "[M2] 2026-12-01T10:00:00Z | Bob | Budget 1000 approved | preview of M2";
// M3 has an empty sender name, so its address stands in the sender column.
const char* kLine3 =
    "[M3] 2026-12-01T10:00:00Z | carol@example.test | Re: Budget 100% approved | preview of M3";

std::string wrapped(std::string_view tool, std::string_view body) {
  return "<tool_result tool=\"" + std::string(tool) + "\">\n" + std::string(body) +
         "\n</tool_result>";
}

TEST_F(AssistantToolsStore, SearchMatchesLiterallyInItsOwnMailbox) {
  struct Case {
    std::string query;
    std::vector<const char*> lines;
  };
  // Each query would give other lines if it were read as a pattern. "100%" must skip M2, "L_nch"
  // must not match "Lunch", and "_" finds just the subject that contains one. In "to:board@
  // budget" both terms must hold, which leaves M2, and in "subject:re: 100%" the second colon
  // belongs to the search text.
  const Case cases[] = {
      {"100%", {kLine3, kLine1}},
      {"budget", {kLine3, kLine2, kLine1}},
      {"FROM:ANN", {kLine1}},
      {"to:board@ budget", {kLine2}},
      {"has:attachment", {kLine2}},
      {"subject:re: 100%", {kLine3}},
      {"L_nch", {}},
      {"_", {"[M4] 2026-12-01T10:00:00Z | Dan | Lunch_plan | preview of M4"}},
      {"Lunch_plan", {"[M4] 2026-12-01T10:00:00Z | Dan | Lunch_plan | preview of M4"}},
  };
  for (const Case& c : cases) {
    std::string body;
    // No match has a text of its own; otherwise a line with the count comes before the messages.
    if (c.lines.empty()) {
      body = "(无匹配邮件)";
    } else {
      body = "共 " + std::to_string(c.lines.size()) + " 条:";
      for (const char* line : c.lines) body += std::string("\n") + line;
    }
    // The query goes through the JSON writer, so its special characters need no escaping by hand.
    EXPECT_EQ(text("search_mails", json::Value{{"query", c.query}}.dump()),
              wrapped("search_mails", body))
        << c.query;
  }
  // The second account exists and has a matching message, but naming it is refused outright
  // instead of being ignored.
  EXPECT_EQ(reason("search_mails", R"({"query":"budget","accountId":"acc2"})"),
            "AI_UNAVAILABLE: cross-mailbox query denied");
  // A limit of 0 is raised to 1, so the first of the three matches is returned.
  EXPECT_EQ(text("search_mails", R"({"query":"budget","limit":0})"),
            wrapped("search_mails", std::string("共 1 条:\n") + kLine3));
  // "100%" notes M3 and M1, "budget" adds M2 and "_" adds M4; repeats add nothing, and X1 never
  // appears.
  EXPECT_EQ(read_.snapshot(), (std::vector<std::string>{"M3", "M1", "M2", "M4"}));
}

TEST_F(AssistantToolsStore, ReadingChangesNothing) {
  const std::string before = store_state();
  // M2 and M4 are stored as seen, the other three as unread.
  EXPECT_EQ(before, "M1:000,M2:100,M3:000,M4:100,X1:000|0|0");
  // Takes the expected date from the mail parser, so the test does not fix its format. The sender
  // and body given here have no effect on it.
  auto parsed = mail::parse_message_summary(raw_mail("carol@example.test", "x", "", "text/html"));
  ASSERT_TRUE(parsed && parsed->date);
  // The empty sender name leaves two spaces before the address, and the HTML body comes out as
  // plain text with its tags removed.
  EXPECT_EQ(
      text("read_mail", R"({"messageId":"M3"})"),
      wrapped("read_mail", "主题: Re: Budget 100% approved\n发件人:  <carol@example.test>\n日期: " +
                               *parsed->date + "\n\nAgreed, ship it."));
  EXPECT_EQ(reason("read_mail", R"({"messageId":"X1"})"),
            "AI_UNAVAILABLE: cross-mailbox message denied");
  // X1 is unread too, but it belongs to the other account, so the count is 2.
  EXPECT_EQ(text("unread_summary", "{}"),
            wrapped("unread_summary", std::string("未读 2 条:\n") + kLine3 + "\n" + kLine1));
  // The "Re: " is disregarded when subjects are compared, so M3 leads to M1. M3 itself is not
  // listed, nor is X1 with the same subject.
  EXPECT_EQ(text("thread_context", R"({"messageId":"M3"})"), wrapped("thread_context", kLine1));
  const std::string confirmation = text("draft_reply", R"({"messageId":"M3","body":"Shipping."})");
  EXPECT_NE(confirmation.find("收件人锁定为 carol@example.test。"), std::string::npos);
  ASSERT_EQ(drafts_.saved.size(), 1u);
  EXPECT_EQ(drafts_.saved[0].second.to, "carol@example.test");
  // The stored subject already starts with "Re: ", and the prefix is not doubled.
  EXPECT_EQ(drafts_.saved[0].second.subject, "Re: Budget 100% approved");
  // The call gives no quotePolicy, and the text of the stored mail is then added below the new
  // body, already reduced from HTML.
  EXPECT_EQ(drafts_.saved[0].second.body, "Shipping.\n\n:\nAgreed, ship it.");
  EXPECT_EQ(store_state(), before);
  // The unread summary hands the model every listed message, read or not.
  EXPECT_EQ(read_.snapshot(), (std::vector<std::string>{"M3", "M4", "M2", "M1"}));
}

}  // namespace
}  // namespace kiv::app
