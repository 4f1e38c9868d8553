/*
 * Tests how typed address lists are parsed, how header values are found in a raw message, and how
 * the two combine into the envelope of an outgoing message. The parser cases pin which texts are
 * refused outright, because a wrong guess there would send mail to someone else. The envelope
 * tests then cover duplicate recipients, missing or unusable headers and the size limit.
 */
#include "mail-smtp/address.h"

#include <gtest/gtest.h>

namespace kiv::smtp {
namespace {

TEST(ParseAddressList, SeparatorsQuotesAndRefusals) {
  struct Case {
    std::string text;
    std::vector<Mailbox> expected;  // empty = refused
  };
  const std::vector<Case> cases = {
      {"a@example.test", {{"", "a@example.test"}}},
      {"a@x.test, b@y.test", {{"", "a@x.test"}, {"", "b@y.test"}}},
      {"a@x.test; b@y.test", {{"", "a@x.test"}, {"", "b@y.test"}}},
      {"a@x.test\xEF\xBC\x8C"
       "b@y.test",
       {{"", "a@x.test"}, {"", "b@y.test"}}},  // ，
      {"a@x.test\xEF\xBC\x9B"
       "b@y.test",
       {{"", "a@x.test"}, {"", "b@y.test"}}},  // ；
      {"\"Li; Wang\xEF\xBC\x8C Jr\" <l@x.test>", {{"Li; Wang\xEF\xBC\x8C Jr", "l@x.test"}}},
      {"\"A \\\"q; x\" <a@x.test>; b@y.test", {{"A \"q; x", "a@x.test"}, {"", "b@y.test"}}},
      {"\xE5\xBC\xA0\xE4\xB8\x89 <zs@example.test>",
       {{"\xE5\xBC\xA0\xE4\xB8\x89", "zs@example.test"}}},
      {"Bob <bob@x.test>", {{"Bob", "bob@x.test"}}},
      {"bob", {}},
      {"a@", {}},
      {"Foo <a@x.test", {}},
      {"b@y.test>", {}},
      {"<<a@x.test>>", {}},
      {"", {}},
      {"a@x.test\r\nBcc: evil@x.test", {}},
      {"a@x.test\n", {}},
      {"group: a@x.test;", {}},
      // A second "@" must not cut the address short to another recipient.
      {"ann@partner.testcarl@partner.test", {}},
      {"Carl <c@x.test@y.test>", {}},
      {"a@x.test@", {}},
      {"a@x.test, a@x.test.example", {{"", "a@x.test"}, {"", "a@x.test.example"}}},
      {"a@b.test <c@d.test>", {{"a@b.test", "c@d.test"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_address_list(c.text);
    // An empty expectation stands for refusal, and each refusal must give the same error, whatever
    // the cause.
    if (c.expected.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), MailError::invalid_argument("Invalid email address or header"));
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.expected);
    }
  }
}

TEST(FindHeaderValue, CaseFoldingAndEndOfHeaders) {
  // Holds a folded Subject, a repeated To, a blank before a colon, and a Bcc that comes after the
  // empty line and so belongs to the body.
  const std::string msg =
      "FROM: a@x.test\r\n"
      "To: b@x.test\r\n"
      "Subject: one\r\n"
      "\ttwo  \r\n"
      "to: c@x.test\r\n"
      "Cc : d@x.test\r\n"
      "X-Long: v\r\n"
      "\r\n"
      "Bcc: hidden@x.test\r\n";
  EXPECT_EQ(find_header_value(msg, "from"), "a@x.test");
  // Repeated fields are joined with a comma into one list, whatever the case of their names.
  EXPECT_EQ(find_header_value(msg, "To"), "b@x.test, c@x.test");
  // The line break and tab of the fold become one space, and the blanks at the end are dropped.
  EXPECT_EQ(find_header_value(msg, "subject"), "one two");
  EXPECT_EQ(find_header_value(msg, "cc"),
            "d@x.test");                         // blanks before the colon, as readers take them
  EXPECT_EQ(find_header_value(msg, "bcc"), "");  // in the body
  // A prefix of a field name is no match.
  EXPECT_EQ(find_header_value(msg, "x-lon"), "");
  // Lines ending in a bare LF work too, including the empty line that ends the headers.
  EXPECT_EQ(find_header_value("From: a@x.test\nTo: b@x.test\n\nbody", "to"), "b@x.test");
  // A bare CR ends a line as it does on the wire, and ends the block when doubled.
  EXPECT_EQ(find_header_value("Subject: hi\rBcc: x@y.test\r\n\r\n", "bcc"), "x@y.test");
  EXPECT_EQ(find_header_value("From: a@x.test\r\rBcc: x@y.test\r\n", "bcc"), "");
  // Blanks may stand between name and colon, but the longer name "Bccx" must not add its value.
  EXPECT_EQ(find_header_value("Bcc\t : x@y.test\r\nBccx: no@y.test\r\n\r\n", "bcc"), "x@y.test");
}

TEST(AssembleOutgoingMessage, EnvelopeFromHeaders) {
  auto env = assemble_outgoing_message(
      "From: Alice <alice@x.test>\r\nTo: Bob <BOB@y.test>, c@y.test\r\nCc: bob@Y.test\r\n"
      "Bcc: d@y.test; c@y.test\r\n\r\nbody");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->reverse_path, "alice@x.test");
  EXPECT_EQ(env->recipients, (std::vector<std::string>{"BOB@y.test", "c@y.test", "d@y.test"}));

  // Bcc alone is enough for a valid envelope.
  auto only_bcc = assemble_outgoing_message("From: a@x.test\r\nBcc: z@x.test\r\n\r\n");
  ASSERT_TRUE(only_bcc);
  EXPECT_EQ(only_bcc->recipients, std::vector<std::string>{"z@x.test"});
}

TEST(AssembleOutgoingMessage, Refusals) {
  const MailError invalid = MailError::invalid_argument("Invalid email address or header");
  // Every case gives the same error, so the caller cannot tell a missing From from a bad
  // recipient.
  for (const char* msg : {
           "To: b@x.test\r\n\r\n",                              // no From
           "From: a@x.test, b@x.test\r\nTo: c@x.test\r\n\r\n",  // From is a list
           "From: \r\nTo: c@x.test\r\n\r\n",                    // empty From
           "From: a@x.test\r\nTo:  \r\nCc:\r\n\r\n",            // no recipient
           "From: a@x.test\r\nTo: nobody\r\n\r\n",              // unparsable To
           "From: a@x.test\r\n\r\nTo: b@x.test\r\n",            // To only in the body
       }) {
    SCOPED_TRACE(msg);
    auto env = assemble_outgoing_message(msg);
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error(), invalid);
  }
}

TEST(AssembleOutgoingMessage, SizeLimitIsCheckedFirst) {
  std::string msg = "From: a@x.test\r\nTo: b@x.test\r\n\r\n";
  // Pads the body to exactly the limit, which is still accepted; the one byte added below is what
  // tips it over.
  msg.resize(kMaxMessageBytes, 'x');
  EXPECT_TRUE(assemble_outgoing_message(msg));
  msg += 'x';
  auto env = assemble_outgoing_message(msg);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error(), MailError::invalid_argument("Message exceeds 100 MiB"));
  // Before any header is read.
  std::string junk(kMaxMessageBytes + 1, 'x');
  // This text has no From and would otherwise fail as an invalid address, so the size error shows
  // which check ran first.
  EXPECT_EQ(assemble_outgoing_message(junk).error().detail, "Message exceeds 100 MiB");
}

}  // namespace
}  // namespace kiv::smtp
