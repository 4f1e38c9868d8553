// Reply composition from the answered message: the recipient is its From
// address (never Reply-To), one "Re: ", the 500-character quote counted in
// characters, the quote policy's exact "none", HTML-only and body-less
// mail, a decoded subject that would break the header into lines, and
// the failures.
#include "mail-ai/chat/tools/reply_draft.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mail-ai/tests/chat/tools/tools_harness.h"

namespace kiv::ai {
namespace {

using testing::mail_text;
using testing::ScriptedSource;

// The message text is the same in each test here, so composed bodies differ through their quote
// alone. Leaving out the policy passes nullopt, the case the named policies are compared with.
DraftReplyArgs reply(std::string id, std::optional<std::string> policy = std::nullopt) {
  return DraftReplyArgs{std::move(id), "Thanks, will do.", std::move(policy)};
}

TEST(ReplyDraft, FieldsAndQuotePolicy) {
  ScriptedSource source;
  // The spaces after the angle bracket must not reach the recipient, and both prefixes must go
  // before the new one is added: "RE: FW: Budget" becomes "Re: Budget", not "Re: RE: FW: Budget".
  // The display name heads the quote.
  source.messages["m1"] =
      mail_text("Ann Lee <  ann@example.test>", "RE: FW: Budget", "Numbers inside.", "text/plain",
                "Reply-To: other@example.test\r\n");
  auto full = compose_reply_draft(source, reply("m1"));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(*full, (ReplyDraftFields{.inReplyTo = "m1",
                                     .to = "ann@example.test",
                                     .subject = "Re: Budget",
                                     .quoted = "Ann Lee:\nNumbers inside.",
                                     .body = "Thanks, will do.\n\nAnn Lee:\nNumbers inside."}));
  // The policy is matched by exact spelling. Other case, unknown words and the empty string give
  // the same quote as no policy at all.
  for (const char* policy : {"None", "NONE", "full", "brief", ""}) {
    EXPECT_EQ(compose_reply_draft(source, reply("m1", policy))->quoted, full->quoted) << policy;
  }
  auto none = compose_reply_draft(source, reply("m1", "none"));
  ASSERT_TRUE(none);
  // Without a quote the body is the bare text, with no blank line or sender heading left at its
  // end.
  EXPECT_EQ(none->quoted, "");
  EXPECT_EQ(none->body, "Thanks, will do.");
  // One load for the first draft, five in the loop and one for "none" make seven, so composing a
  // draft loads its message once.
  EXPECT_EQ(source.loads, (std::vector<std::string>(7, "m1")));
}

TEST(ReplyDraft, QuoteLengthAndSources) {
  ScriptedSource source;
  std::string han;
  // This character takes three bytes in UTF-8, so a cut after 500 bytes would fall inside the
  // 167th character.
  for (int i = 0; i < 10000; ++i) han += "汉";
  source.messages["long"] = mail_text("Bo <bo@example.test>", "Plan", han);
  // With no display name the heading is a lone colon and the address is not put in its place. The
  // empty subject still gets its prefix.
  source.messages["html"] = mail_text("bo@example.test", "", "<p>Hi <b>there</b></p>", "text/html");
  // The only part is an attachment, so there is no text to quote. That is no failure: the heading
  // stands with nothing after it.
  source.messages["bare"] =
      "From: Bo <bo@example.test>\r\nSubject: Files\r\nMIME-Version: 1.0\r\n"
      "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
      "filename=a.bin\r\n\r\nAAAA";
  auto cut = compose_reply_draft(source, reply("long"));
  ASSERT_TRUE(cut);
  // substr counts bytes, so 500 characters are 1500 bytes. The heading line is not part of the
  // 500.
  EXPECT_EQ(cut->quoted, "Bo:\n" + han.substr(0, 500 * 3));
  auto html = compose_reply_draft(source, reply("html"));
  ASSERT_TRUE(html);
  EXPECT_EQ(html->quoted, ":\nHi there");
  EXPECT_EQ(html->subject, "Re: ");
  auto bare = compose_reply_draft(source, reply("bare"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->quoted, "Bo:\n");
  EXPECT_EQ(bare->body, "Thanks, will do.\n\nBo:\n");
}

// A subject whose encoded words decode to line breaks or NUL gives a
// reply subject on one line: the draft must stay sendable.
TEST(ReplyDraft, SubjectLineBreaksAndNulBecomeSpaces) {
  // Text after a decoded break stays in the subject as plain words instead of starting a header
  // line of its own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"=?utf-8?b?U3RhdHVzDQpCY2M6IG1hbGxvcnlAZXZpbC50ZXN0?=",
       "Re: Status  Bcc: mallory@evil.test"},
      {"=?utf-8?b?Rmlyc3QKU2Vjb25kDVRoaXJk?=", "Re: First Second Third"},
      {"=?utf-8?b?QQBC?=", "Re: A B"},
      {"=?utf-8?b?DQpSRTogUGxhbg0K?=", "Re: Plan"},
  };
  for (const auto& [encoded, subject] : cases) {
    SCOPED_TRACE(encoded);
    ScriptedSource source;
    source.messages["m"] = mail_text("Eve <eve@evil.test>", encoded, "Hi.");
    auto draft = compose_reply_draft(source, reply("m"));
    ASSERT_TRUE(draft) << draft.error().message;
    EXPECT_EQ(draft->subject, subject);
    // The recipient still comes from the From header, whatever the subject holds.
    EXPECT_EQ(draft->to, "eve@evil.test");
  }
}

TEST(ReplyDraft, Failures) {
  ScriptedSource source;
  // A stored error stands for a source that fails, and its text is passed on under AI_UNAVAILABLE.
  // The id "gone" has no entry, so the source succeeds without a message, which gives NOT_FOUND.
  source.messages["down"] = std::unexpected(std::string("cross-mailbox message denied"));
  EXPECT_EQ(compose_reply_draft(source, reply("down")).error(),
            ai_error_new("AI_UNAVAILABLE", "cross-mailbox message denied"));
  EXPECT_EQ(compose_reply_draft(source, reply("gone")).error(),
            ai_error_new("NOT_FOUND", "邮件不存在"));
  EXPECT_EQ(format_pair_text("PARSE", "failed to parse MIME"), "PARSE: failed to parse MIME");
  // The separator is written even between two empty strings.
  EXPECT_EQ(format_pair_text("", ""), ": ");
}

}  // namespace
}  // namespace kiv::ai
