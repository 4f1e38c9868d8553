// The shared pieces of the tools: message lines (sender fallback, missing
// date, previews cut at 80 characters, not bytes), the thread_context text
// in each of its forms and failures, and the read tracking of the turn's
// source wrapper (first sight once, found messages only, answers
// unchanged).
#include "mail-ai/chat/tools/thread_context.h"

#include <gtest/gtest.h>

#include "mail-ai/tests/chat/tools/tools_harness.h"

namespace kiv::ai {
namespace {

using testing::entry;
using testing::mail_text;
using testing::ScriptedSource;

TEST(ToolMessageLines, Fields) {
  // An empty sender name falls back to the address, and a missing date is written as "-".
  ThreadEntry no_name = entry("a");
  no_name.from_name.clear();
  no_name.received_at.reset();
  // The line break in the subject is kept as it is, so one entry can cover two lines of the
  // result.
  ThreadEntry long_preview = entry("b", "Line\nbreak");
  long_preview.preview = std::string(100, 'p');
  ThreadEntry wide = entry("c");
  std::string han;
  // A hundred three-byte characters are 300 bytes. The expected 80 characters take 240 of them,
  // while a cut at 80 bytes would split the 27th character.
  for (int i = 0; i < 100; ++i) han += "字";
  wide.preview = han;
  EXPECT_EQ(format_message_lines({no_name, long_preview, wide}),
            (std::vector<std::string>{
                "[a] - | ann@example.test | Budget | preview",
                "[b] 2026-12-01T10:00:00Z | Ann | Line\nbreak | " + std::string(80, 'p'),
                "[c] 2026-12-01T10:00:00Z | Ann | Budget | " + han.substr(0, 80 * 3),
            }));
  EXPECT_TRUE(format_message_lines({}).empty());
}

TEST(ToolThreadContext, Forms) {
  ScriptedSource source;
  // Nothing is left of this subject once the prefix is gone, so there is no term to search with
  // and the listing must not be queried, as the empty queries below confirm.
  source.messages["solo"] = mail_text("a@x.test", "Re:", "x");
  source.messages["m1"] = mail_text("a@x.test", "RE: Fwd: Budget", "x");

  auto solo = build_thread_context(source, "solo");
  ASSERT_TRUE(solo);
  EXPECT_EQ(*solo, "<tool_result tool=\"thread_context\">\n(无主题，无线索)\n</tool_result>");
  EXPECT_TRUE(source.queries.empty());

  // The listing holds just the message asked about, which is left out of its own context.
  source.listed = std::vector<ThreadEntry>{entry("m1")};
  auto alone = build_thread_context(source, "m1");
  ASSERT_TRUE(alone);
  EXPECT_EQ(*alone, "<tool_result tool=\"thread_context\">\n(无其他同主题邮件)\n</tool_result>");
  ASSERT_EQ(source.queries.size(), 1u);
  // Both prefixes are stripped before the search, leaving "Budget" as the single term. The other
  // filters stay open, and the limit of 10 bounds the listing.
  const ThreadQuery& q = source.queries[0];
  EXPECT_EQ(q.terms, (std::vector<std::string>{"Budget"}));
  EXPECT_TRUE(q.senders.empty() && q.recipients.empty() && q.subjects.empty());
  EXPECT_EQ(q.mailbox_id, std::nullopt);
  EXPECT_EQ(q.limit, 10u);
  EXPECT_FALSE(q.attachments_only);

  // The message itself sits in the middle here. It is dropped and the others keep the order of the
  // listing, m3 before m2.
  source.listed = std::vector<ThreadEntry>{entry("m3"), entry("m1"), entry("m2")};
  auto others = build_thread_context(source, "m1");
  ASSERT_TRUE(others);
  EXPECT_EQ(*others,
            "<tool_result tool=\"thread_context\">\n"
            "[m3] 2026-12-01T10:00:00Z | Ann | Budget | preview\n"
            "[m2] 2026-12-01T10:00:00Z | Ann | Budget | preview\n</tool_result>");

  EXPECT_EQ(build_thread_context(source, "gone").error(), ai_error_new("NOT_FOUND", "邮件不存在"));
  source.messages["down"] = std::unexpected(std::string("store closed"));
  EXPECT_EQ(build_thread_context(source, "down").error(),
            ai_error_new("AI_UNAVAILABLE", "store closed"));
  // m1 still loads, so this failure comes from the second step, the thread listing. Both steps
  // report the source's own text under AI_UNAVAILABLE.
  source.listed = std::unexpected(std::string("cross-mailbox query denied"));
  EXPECT_EQ(build_thread_context(source, "m1").error(),
            ai_error_new("AI_UNAVAILABLE", "cross-mailbox query denied"));
}

TEST(ToolReadTracking, RecordsWhatReachesTheModel) {
  ScriptedSource inner;
  inner.messages["m1"] = mail_text("a@x.test", "Budget", "x");
  inner.messages["down"] = std::unexpected(std::string("no"));
  ReadMessageIds read;
  // The wrapper works on inner and read themselves, so changes the test makes to inner later show
  // through it, and recorded ids can be read from outside.
  ChatToolsMessageSource source(inner, read);

  inner.listed = std::vector<ThreadEntry>{entry("m2"), entry("m1")};
  ThreadQuery q;
  q.terms = {"Budget"};
  auto first = source.load_thread(q);
  // The second listing brings the same two ids again; the snapshot must still hold them once, in
  // the order of the listing.
  auto second = source.load_thread(q);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *inner.listed);
  EXPECT_EQ(read.snapshot(), (std::vector<std::string>{"m2", "m1"}));

  // value() first requires that the call succeeded, then the empty optional says nothing was
  // found. The next line checks a real error instead. Neither may leave an id behind.
  EXPECT_FALSE(source.load_message("gone").value());
  EXPECT_FALSE(source.load_message("down"));
  inner.listed = std::unexpected(std::string("denied"));
  EXPECT_FALSE(source.load_thread(q));
  EXPECT_EQ(read.snapshot(), (std::vector<std::string>{"m2", "m1"}));

  inner.messages["m3"] = mail_text("a@x.test", "Other", "y");
  auto loaded = source.load_message("m3");
  // Two layers are unwrapped: the expected for the call and the optional for the message.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, *inner.messages["m3"].value());
  // m1 is already known and keeps its second place; it is not moved behind m3.
  record_read_message(read, "m1");
  EXPECT_EQ(read.snapshot(), (std::vector<std::string>{"m2", "m1", "m3"}));

  EXPECT_EQ(source.resolve_account(), inner.mailbox);
  // Changed after the wrapper was built, so the answer must be asked from inner at the time of the
  // call.
  inner.drafts = false;
  EXPECT_FALSE(source.supports_drafts());
  EXPECT_TRUE(source.reserved_list().empty());
}

}  // namespace
}  // namespace kiv::ai
