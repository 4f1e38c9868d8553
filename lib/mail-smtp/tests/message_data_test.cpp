/*
 * Checks the text handling around the SMTP DATA command: removing Bcc fields from a raw message,
 * encoding the result for the wire, and splitting the server's replies. On the way out,
 * transmitted_copy comes first and encode_data second, while assemble_outgoing_message takes the
 * recipients from the raw text, because the copy no longer holds the Bcc addresses. ReplyParser
 * works apart from these and carries unread bytes and a broken state from one call to the next.
 */
#include "mail-smtp/message_data.h"

#include <gtest/gtest.h>

#include "mail-smtp/address.h"
#include "mail-smtp/reply.h"

namespace kiv::smtp {
namespace {

TEST(TransmittedCopy, BccFieldsAreDroppedWithTheirContinuations) {
  struct Case {
    std::string raw;
    std::string expected;
  };
  // The field name matches in any case but only as a whole, so Bcc-Note stays. Lines that start
  // with a space or tab go with the field they continue, and nothing after the empty line is
  // removed.
  const std::vector<Case> cases = {
      {"From: a\r\nBcc: x@y\r\nTo: b\r\n\r\nbody", "From: a\r\nTo: b\r\n\r\nbody"},
      {"From: a\r\nBCC: x@y,\r\n\tz@y\r\n  w@y\r\nTo: b\r\n\r\nbody",
       "From: a\r\nTo: b\r\n\r\nbody"},
      {"bcc: x@y\r\nFrom: a\r\n\r\n", "From: a\r\n\r\n"},
      {"From: a\r\nBcc-Note: keep\r\nNo colon line\r\n\r\nb",
       "From: a\r\nBcc-Note: keep\r\nNo colon line\r\n\r\nb"},
      // LF-only header block: CR LF on the wire, body line ends untouched.
      {"From: a\nBcc: x\nTo: b\n\nline1\nline2\n", "From: a\r\nTo: b\r\n\r\nline1\nline2\n"},
      {"From: a\r\nTo: b\r\n\r\nBcc: in body\r\n", "From: a\r\nTo: b\r\n\r\nBcc: in body\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = transmitted_copy(c.raw);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.expected);
  }
  auto none = transmitted_copy("From: a\r\nTo: b\r\nno empty line");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), mail::MailError::parse("Missing MIME header boundary"));
}

// The copy the server receives and the envelope read the same lines: a
// line the wire would show as a Bcc field is stripped, and its addresses
// are still delivered to.
TEST(TransmittedCopy, AgreesWithTheEnvelopeAndTheWireOnLineEnds) {
  struct Case {
    std::string raw;
    std::string wire;  // encode_data of the transmitted copy
    std::vector<std::string> recipients;
  };
  const std::vector<Case> cases = {
      {"From: a@x.test\r\nTo: b@x.test\r\nSubject: hi\rBcc: x@y.test\r\n\r\nbody",
       "From: a@x.test\r\nTo: b@x.test\r\nSubject: hi\r\n\r\nbody\r\n.\r\n",
       {"b@x.test", "x@y.test"}},
      {"From: a@x.test\rTo: b@x.test\rBcc: x@y.test,\r\tz@y.test\r\rbody\rBcc: in body",
       "From: a@x.test\r\nTo: b@x.test\r\n\r\nbody\r\nBcc: in body\r\n.\r\n",
       {"b@x.test", "x@y.test", "z@y.test"}},
      {"From: a@x.test\r\nTo: b@x.test\r\nBcc : x@y.test\r\nbcc\t:z@y.test\r\n\r\nbody",
       "From: a@x.test\r\nTo: b@x.test\r\n\r\nbody\r\n.\r\n",
       {"b@x.test", "x@y.test", "z@y.test"}},
      {"From: a@x.test\nBcc: x@y.test\n\rTo: b@x.test\n\nbody",  // LF CR: two line ends
       "From: a@x.test\r\n\r\nTo: b@x.test\r\n\r\nbody\r\n.\r\n",
       {"x@y.test"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto copy = transmitted_copy(c.raw);
    ASSERT_TRUE(copy);
    // The copy may still hold mixed line ends in its body, so the comparison is made on the
    // encoded form that the server gets.
    EXPECT_EQ(encode_data(*copy), c.wire);
    auto envelope = assemble_outgoing_message(c.raw);
    ASSERT_TRUE(envelope) << envelope.error().detail;
    EXPECT_EQ(envelope->recipients, c.recipients);
  }
  auto bare_cr_only = transmitted_copy("From: a\rTo: b\rno empty line");
  ASSERT_FALSE(bare_cr_only);
  EXPECT_EQ(bare_cr_only.error(), mail::MailError::parse("Missing MIME header boundary"));
}

TEST(EncodeData, LineEndsDotsAndTerminator) {
  struct Case {
    std::string in;
    std::string out;
  };
  // CR LF, a lone CR and a lone LF each become one CR LF, so "\r\r\n" counts as two line ends. A
  // dot at the start of a line is doubled, turning ".." into "...", while the dot in "x.y" stays
  // single. A final line end is added only where it is missing, before the closing dot line.
  const std::vector<Case> cases = {
      {"a\r\nb", "a\r\nb\r\n.\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"a\nb\n", "a\r\nb\r\n.\r\n"},
      {"a\rb", "a\r\nb\r\n.\r\n"},
      {"a\r\r\nb", "a\r\n\r\nb\r\n.\r\n"},
      {".x\r\n.\r\n..\r\n", "..x\r\n..\r\n...\r\n.\r\n"},
      {"a\n.\nb", "a\r\n..\r\nb\r\n.\r\n"},  // a bare-LF "." line cannot end the data early
      {"a\r\n.\rb", "a\r\n..\r\nb\r\n.\r\n"},
      {"", "\r\n.\r\n"},
      {"x.y\r\n", "x.y\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(encode_data(c.in), c.out);
  }
}

TEST(ReplyParser, SplitsRepliesAcrossPieces) {
  ReplyParser p;
  p.feed("250-mx\r\n250-SIZE 10\r");
  auto r = p.next();
  ASSERT_TRUE(r);
  // The result has two layers: an error means a malformed reply, while success with nothing inside
  // means more bytes are needed. Here the piece ends between CR and LF.
  EXPECT_FALSE(*r);
  p.feed("\n250 OK\r\n354");
  r = p.next();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->code, 250);
  EXPECT_EQ((*r)->lines, (std::vector<std::string>{"mx", "SIZE 10", "OK"}));
  // The "354" of the next reply stays in the buffer and is completed by the next feed, whose line
  // ends in a bare LF.
  EXPECT_EQ(p.buffered(), 3u);
  p.feed(" go\n");
  r = p.next();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->code, 354);
  EXPECT_EQ((*r)->text(), "go");
  p.feed("220\r\n");
  r = p.next();
  ASSERT_TRUE(r && *r);
  // A code without text yields one empty line, not an empty list.
  EXPECT_TRUE((*r)->lines == std::vector<std::string>{""});
}

TEST(ReplyParser, RefusesMalformedRepliesForGood) {
  // Refused are codes that are not three digits or start with 1 or 6, a wrong character after the
  // code, and a code that changes between the lines of one reply.
  for (const char* bad :
       {"25 x\r\n", "abc\r\n", "250x\r\n", "250-a\r\n251 b\r\n", "150 x\r\n", "650 x\r\n"}) {
    SCOPED_TRACE(bad);
    ReplyParser p;
    p.feed(bad);
    auto r = p.next();
    // The first call may only report an incomplete reply, so a second one gives the parser the
    // chance to reach the bad line.
    if (r && !*r) r = p.next();
    EXPECT_FALSE(r);
    p.feed("250 ok\r\n");
    EXPECT_FALSE(p.next());  // stays broken
  }
  // Each limit is passed by one: 17 bytes without a line end against 16, then four lines against
  // 3.
  ReplyParser small({16, 3});
  small.feed(std::string(17, '2'));
  EXPECT_FALSE(small.next());
  ReplyParser lines({16, 3});
  lines.feed("250-a\r\n250-b\r\n250-c\r\n250 d\r\n");
  EXPECT_FALSE(lines.next());
}

}  // namespace
}  // namespace kiv::smtp
