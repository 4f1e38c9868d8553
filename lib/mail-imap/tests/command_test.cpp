/*
 * Checks the exact text that the command writer produces, without any server. Each test gives
 * CommandBuilder a tag and a command name, chains arguments onto it and ends with finish(), which
 * yields either the command or an error. The result is compared as one joined text or chunk by
 * chunk. A command splits into a new chunk after a literal's announced size, so the number of
 * chunks shows whether an argument went inline or as a literal.
 */
#include <gtest/gtest.h>

#include "mail-imap/command.h"

namespace kiv::imap {
namespace {

TEST(CommandWriter, TagsCountFromOne) {
  TagCounter tags;
  EXPECT_EQ(tags.next(), "a1");
  EXPECT_EQ(tags.next(), "a2");
  // last() gives the number of the tag handed out last, not of the next one: after "a2" it is 2.
  EXPECT_EQ(tags.last(), 2u);
}

TEST(CommandWriter, IdentificationCommandIsExact) {
  EXPECT_EQ(identification_command(), "a0 ID (\"name\" \"KIV Mail\" \"version\" \"0.3.0\")\r\n");
  // 43 characters of text plus CR and LF.
  EXPECT_EQ(identification_command().size(), 45u);
}

TEST(CommandWriter, ArgumentForms) {
  struct Case {
    std::string value;
    std::string astring;  // how astring() writes it
    std::string quoted;   // how quoted_or_literal() writes it
  };
  // The two forms differ only for plain atoms, which astring() leaves bare. NIL must be quoted
  // because the bare word is a token of its own in IMAP, and "*" because it is a wildcard. In the
  // last case {5} counts bytes, not characters: three ASCII letters and two bytes for the accented
  // one.
  const Case cases[] = {
      {"INBOX", "INBOX", "\"INBOX\""},
      {"alice@example.test", "alice@example.test", "\"alice@example.test\""},
      {"two words", "\"two words\"", "\"two words\""},
      {"", "\"\"", "\"\""},
      {"pa\"ss", "\"pa\\\"ss\"", "\"pa\\\"ss\""},
      {"back\\slash", "\"back\\\\slash\"", "\"back\\\\slash\""},
      {"NIL", "\"NIL\"", "\"NIL\""},
      {"a*b", "\"a*b\"", "\"a*b\""},
      // 8-bit text may not stand in a quoted string.
      {"caf\xC3\xA9", "{5}\r\ncaf\xC3\xA9", "{5}\r\ncaf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    auto a = CommandBuilder("a1", "X").astring(c.value).finish();
    ASSERT_TRUE(a) << c.value;
    EXPECT_EQ(a->joined(), "a1 X " + c.astring + "\r\n") << c.value;
    auto q = CommandBuilder("a1", "X").quoted_or_literal(c.value).finish();
    ASSERT_TRUE(q) << c.value;
    EXPECT_EQ(q->joined(), "a1 X " + c.quoted + "\r\n") << c.value;
  }
}

TEST(CommandWriter, LoginQuotesBoth) {
  auto cmd = CommandBuilder("a1", "LOGIN")
                 .quoted_or_literal("alice")
                 .quoted_or_literal("se\"cr\\et")
                 .finish();
  ASSERT_TRUE(cmd);
  ASSERT_EQ(cmd->chunks.size(), 1u);
  EXPECT_EQ(cmd->chunks[0], "a1 LOGIN \"alice\" \"se\\\"cr\\\\et\"\r\n");
  // An 8-bit password goes as a literal the server asks for.
  auto eight_bit = CommandBuilder("a2", "LOGIN")
                       .quoted_or_literal("alice")
                       .quoted_or_literal("p\xC3\xA4ss")
                       .finish();
  ASSERT_TRUE(eight_bit);
  ASSERT_EQ(eight_bit->chunks.size(), 2u);
  // The chunk ends at the size because the client has to wait for the server's "+" before it sends
  // the literal. The size is again in bytes: p, two for the umlaut, s, s.
  EXPECT_EQ(eight_bit->chunks[0], "a2 LOGIN \"alice\" {5}\r\n");
  EXPECT_EQ(eight_bit->chunks[1], "p\xC3\xA4ss\r\n");
}

TEST(CommandWriter, LineBreaksAreRefusedBeforeAnythingIsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"pass\nword", "Invalid character in input: \n"},
      {"pass\rword", "Invalid character in input: \r"},
  };
  for (const auto& [value, text] : cases) {
    auto cmd =
        CommandBuilder("a1", "LOGIN").quoted_or_literal("alice").quoted_or_literal(value).finish();
    ASSERT_FALSE(cmd);
    EXPECT_EQ(cmd.error().kind, ImapErrorKind::invalid_input);
    EXPECT_EQ(cmd.error().text, text);
    EXPECT_FALSE(CommandBuilder("a1", "X").raw(value).finish());
    // The added 8-bit character would by itself lead to a literal. The line break is still
    // refused, so quoted_or_literal() does not use the literal form to let one through.
    EXPECT_FALSE(CommandBuilder("a1", "X").quoted_or_literal(value + "\xC3\xA9").finish());
    EXPECT_FALSE(CommandBuilder("a1", "SELECT").mailbox(value).finish());
    // A literal carries any byte, so astring falls back to one.
    auto literal = CommandBuilder("a1", "X").astring(value).finish();
    ASSERT_TRUE(literal);
    EXPECT_EQ(literal->chunks.size(), 2u);
  }
}

TEST(CommandWriter, AppendSendsASynchronisingLiteral) {
  std::string message = "Subject: hi\nbare LF\n";
  auto cmd = CommandBuilder("a4", "APPEND")
                 .mailbox("Sent Items")
                 .raw("(\\Seen)")
                 .literal(message)
                 .finish();
  ASSERT_TRUE(cmd);
  ASSERT_EQ(cmd->chunks.size(), 2u);
  // The size is 12 bytes for the first line and 8 for the second, each with its single LF. The
  // bare LFs are not turned into CRLF, and the CRLF that ends the command is not counted.
  EXPECT_EQ(cmd->chunks[0], "a4 APPEND \"Sent Items\" (\\Seen) {20}\r\n");
  EXPECT_EQ(cmd->chunks[1], message + "\r\n");
}

TEST(CommandWriter, MailboxNamesAreEncoded) {
  auto cmd =
      CommandBuilder("a2", "SELECT").mailbox("\xE5\x8F\x91\xE4\xBB\xB6\xE7\xAE\xB1").finish();
  ASSERT_TRUE(cmd);
  // Modified UTF-7: three characters of 16 bits each make 48 bits, hence eight base64 characters
  // between "&" and "-".
  EXPECT_EQ(cmd->joined(), "a2 SELECT \"&U9FO9nux-\"\r\n");
  auto spaced = CommandBuilder("a3", "STATUS").mailbox("Tom & Jerry").raw("(UIDNEXT)").finish();
  ASSERT_TRUE(spaced);
  // "&" opens an encoded run, so a literal one is written "&-".
  EXPECT_EQ(spaced->joined(), "a3 STATUS \"Tom &- Jerry\" (UIDNEXT)\r\n");
  // Paths as LIST gives them go back unchanged.
  for (std::string path : {"INBOX", "Tom &- Jerry", "&XfJT0ZAB-", "Old \"mail\""}) {
    // Encoding twice would name another mailbox: "Tom &- Jerry" would become "Tom &-- Jerry".
    auto select = CommandBuilder("a4", "SELECT").mailbox(path).finish();
    ASSERT_TRUE(select) << path;
    auto quoted = CommandBuilder("a4", "SELECT").quoted_or_literal(path).finish();
    EXPECT_EQ(select->joined(), quoted->joined()) << path;
  }
}

}  // namespace
}  // namespace kiv::imap
