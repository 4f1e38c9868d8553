/*
 * Tests how a plain text message is composed: the date, header encoding and folding, the transfer
 * encoding of the body, and the inputs that are refused. Most tests call build_plain_message with
 * an account, a request and a fixed time. They then compare the raw text, or pass it to
 * python_view to see what an independent parser reads back. Since the Message-ID differs in each
 * message, without_message_id replaces it before an exact comparison.
 */
#include "mail-smtp/outgoing_message.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/text.h"
#include "mail-smtp/message_writer.h"
#include "mail-smtp/tests/python_email.h"

namespace kiv::smtp {
namespace {

TEST(FormatMessageDate, CalendarTable) {
  struct Case {
    std::int64_t secs;
    const char* text;
  };
  // Times are Unix seconds, and one before 1970 is shown as the epoch. For 1709210096, 19782 whole
  // days lead to 29 Feb 2024, and the remaining 45296 seconds are 12 h 34 min 56 s. The two 2100
  // entries are neighbouring seconds on either side of the month's end.
  const Case cases[] = {
      {0, "Thu, 1 Jan 1970 00:00:00 +0000"},
      {-5, "Thu, 1 Jan 1970 00:00:00 +0000"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 +0000"},  // divisible by 400
      {1709210096, "Thu, 29 Feb 2024 12:34:56 +0000"},
      {4107542400, "Mon, 1 Mar 2100 00:00:00 +0000"},  // 2100 has no 29 February
      {4107542399, "Sun, 28 Feb 2100 23:59:59 +0000"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 +0000"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_message_date(c.secs), c.text) << c.secs;
}

AccountConfig account(std::string name, std::string email = "alice@example.test") {
  AccountConfig a;
  a.id = "acc-1";
  a.displayName = std::move(name);
  a.email = std::move(email);
  return a;
}

using testing::python_view;

// The Message-ID is fresh each time; tests compare the rest.
std::string without_message_id(std::string raw) {
  static const std::regex id("Message-Id: <[A-Za-z0-9]{36}@localhost>\r\n");
  // EXPECT and not ASSERT, because ASSERT macros return without a value and can't be used in a
  // function that returns a string.
  EXPECT_TRUE(std::regex_search(raw, id)) << raw;
  return std::regex_replace(raw, id, "Message-Id: <ID>\r\n");
}

std::vector<std::string> lines_of(std::string_view raw) {
  std::vector<std::string> lines;
  // The condition is <= so that text ending in CR LF gives a last empty line: for "a\r\n" pos
  // moves from 0 to 3, which equals the size, and "" is added. Without a further CR LF, end is the
  // size, so pos becomes size + 2 and the loop stops. A lone LF does not split and counts towards
  // the length of its line.
  for (std::size_t pos = 0; pos <= raw.size();) {
    std::size_t end = raw.find("\r\n", pos);
    if (end == std::string_view::npos) end = raw.size();
    lines.emplace_back(raw.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

TEST(BuildPlainMessage, ExactLayout) {
  // The request fields are To, Cc, subject and body, in that order. White space around the Cc list
  // is trimmed, and the body gains a final line end.
  auto raw = build_plain_message(
      account("Alice"), {"bob@example.test", "  carol@example.test  ", "Hi", "line\nx"}, 0);
  ASSERT_TRUE(raw);
  EXPECT_EQ(without_message_id(*raw),
            "From: Alice <alice@example.test>\r\n"
            "To: bob@example.test\r\n"
            "Cc: carol@example.test\r\n"
            "Subject: Hi\r\n"
            "Date: Thu, 1 Jan 1970 00:00:00 +0000\r\n"
            "Message-Id: <ID>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "line\r\nx\r\n");  // CR LF line ends, as DATA sends them anyway
  // A Cc of nothing but spaces gives no Cc header, and without a display name the address stands
  // alone, with no angle brackets.
  auto no_cc = build_plain_message(account(""), {"b@x.test", "   ", "S", ""}, 0);
  ASSERT_TRUE(no_cc);
  EXPECT_EQ(no_cc->find("Cc:"), std::string::npos);
  EXPECT_TRUE(no_cc->starts_with("From: alice@example.test\r\n"));
  auto again = build_plain_message(account(""), {"b@x.test", "   ", "S", ""}, 0);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *no_cc) << "a fresh Message-ID for every message";
}

// Every header an independent parser reads back as written, while the
// header block itself stays 7-bit and folded: no display name or subject
// needs SMTPUTF8 on the way.
TEST(BuildPlainMessage, HeadersAreEncodedAndFoldedForAnIndependentParser) {
  struct Case {
    std::string name;     // the account's display name
    std::string written;  // what a reader shows
  };
  // Angle brackets are dropped from a display name; the other names come back unchanged. The comma
  // in "Smith, John" needs care, since an unquoted one would separate two mailboxes.
  const Case senders[] = {
      {"Alice <Work> Smith", "Alice Work Smith"},
      {"Smith, John", "Smith, John"},
      {"J. \"Q\" Doe", "J. \"Q\" Doe"},
      {"\xE5\xBC\xA0\xE4\xB8\x89", "\xE5\xBC\xA0\xE4\xB8\x89"},
  };
  std::string long_subject;
  // The loop alone adds 830 octets, far more than one header line holds, which forces folding. The
  // tabs show whether white space survives it, and the Chinese text at the end forces encoding.
  for (int i = 0; i < 40; ++i) long_subject += "quarterly\tfigures " + std::to_string(i) + " ";
  long_subject += "\xE5\xAD\xA3\xE5\xBA\xA6\xE6\x8A\xA5\xE5\x91\x8A end";
  for (const Case& c : senders) {
    SCOPED_TRACE(c.name);
    // The To list separates its two mailboxes with a semicolon, and the first has a comma inside
    // its quoted name. Both must come back as exactly two entries.
    auto raw = build_plain_message(
        account(c.name),
        {"\"M\xC3\xBCller, J\xC3\xBCrgen\" <jm@example.test>; \xE6\x9D\x8E\xE5\x9B\x9B "
         "<ls@example.test>",
         "Zo\xC3\xAB <zoe@example.test>", long_subject, "body\r\n"},
        1'700'000'000);
    ASSERT_TRUE(raw) << raw.error().detail;
    // Cut before the empty line, so the 7-bit and 78-character checks cover the headers only.
    const std::string head = raw->substr(0, raw->find("\r\n\r\n"));
    EXPECT_TRUE(text::is_ascii(head)) << head;
    for (const std::string& line : lines_of(head)) EXPECT_LE(line.size(), 78u) << line;
    const json::Value v = python_view(*raw);
    EXPECT_EQ(v["defects"], json::Value::array());
    // Address fields come back as lists of pairs, each a decoded name and an address.
    EXPECT_EQ(v["from"],
              json::Value::array({json::Value::array({c.written, "alice@example.test"})}));
    EXPECT_EQ(v["to"], json::Value::parse("[[\"M\xC3\xBCller, J\xC3\xBCrgen\",\"jm@example.test\"],"
                                          "[\"\xE6\x9D\x8E\xE5\x9B\x9B\",\"ls@example.test\"]]"));
    EXPECT_EQ(v["cc"], json::Value::parse("[[\"Zo\xC3\xAB\",\"zoe@example.test\"]]"));
    // Folding white space comes back as it was written, tabs included.
    EXPECT_EQ(v["subject"], long_subject);
    EXPECT_TRUE(std::regex_match(v["message_id"].get<std::string>(),
                                 std::regex("<[A-Za-z0-9]{36}@localhost>")));
    EXPECT_EQ(v["date"], "Tue, 14 Nov 2023 22:13:20 +0000");
    EXPECT_EQ(v["body"]["type"], "text/plain");
    EXPECT_EQ(v["body"]["text"], "body\n");
  }
}

// 8bit where 8bit is valid; quoted-printable where a line would pass 998
// octets or a NUL would travel, and the reader gets the same text back.
TEST(BuildPlainMessage, BodyEncodingKeepsEveryLineWithinTheLimit) {
  using namespace std::string_literals;
  struct Case {
    std::string body;
    const char* encoding;
    std::string read_back;  // the text part as Python decodes it
  };
  // These two sit on either side of the limit: a line of 998 octets still travels as 8bit, one of
  // 999 does not.
  const std::string limit(998, 'x');
  const std::string over(999, 'y');
  std::string cjk;
  // Only 400 characters but three octets each, which shows that octets are counted and not
  // characters.
  for (int i = 0; i < 400; ++i) cjk += "\xE4\xBD\xA0";  // 1,200 octets on one line
  // The "e" stands in a literal of its own because it is a hex digit and would otherwise be read
  // as part of the escape \x9F. The s suffix keeps the NUL inside the string, where a plain
  // literal would end at it. A body without a final line end, such as "last", reads back with one
  // added.
  const std::vector<Case> cases = {
      {"gr\xC3\xBC\xC3\x9F"
       "e\r\n" +
           limit + "\r\nend\r\n",
       "8bit",
       "gr\xC3\xBC\xC3\x9F"
       "e\n" +
           limit + "\nend\n"},
      {"first\r\n" + over + "\r\n.\r\nlast", "quoted-printable", "first\n" + over + "\n.\nlast\n"},
      {cjk + "\n", "quoted-printable", cjk + "\n"},
      {"a\0b\r\n"s, "quoted-printable", "a\0b\n"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    auto raw = build_plain_message(account("A"), {"b@x.test", "", "S", c.body}, 0);
    ASSERT_TRUE(raw) << raw.error().detail;
    EXPECT_NE(raw->find(std::string("Content-Transfer-Encoding: ") + c.encoding + "\r\n"),
              std::string::npos)
        << raw->substr(0, 400);
    // This covers the whole message, so the lines that quoted-printable produces are measured as
    // well as the headers.
    for (const std::string& line : lines_of(*raw)) EXPECT_LE(line.size(), 998u);
    EXPECT_EQ(raw->find('\0'), std::string::npos);
    const json::Value v = python_view(*raw);
    EXPECT_EQ(v["defects"], json::Value::array());
    EXPECT_EQ(v["body"]["text"], c.read_back);
  }
}

TEST(BuildPlainMessage, LineBreakRefusals) {
  const MailError headers =
      MailError::invalid_argument("mail headers must not contain line breaks");
  const MailError sender = MailError::invalid_argument("sender must not contain line breaks");
  EXPECT_EQ(
      build_plain_message(account("A"), {"b@x.test", "", "Hi\r\nBcc: e@x.test", ""}, 0).error(),
      headers);
  EXPECT_EQ(build_plain_message(account("A"), {"b@x.test", "c@x.test\n", "Hi", ""}, 0).error(),
            headers);
  EXPECT_EQ(build_plain_message(account("A"), {"b@x.test\r", "", "Hi", ""}, 0).error(), headers);
  EXPECT_EQ(build_plain_message(account("A\rB"), {"b@x.test", "", "Hi", ""}, 0).error(), sender);
  EXPECT_EQ(build_plain_message(account("A", "a@x.test\n"), {"b@x.test", "", "Hi", ""}, 0).error(),
            sender);
  // The same text is harmless in the body, because it comes after the empty line and is no header
  // there.
  EXPECT_TRUE(build_plain_message(account("A"), {"b@x.test", "", "Hi", "body\r\nBcc: x"}, 0));
}

TEST(BuildPlainMessage, ControlCharacterRefusals) {
  using namespace std::string_literals;
  const MailError headers =
      MailError::invalid_argument("mail headers must not contain control characters");
  const MailError sender =
      MailError::invalid_argument("sender must not contain control characters");
  struct Case {
    AccountConfig account;
    PlainMessageRequest request;
    // An empty value means that the message must be built.
    std::optional<MailError> error;
  };
  // The s suffix matters: without it the string would end at the NUL and hold just "Hi", which is
  // a valid subject.
  const std::string nul_subject = "Hi\0there"s;
  const std::string nul_name = "A\0"s;
  // NUL, other codes below the space and DEL (0x7F) are refused in each header text, and again the
  // sender has its own error. The tab is the exception.
  const std::vector<Case> cases = {
      {account("A"), {"b@x.test", "", nul_subject, ""}, headers},
      {account("A"), {"b@x.test", "", "Hi \x1B[31mred", ""}, headers},
      {account("A"), {"b@x.test\x07", "", "Hi", ""}, headers},
      {account("A"), {"b@x.test", "c@x.test\x7F", "Hi", ""}, headers},
      {account(nul_name), {"b@x.test", "", "Hi", ""}, sender},
      {account("A\x1B"), {"b@x.test", "", "Hi", ""}, sender},
      {account("A", "a\x01@x.test"), {"b@x.test", "", "Hi", ""}, sender},
      // A line break is reported as such even beside another control character.
      {account("A"),
       {"b@x.test", "", "\x1B\r\n", ""},
       MailError::invalid_argument("mail headers must not contain line breaks")},
      // Tabs are white space; controls in the body travel encoded.
      {account("A\tB"), {"b@x.test", "", "Hi\tthere", "\x1B[0m\x01\r\n"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.subject);
    auto raw = build_plain_message(c.account, c.request, 0);
    if (c.error) {
      ASSERT_FALSE(raw);
      EXPECT_EQ(raw.error(), *c.error);
    } else {
      EXPECT_TRUE(raw) << raw.error().detail;
    }
  }
  // The header check can also be called by itself, with To, Cc and subject, and gives the same
  // error. 0x1F is the last code before the space, so it tests the upper edge of the range.
  EXPECT_EQ(check_header_texts("b@x.test", "", "a\x1F").error(), headers);
}

TEST(BuildPlainMessage, RecipientsThatAreNoMailboxListAreRefused) {
  const MailError invalid = MailError::invalid_argument("Invalid email address or header");
  // One address lacks its domain, and the next, in Cc, opens an angle bracket without closing it.
  // Both fields give the same error.
  EXPECT_EQ(build_plain_message(account("A"), {"nobody", "", "Hi", ""}, 0).error(), invalid);
  EXPECT_EQ(build_plain_message(account("A"), {"b@x.test", "<c@x.test", "Hi", ""}, 0).error(),
            invalid);
  // A blank To is no error when Cc names someone; the header is then left out, just as a blank Cc
  // is.
  auto blank_to = build_plain_message(account("A"), {"  ", "c@x.test", "Hi", ""}, 0);
  ASSERT_TRUE(blank_to);
  EXPECT_EQ(blank_to->find("To:"), std::string::npos);
}

}  // namespace
}  // namespace kiv::smtp
