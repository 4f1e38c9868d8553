/*
 * Checks how a reply's recipients and its threading headers are derived from the raw bytes of the
 * original message. Each input is a header block that a small helper turns into a complete
 * message, and the results are compared as exact strings, including case, separators and folding.
 * Failures are checked by their detail text, which keeps an unreadable message apart from one that
 * merely lacks an identity. The rule for a single message identity is also tested directly.
 */
#include "mail-core/content/reply_headers.h"

#include <gtest/gtest.h>

namespace kiv::mail {
namespace {

// Every header passed in must end with its own CRLF; the CRLF added here then forms the blank line
// that separates headers from body.
std::string msg(const std::string& headers) { return headers + "\r\nbody\r\n"; }

TEST(ReplyHeaders, Recipients) {
  struct Case {
    const char* name;
    std::string headers;
    bool all;
    ReplyRecipients expected;
  };
  // Expected values are the To list, then the Cc list. In the case that dedups across lists, ann
  // comes first as the sender, bob follows from To, the second ann and the differently cased BOB
  // are dropped, me is left out as the own address, and only dan remains for Cc.
  const Case cases[] = {
      {"plain reply goes to the sender",
       "From: Ann <ann@a.test>\r\nTo: me@m.test\r\n",
       false,
       {"ann@a.test", ""}},
      {"reply-to wins",
       "From: ann@a.test\r\nReply-To: list@l.test\r\nTo: me@m.test\r\n",
       false,
       {"list@l.test", ""}},
      {"empty group reply-to falls back to from",
       "From: ann@a.test\r\nReply-To: nobody:;\r\nTo: me@m.test\r\n",
       false,
       {"ann@a.test", ""}},
      {"own message goes to its recipients",
       "From:  ME@M.test \r\nTo: bob@b.test, Carl <carl@c.test>\r\n",
       false,
       {"bob@b.test, carl@c.test", ""}},
      {"own address never a recipient",
       "From: ann@a.test\r\nTo: me@m.test, bob@b.test\r\n",
       true,
       {"ann@a.test, bob@b.test", ""}},
      {"reply all dedups across lists",
       "From: ann@a.test\r\nTo: bob@b.test, ann@a.test\r\nCc: BOB@b.test, dan@d.test, "
       "me@m.test\r\n",
       true,
       {"ann@a.test, bob@b.test", "dan@d.test"}},
      {"same address twice in one header",
       "From: ann@a.test\r\nTo: x@x.test, X@x.test\r\n",
       true,
       {"ann@a.test, x@x.test", ""}},
      {"groups flattened, letter case kept",
       "From: ann@a.test\r\nTo: team: Bob <Bob@B.test>, carl@c.test;\r\n",
       true,
       {"ann@a.test, Bob@B.test, carl@c.test", ""}},
      {"last header counts", "From: old@o.test\r\nFrom: new@n.test\r\n", false, {"new@n.test", ""}},
  };
  for (const auto& c : cases) {
    // The own address is given with padding and in another letter case throughout, so cases that
    // exclude it also prove that the comparison trims and ignores case.
    auto r = reply_addresses_from_raw(msg(c.headers), " me@M.TEST ", c.all);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
  EXPECT_EQ(reply_addresses_from_raw("", "me@m.test", false).error().detail,
            "Invalid original message");
}

std::string ids(int from, int count) {
  std::string out;
  // Each identity brings its own leading space, so the result can follow "References:" directly.
  for (int i = from; i < from + count; ++i) out += " <r" + std::to_string(i) + "@x.test>";
  return out;
}

TEST(ReplyHeaders, References) {
  auto plain = reply_references_from_raw(msg("From: a@a.test\r\nMessage-ID: <m1@x.test>\r\n"));
  EXPECT_EQ(*plain, "In-Reply-To: <m1@x.test>\r\nReferences: <m1@x.test>\r\n");

  // The original header is folded and holds an identity with a space inside. That one is dropped
  // without failing the rest, and the output is folded anew with one identity per line.
  auto chain = reply_references_from_raw(msg(
      "Message-ID: <m2@x.test>\r\nReferences: <r1@x.test>\r\n <bad id@x.test> <r2@x.test>\r\n"));
  EXPECT_EQ(
      *chain,
      "In-Reply-To: <m2@x.test>\r\nReferences: <r1@x.test>\r\n <r2@x.test>\r\n <m2@x.test>\r\n");

  // A message without an identity is no error: there is nothing to refer to, so no headers are
  // produced.
  EXPECT_EQ(*reply_references_from_raw(msg("From: a@a.test\r\n")), "");

  auto forty = reply_references_from_raw(
      msg("Message-ID: <m3@x.test>\r\nReferences:" + ids(0, 40) + "\r\n"));
  std::string expected = "In-Reply-To: <m3@x.test>\r\nReferences: ";
  // Of r0 to r39 the first thirty stay, r0 to r29, and the message's own identity follows as the
  // thirty-first. The CRLF and space after each are the fold before the next.
  for (int i = 0; i < 30; ++i) expected += "<r" + std::to_string(i) + "@x.test>\r\n ";
  expected += "<m3@x.test>\r\n";
  EXPECT_EQ(*forty, expected);

  // The original already lists its own identity last, so it must not be appended a second time.
  auto present = reply_references_from_raw(
      msg("Message-ID: <r1@x.test>\r\nReferences: <r0@x.test> <r1@x.test>\r\n"));
  EXPECT_EQ(*present, "In-Reply-To: <r1@x.test>\r\nReferences: <r0@x.test>\r\n <r1@x.test>\r\n");

  EXPECT_EQ(reply_references_from_raw(msg("Message-ID: <a b@x.test>\r\n")).error().detail,
            "Invalid original message identity");
  EXPECT_EQ(reply_references_from_raw("").error().detail, "Invalid original message");

  // 963 letters plus the seven characters of "@x.test" make 970, the longest identity kept; one
  // more letter and it is dropped. With "References: " and the brackets the longest line is 984
  // characters before its CRLF.
  std::string long970(970 - 7, 'a');
  long970 += "@x.test";
  std::string long971 = "b" + long970;
  auto lengths = reply_references_from_raw(
      msg("Message-ID: <m4@x.test>\r\nReferences: <" + long971 + "> <" + long970 + ">\r\n"));
  EXPECT_EQ(*lengths,
            "In-Reply-To: <m4@x.test>\r\nReferences: <" + long970 + ">\r\n <m4@x.test>\r\n");
}

TEST(ReplyHeaders, MessageIdCheck) {
  // Identities are checked without their angle brackets. Control characters and white space are
  // refused beyond ASCII too, while other non-ASCII letters pass.
  EXPECT_TRUE(is_valid_message_id("a@b"));
  EXPECT_FALSE(is_valid_message_id(""));
  EXPECT_FALSE(is_valid_message_id("a\x7f"));
  EXPECT_FALSE(is_valid_message_id("a\xC2\x85"));      // U+0085
  EXPECT_FALSE(is_valid_message_id("a\xE3\x80\x80"));  // U+3000
  EXPECT_FALSE(is_valid_message_id("a<b"));
  EXPECT_TRUE(is_valid_message_id("\xE4\xB8\xAD@b"));
}

}  // namespace
}  // namespace kiv::mail
