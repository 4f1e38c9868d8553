/*
 * Exercises an IMAP response parser and the readers that turn its generic responses into typed
 * values such as capabilities, list entries, fetch items and UID sets. Bytes go in through feed,
 * and next is then called until it returns an empty optional, meaning more input is needed, or an
 * error. The tests cover a whole session cut at different places, size and nesting limits, input
 * split inside a literal, tolerated irregular forms, running time on long lines, and data that
 * frames correctly but has bad values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail-imap/parser.h"
#include "mail-imap/response_data.h"
#include "tests/support/cpu_time.h"

namespace kiv::imap {
namespace {

// Every response of `bytes`, fed in pieces of `step` bytes.
std::vector<Response> parse_all(std::string_view bytes, size_t step, ParserLimits limits = {}) {
  // One parser serves the whole input, so a response cut between two pieces has to survive inside
  // it from one feed to the next.
  ResponseParser parser(limits);
  std::vector<Response> out;
  for (size_t i = 0; i < bytes.size(); i += step) {
    parser.feed(bytes.substr(i, step));
    // A single piece can complete several responses, so the loop drains them before feeding more.
    while (true) {
      auto r = parser.next();
      // This has to be EXPECT, since the ASSERT macros of GoogleTest return without a value and
      // this function returns a vector. The streamed error text is evaluated when the check fails,
      // so error() is not called on a success.
      EXPECT_TRUE(r) << r.error().text;
      if (!r || !*r) break;
      out.push_back(std::move(**r));
    }
  }
  // Leftover bytes would mean that the input ended inside a response or that the parser failed to
  // consume what it had already returned.
  EXPECT_EQ(parser.buffered(), 0u);
  return out;
}

// A Dovecot session: greeting, login, select, fetch, status, search, logout.
constexpr std::string_view kDovecotSession =
    "* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ STARTTLS "
    "AUTH=PLAIN] Dovecot ready.\r\n"
    "* ID (\"name\" \"Dovecot\")\r\n"
    "a0 OK ID completed (0.001 + 0.000 secs).\r\n"
    "a1 OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT SORT=DISPLAY "
    "THREAD=REFERENCES MULTIAPPEND URL-PARTIAL CATENATE UNSELECT CHILDREN NAMESPACE UIDPLUS "
    "LIST-EXTENDED I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH ESORT SEARCHRES WITHIN CONTEXT=SEARCH "
    "LIST-STATUS BINARY MOVE SNIPPET=FUZZY PREVIEW=FUZZY PREVIEW STATUS=SIZE SAVEDATE "
    "LITERAL+ NOTIFY SPECIAL-USE] Logged in\r\n"
    "* LIST (\\HasNoChildren) \".\" INBOX\r\n"
    "* LIST (\\HasNoChildren \\Sent) \".\" \"Sent Items\"\r\n"
    "* LIST (\\HasNoChildren) \".\" \"&U9FO9nux-\"\r\n"
    "* LIST (\\Noselect \\HasChildren) NIL {6}\r\nfoo\"ba\r\n"
    "a2 OK List completed (0.001 + 0.000 secs).\r\n"
    "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n"
    "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft \\*)] Flags permitted.\r\n"
    "* 2 EXISTS\r\n"
    "* 0 RECENT\r\n"
    "* OK [UIDVALIDITY 1718000000] UIDs valid\r\n"
    "* OK [UIDNEXT 3] Predicted next UID\r\n"
    "a3 OK [READ-WRITE] Select completed (0.001 + 0.000 secs).\r\n"
    "* 1 FETCH (UID 1 RFC822.SIZE 21 FLAGS (\\Seen) BODY[] {21}\r\nSubject: a\r\n\r\nhello\r\n)\r\n"
    "* 2 FETCH (UID 2 FLAGS () BODY[HEADER.FIELDS (MESSAGE-ID)] {4}\r\nab\r\n)\r\n"
    "a4 OK Fetch completed (0.001 + 0.000 secs).\r\n"
    "* STATUS INBOX (MESSAGES 2 UIDNEXT 3 UIDVALIDITY 1718000000 UNSEEN 1)\r\n"
    "a5 OK Status completed (0.001 + 0.000 secs).\r\n"
    "* SEARCH 1 2\r\n"
    "a6 OK Search completed (0.001 + 0.000 secs).\r\n"
    "a7 OK [APPENDUID 1718000000 3] Append completed (0.001 + 0.000 secs).\r\n"
    "* OK [COPYUID 1718000000 1:2 7,9] Moved UIDs.\r\n"
    "* 1 EXPUNGE\r\n"
    "a8 OK Move completed (0.001 + 0.000 secs).\r\n"
    "+ idling\r\n"
    "+\r\n"
    "a9 NO [TRYCREATE] Mailbox doesn't exist: Nope\r\n"
    "a10 BAD Error in IMAP command: Unknown command\r\n"
    "* BYE Logging out\r\n";

TEST(ResponseParser, DovecotSessionInAnyPieces) {
  // A step of 1 separates each CR from its LF and cuts literal headers such as {21} in the middle,
  // 7 makes uneven cuts, and the full size delivers everything in one feed. The results must not
  // depend on the step.
  for (size_t step : {size_t{1}, size_t{7}, kDovecotSession.size()}) {
    auto rs = parse_all(kDovecotSession, step);
    // The checks below use fixed positions in the session, so a wrong count must stop the test
    // before an index goes out of range. Adding a response to the session shifts the later
    // indexes.
    ASSERT_EQ(rs.size(), 32u) << step;

    EXPECT_EQ(rs[0].status, "OK");
    auto caps = capabilities_of(rs[0]);
    EXPECT_TRUE(has_capability(caps, "starttls"));
    EXPECT_TRUE(has_capability(caps, "Auth=Plain"));
    // The greeting does not list MOVE but the login reply does, so the two capability sets must be
    // read from their own responses.
    EXPECT_FALSE(has_capability(caps, "MOVE"));
    EXPECT_EQ(rs[0].text, "Dovecot ready.");

    auto id = id_fields_of(rs[1]);
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 1u);
    EXPECT_EQ((*id)[0].first, "name");
    EXPECT_EQ((*id)[0].second, "Dovecot");

    EXPECT_EQ(rs[2].kind, ResponseKind::tagged);
    EXPECT_EQ(rs[2].tag, "a0");
    EXPECT_TRUE(has_capability(capabilities_of(rs[3]), "move"));

    auto sent = list_entry_of(rs[5]);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->attributes, (std::vector<std::string>{"\\HasNoChildren", "\\Sent"}));
    EXPECT_EQ(sent->delimiter, ".");
    EXPECT_EQ(sent->name, "Sent Items");
    // The mailbox name stays in its encoded wire form; the list reader does not decode it.
    EXPECT_EQ(list_entry_of(rs[6])->name, "&U9FO9nux-");
    auto odd = list_entry_of(rs[7]);
    ASSERT_TRUE(odd);
    // NIL as the delimiter gives no value, which differs from an empty string.
    EXPECT_EQ(odd->delimiter, std::nullopt);
    // The name came as a 6-byte literal, so its quote is plain content and does not end a string.
    EXPECT_EQ(odd->name, "foo\"ba");

    EXPECT_EQ(rs[10].code->name, "PERMANENTFLAGS");
    EXPECT_EQ(rs[11].number, 2u);
    EXPECT_EQ(rs[11].name, "EXISTS");
    EXPECT_EQ(uid_validity_of(*rs[13].code), 1718000000u);
    EXPECT_EQ(uid_next_of(*rs[14].code), 3u);
    EXPECT_EQ(rs[15].code->name, "READ-WRITE");

    auto f1 = fetch_items_of(rs[16]);
    ASSERT_TRUE(f1);
    EXPECT_EQ(f1->sequence, 1u);
    EXPECT_EQ(f1->uid, 1u);
    EXPECT_EQ(f1->rfc822_size, 21u);
    EXPECT_EQ(f1->flags, std::vector<std::string>{"\\Seen"});
    EXPECT_EQ(f1->body, "Subject: a\r\n\r\nhello\r\n");
    auto f2 = fetch_items_of(rs[17]);
    ASSERT_TRUE(f2);
    EXPECT_EQ(f2->flags, std::vector<std::string>{});
    // The body field is filled from BODY[], as in the first fetch. A header section has another
    // item name and leaves it unset.
    EXPECT_EQ(f2->body, std::nullopt);
    // The items alternate between names and values: UID, 2, FLAGS, the empty list, then this name
    // at index 4. The spaces and parentheses inside the brackets must not split it.
    EXPECT_EQ(rs[17].data[0].items[4].text, "BODY[HEADER.FIELDS (MESSAGE-ID)]");

    auto status = status_entry_of(rs[19]);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->name, "INBOX");
    EXPECT_EQ(status->item("uidnext"), 3u);
    EXPECT_EQ(status->item("UNSEEN"), 1u);
    // An item the server did not report is absent, not zero.
    EXPECT_EQ(status->item("RECENT"), std::nullopt);

    EXPECT_EQ(search_numbers_of(rs[21]), (std::vector<uint32_t>{1, 2}));
    auto append = append_uid_of(*rs[23].code);
    ASSERT_TRUE(append);
    EXPECT_EQ(append->uid_validity, 1718000000u);
    // UID sets are held as inclusive ranges, so the single UID 3 becomes 3 to 3, and 7,9 below
    // becomes two ranges because 8 is missing.
    EXPECT_EQ(append->uids, (UidRanges{{3, 3}}));
    auto copy = copy_uid_of(*rs[24].code);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->source, (UidRanges{{1, 2}}));
    EXPECT_EQ(copy->destination, (UidRanges{{7, 7}, {9, 9}}));
    EXPECT_EQ(rs[25].name, "EXPUNGE");
    EXPECT_EQ(rs[25].number, 1u);

    EXPECT_EQ(rs[27].kind, ResponseKind::continuation);
    EXPECT_EQ(rs[27].text, "idling");
    EXPECT_EQ(rs[28].kind, ResponseKind::continuation);
    // A bare plus sign with no space or text is still a continuation.
    EXPECT_EQ(rs[28].text, "");
    EXPECT_EQ(rs[29].status, "NO");
    EXPECT_EQ(rs[29].code->name, "TRYCREATE");
    EXPECT_EQ(rs[29].text, "Mailbox doesn't exist: Nope");
    EXPECT_EQ(rs[30].status, "BAD");
    EXPECT_EQ(rs[30].tag, "a10");
    EXPECT_EQ(rs[31].status, "BYE");
  }
}

TEST(ResponseParser, FramingAndLimitErrorsBreakTheStream) {
  ParserLimits small;
  small.max_literal = 100;
  small.max_response = 200;
  small.max_line = 64;
  small.max_depth = 3;
  // The third case passes the per-literal cap of 100 twice but breaks the response cap: 25 bytes
  // of opening line, 100 of literal and 16 of second header make 141, and the announced 100 more
  // would reach 241, over 200. The error must come from the announcement, as those last bytes are
  // not fed.
  const std::string cases[] = {
      "* 1 FETCH (BODY[] {4000000000}\r\n",  // announced past the literal cap
      "* 1 FETCH (BODY[] {99999999999999999999999}\r\n",
      "* 1 FETCH (BODY[] {100}\r\n" + std::string(100, 'x') + " BODY[1] {100}\r\n",
      "* SEARCH " + std::string(80, '1') + "\r\n",  // line past its cap
      std::string(70, 'x'),                         // no line end in sight
      "* LIST ((((x)))) \".\" INBOX\r\n",           // too deep
      "* LIST (\\X) \".\" \"unterminated\r\n",
      "a1 MAYBE done\r\n",
      "* OK caf\xE9\r\n",  // not UTF-8
      "* LIST () \".\" ) \r\n",
  };
  for (const auto& bytes : cases) {
    // A broken parser stays broken, so each case needs a new one.
    ResponseParser parser(small);
    parser.feed(bytes);
    auto first = parser.next();
    ASSERT_FALSE(first) << bytes;
    EXPECT_TRUE(parser.broken());
    // Later bytes are never read: the same error comes back.
    parser.feed("a2 OK fine\r\n");
    auto again = parser.next();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), first.error());
  }
}

TEST(ResponseParser, ErrorTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"* OK caf\xE9\r\n", "Unable to parse data as UTF-8 text"},
      {"a1 MAYBE\r\n", "Unable to parse status response"},
      {"* LIST () \".\" )\r\n", "Encountered unexpected parse response"},
  };
  for (const auto& [bytes, text] : cases) {
    auto r = parse_response(bytes);
    ASSERT_FALSE(r) << bytes;
    EXPECT_EQ(r.error().text, text);
  }
}

TEST(ResponseParser, LiteralIsTakenAsItArrives) {
  ResponseParser parser;
  parser.feed("* 5 FETCH (UID 9 BODY[] {10}\r\n01234");
  // Five of the ten announced bytes have arrived. That is a wait for more input, not an error.
  EXPECT_EQ(parser.next().value(), std::nullopt);
  // This piece ends the literal and also carries a complete second response, which the following
  // call must return without another feed.
  parser.feed("56789)\r\n* 6 EXISTS\r\n");
  auto r = parser.next();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(fetch_items_of(**r)->body, "0123456789");
  auto exists = parser.next();
  ASSERT_TRUE(exists && *exists);
  EXPECT_EQ((*exists)->name, "EXISTS");
  EXPECT_EQ(parser.next().value(), std::nullopt);
}

TEST(ResponseParser, LenientForms) {
  const std::string cases[] = {
      "a1 OK\r\n",  // no text
      "* ok [alert] lower-case status\r\n",
      "* OK [UNKNOWN-CODE with (odd] text\r\n",
      "* LIST (\\Noselect) \"/\" \"\"\r\n",
      "* SEARCH\r\n",
      "* ID NIL\r\n",
      "* 1 FETCH (UID 3 FLAGS (\\Seen $Forwarded))\n",  // bare LF
  };
  for (const auto& bytes : cases) {
    auto r = parse_response(bytes);
    EXPECT_TRUE(r) << bytes << ": " << r.error().text;
  }
  // Response code names are folded to upper case, so callers can compare against one spelling.
  EXPECT_EQ(parse_response("* ok [alert] x\r\n")->code->name, "ALERT");
  // A search without matches is a success with an empty list, distinct from a malformed one.
  EXPECT_TRUE(search_numbers_of(*parse_response("* SEARCH\r\n"))->empty());
  EXPECT_TRUE(id_fields_of(*parse_response("* ID NIL\r\n"))->empty());
}

TEST(ResponseParser, LongLinesOfBracketsParseInLinearTime) {
  // Each "[" once looked for its "]" and the line end from where it stood.
  constexpr size_t kCount = 500'000;
  // Each pattern comes to 500,000 bytes. If every one of that many open brackets scanned to the
  // end of the line, the work would be about 125 billion steps.
  std::string opens(kCount, '[');
  std::string pairs;
  for (size_t i = 0; i < kCount / 2; ++i) pairs += "[]";
  std::string spaced;
  for (size_t i = 0; i < kCount / 2; ++i) spaced += "[ ";
  std::string sections;
  for (size_t i = 0; i < kCount / 4; ++i) sections += "X[] ";
  struct Case {
    std::string line;
    bool parses;
  };
  const Case cases[] = {
      {"* 1 FETCH (BODY" + opens + ")\r\n", true}, {"* 1 FETCH (BODY" + pairs + ")\r\n", true},
      {"* SEARCH " + spaced + "\r\n", true},       {"* OK [" + opens + "\r\n", false},
      {"* 1 FETCH (" + sections + ")\r\n", true},
  };
  // CPU time, not wall time: the quadratic form took minutes, and a loaded
  // machine must not fail the linear one.
  const double started = kiv::test::thread_cpu_seconds();
  for (const auto& c : cases) {
    // In small pieces, asking for a response after each as the session does.
    ResponseParser parser;
    // Starts as a success holding no response, the same state as waiting for input, so the loop
    // condition lets the first piece in.
    std::expected<std::optional<Response>, ImapError> r = std::nullopt;
    for (size_t i = 0; i < c.line.size() && r && !*r; i += 512) {
      parser.feed(std::string_view(c.line).substr(i, 512));
      r = parser.next();
    }
    EXPECT_EQ(r.has_value(), c.parses) << c.line.substr(0, 20);
    if (r) {
      // A success alone could still mean the parser is waiting, so the response itself must be
      // present.
      EXPECT_TRUE(r->has_value()) << c.line.substr(0, 20);
    }
  }
  // The limit covers the five lines together; building the strings happens before the clock is
  // read.
  EXPECT_LT(kiv::test::thread_cpu_seconds() - started, 4.0);
}

TEST(ResponseData, MalformedDataIsAnError) {
  const std::string fetches[] = {
      "* 1 FETCH (UID)\r\n",
      "* 1 FETCH (UID x)\r\n",
      "* 1 FETCH (FLAGS \\Seen)\r\n",
      "* 1 FETCH (RFC822.SIZE -1)\r\n",
      "* 1 FETCH (UID 99999999999)\r\n",
  };
  for (const auto& bytes : fetches) {
    auto r = parse_response(bytes);
    // The syntax is valid here, so parsing succeeds and the fault must surface in the typed
    // reader. For example, 99999999999 is a well-formed atom but exceeds 4294967295, the largest
    // 32-bit value.
    ASSERT_TRUE(r) << bytes;
    EXPECT_FALSE(fetch_items_of(*r)) << bytes;
  }
  EXPECT_FALSE(search_numbers_of(*parse_response("* SEARCH 1 x\r\n")));
  EXPECT_FALSE(parse_uid_set("1:"));
  EXPECT_FALSE(parse_uid_set("1,"));
  // A reversed range is accepted and stored with its lower end first.
  EXPECT_EQ(parse_uid_set("5:3"), (UidRanges{{3, 5}}));
}

}  // namespace
}  // namespace kiv::imap
