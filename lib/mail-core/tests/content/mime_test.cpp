// Header selection, body choice and attachment rules of the message parser,
// each shown on a small inline message.
#include "mail-core/content/mime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mail-core/tests/content/body_shapes.h"

namespace kiv::mail {
namespace {

// A failed parse is recorded with the raw message and an empty ParsedMessage is returned, so the
// caller's later expectations still run instead of reading a missing value.
ParsedMessage parse(const std::string& raw) {
  auto parsed = parse_message_summary(raw);
  EXPECT_TRUE(parsed.has_value()) << raw;
  return parsed.value_or(ParsedMessage{});
}

// The Content-Type line is joined straight onto `headers`, so a non-empty `headers` must end in a
// newline. The blank line that ends the header block is added here, so callers pass fields only.
std::string plain(const std::string& headers, const std::string& body = "body\n") {
  return headers + "Content-Type: text/plain; charset=utf-8\n\n" + body;
}

// The angle brackets around the id are not part of the result: `<b@x>` is read as b@x.
TEST(MimeHeaders, LastOccurrenceWins) {
  const auto m =
      parse(plain("Subject: first\nSubject: second\nMessage-ID: <a@x>\nMessage-ID: <b@x>\n"));
  EXPECT_EQ(m.subject, "second");
  EXPECT_EQ(m.message_id, "b@x");
}

// The two trailing spaces must survive. A missing Subject is an empty string, unlike Message-ID,
// Reply-To and Date, which are nullopt when absent.
TEST(MimeHeaders, SubjectIsNotTrimmedAndMissingIsEmpty) {
  EXPECT_EQ(parse(plain("Subject: padded  \n")).subject, "padded  ");
  EXPECT_EQ(parse(plain("From: a@b.c\n")).subject, "");
}

// An empty field and an absent one stay distinct: "" against nullopt. With two ids in one field
// the later one is taken, the same choice as for repeated fields.
TEST(MimeHeaders, MessageIdForms) {
  EXPECT_EQ(parse(plain("Message-ID:\n")).message_id, "");
  EXPECT_EQ(parse(plain("From: a@b.c\n")).message_id, std::nullopt);
  EXPECT_EQ(parse(plain("Message-ID: <one@x> <two@x>\n")).message_id, "two@x");
}

TEST(MimeHeaders, FromGroups) {
  auto m = parse(plain("From: empty:;, team: Ann <ann@x.org>, bo@x.org;\n"));
  EXPECT_EQ(m.from_name, "Ann");
  EXPECT_EQ(m.from_addr, "ann@x.org");
  m = parse(plain("From: nobody:;\n"));
  EXPECT_EQ(m.from_name, "");
  EXPECT_EQ(m.from_addr, "");
}

TEST(MimeHeaders, ToFlattensGroupsAndDropsNames) {
  const auto m = parse(plain("To: \"Named One\" <one@x.org>, pair: two@x.org, three@x.org;\n"));
  EXPECT_EQ(m.to, "one@x.org, two@x.org, three@x.org");
}

// A Reply-To that holds no mailbox gives nullopt, just like a missing field, whereas From gives
// empty strings in that case.
TEST(MimeHeaders, ReplyToFirstAddress) {
  EXPECT_EQ(parse(plain("Reply-To: g:;, \"H\" <h@x.org>, i@x.org\n")).reply_to, "h@x.org");
  EXPECT_EQ(parse(plain("Reply-To: g:;\n")).reply_to, std::nullopt);
  EXPECT_EQ(parse(plain("From: a@b.c\n")).reply_to, std::nullopt);
}

// `forms`, then 400 mixes of up to eight of `tokens` from a fixed seed, each
// token followed by `separator`.
std::vector<std::string> with_token_mixes(std::vector<std::string> forms,
                                          const std::vector<std::string>& tokens,
                                          const std::string& separator, std::uint32_t seed) {
  // Unsigned arithmetic wraps at 32 bits, so the sequence is the same on every platform and a
  // failing form comes back on the next run. `seed` is this function's own copy, and each call
  // advances it.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 400; ++round) {
    std::string form;
    // The remainder by 9 gives 0 to 8 tokens, so an empty form can occur. The token index drops
    // the lowest 8 bits because the low bits of such a generator repeat after very few steps.
    for (std::uint32_t k = next() % 9; k > 0; --k)
      form += tokens[(next() >> 8) % tokens.size()] + separator;
    forms.push_back(form);
  }
  return forms;
}

// A lone plain address field is read from the list GMime made while
// parsing; a repeated one is parsed again from its last occurrence. Both
// roads give the same mailboxes for every form, odd ones included.
TEST(MimeHeaders, AddressFieldsReadTheSameWhetherParsedOnceOrAgain) {
  const std::vector<std::string> forms = with_token_mixes(
      {
          "a@x.org",
          "\"Named One\" <one@x.org>",
          "Plain Name <p@x.org>, q@x.org",
          "team: c@x.org, \"D\" <d@x.org>;, e@x.org",
          "empty:;, f@x.org",
          "\"quote \\\" inside\" <g@x.org>",
          "(comment) h@x.org (another)",
          "Name (comment) <i@x.org>",
          "<j@x.org>",
          "k@x.org <l@x.org>",
          "m@x.org,,, ,n@x.org",
          "\"unterminated <o@x.org>",
          "broken <p@x.org",
          "just words",
          "@x.org",
          "r@",
          "a.b.c <s.t@[192.0.2.1]>",
          "\"\" <u@x.org>",
          "v@x.org; w@x.org",
          "Last, First <lf@x.org>",
          "",
          "   ",
      },
      // The tokens such fields are made of.
      {"\"A B\"", "name", "<", ">", "x@y.org", "@", ",", ";", ":", "(c)", "\\", "\"", " ", ".",
       "[1.2.3.4]"},
      "", 99);
  for (const std::string& form : forms) {
    const std::string fields = "From: " + form + "\nTo: " + form + "\nReply-To: " + form + "\n";
    const auto once = parse(plain(fields));
    const auto again = parse(plain("From: z@z.org\nTo: z@z.org\nReply-To: z@z.org\n" + fields));
    EXPECT_EQ(once.from_name, again.from_name) << form;
    EXPECT_EQ(once.from_addr, again.from_addr) << form;
    EXPECT_EQ(once.to, again.to) << form;
    EXPECT_EQ(once.reply_to, again.reply_to) << form;
  }
}

// The same for the date: GMime's reading of a lone plain field, and the
// last of repeated ones read again, agree for every form.
TEST(MimeHeaders, DatesReadTheSameWhetherParsedOnceOrAgain) {
  // Here the separator is a space, so tokens stay apart as words the way the parts of a date do.
  // Each mixed form that is not empty therefore also ends in a space.
  const std::vector<std::string> forms = with_token_mixes(
      {
          "Mon, 3 Feb 2025 10:20:30 -0500",
          "3 Feb 2025 10:20:30 +0000",
          "Mon, 03 Feb 25 10:20 GMT",
          "Mon, 3 Feb 2025 10:20:30 EST",
          "Mon, 3 Feb 2025 10:20:30 Z",
          "Mon, 3 Feb 2025 10:20:30 UT (Coordinated)",
          "mon, 3 feb 2025 10:20:30 +0530",
          "Feb 3 2025 10:20:30",
          "2025-02-03T10:20:30Z",
          "Mon, 31 Feb 2025 10:20:30 +0000",
          "Mon, 3 Feb 2025 25:61:61 +0000",
          "Mon, 3 Feb 10000 10:20:30 +0000",
          "Mon, 3 Feb 1969 10:20:30 +9999",
          "  Mon,   3   Feb   2025   10:20:30   -0030  ",
          "1738578030",
          "yesterday",
          "",
      },
      {"Mon,", "3", "31", "Feb", "2025", "99", "10:20:30", "10:20", "+0000", "-1200", "PST", "(c)",
       " ", ",", ":"},
      " ", 7);
  for (const std::string& form : forms) {
    const auto once = parse(plain("Date: " + form + "\n"));
    // The leading date is valid and unlike the listed forms, so falling back to it when the last
    // one can't be read would show as a difference. Only agreement is checked here;
    // DateKeepsTheSendersOffset fixes actual values.
    const auto again = parse(plain("Date: Mon, 1 Jan 2001 00:00:00 +0000\nDate: " + form + "\n"));
    EXPECT_EQ(once.date, again.date) << form;
  }
}

// The local time is kept and not converted to UTC: 10:20:30 -0500 stays 10:20:30 with -05:00
// behind it. A zero offset is written as Z.
TEST(MimeHeaders, DateKeepsTheSendersOffset) {
  struct Case {
    const char* header;
    std::optional<std::string> expected;
  };
  // The -0030 row guards the sign when the hour part is zero: it must give -00:30, which is lost
  // if the sign is taken from the hour number alone. An unreadable date gives nullopt, as a
  // missing one does.
  const Case cases[] = {
      {"Mon, 3 Feb 2025 10:20:30 +0000", "2025-02-03T10:20:30Z"},
      {"Mon, 3 Feb 2025 10:20:30 -0500", "2025-02-03T10:20:30-05:00"},
      {"Mon, 3 Feb 2025 23:20:30 +0530", "2025-02-03T23:20:30+05:30"},
      {"Sat, 1 Jan 2000 00:00:00 -0030", "2000-01-01T00:00:00-00:30"},
      {"yesterday-ish", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(plain(std::string("Date: ") + c.header + "\n")).date, c.expected) << c.header;
  }
  EXPECT_EQ(parse(plain("Subject: x\n")).date, std::nullopt);
}

// The text is made from the HTML: the title is left out, &amp; is decoded, and both </p> and <br>
// become line breaks. The preview turns those breaks into spaces, and the HTML itself is kept byte
// for byte.
TEST(MimeBodies, HtmlOnlyRendersText) {
  const auto m = parse(
      "Content-Type: text/html\n\n<html><head><title>T</title></head><body><p>One &amp; "
      "two</p>three<br>four</body></html>");
  EXPECT_EQ(m.text, "One & two\nthree\nfour");
  EXPECT_EQ(
      m.html,
      "<html><head><title>T</title></head><body><p>One &amp; two</p>three<br>four</body></html>");
  EXPECT_EQ(m.preview, "One & two three four");
}

TEST(MimeBodies, PlainOnlyHasNoHtml) {
  const auto m = parse(plain("Subject: x\n", "just text"));
  EXPECT_EQ(m.text, "just text");
  EXPECT_EQ(m.html, std::nullopt);
}

// With no body part at all, text is nullopt and not "", while the preview is a plain string and so
// is merely empty.
TEST(MimeBodies, AttachmentOnlyHasNoText) {
  const auto m = parse(
      "Content-Type: application/pdf\nContent-Disposition: attachment; filename=a.pdf\n\n%PDF");
  EXPECT_EQ(m.text, std::nullopt);
  EXPECT_EQ(m.html, std::nullopt);
  EXPECT_EQ(m.preview, "");
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].filename, "a.pdf");
}

// RFC 2045 (5.2): a Content-Type that is no type/subtype pair is read as
// plain text.
TEST(MimeBodies, ContentTypeWithoutSubtypeIsPlainText) {
  struct Case {
    const char* content_type;
    const char* body;
    const char* text;
  };
  // Parameters still count when the type is incomplete: in the koi8-r row the bytes F0 D2 C9 must
  // come out as "При". The "image" row shows that a lone major type does not turn the body into an
  // attachment.
  const Case cases[] = {
      {"text", "hello\n", "hello\n"},
      {"TEXT ; charset=koi8-r", "\xf0\xd2\xc9\n", "При\n"},
      {"text/", "hello\n", "hello\n"},
      {"image", "hello\n", "hello\n"},
      {"; charset=utf-8", "hello\n", "hello\n"},
  };
  for (const Case& c : cases) {
    const auto m =
        parse(std::string("Subject: s\nContent-Type: ") + c.content_type + "\n\n" + c.body);
    EXPECT_EQ(m.text, c.text) << c.content_type;
    EXPECT_TRUE(m.attachments.empty()) << c.content_type;
  }
  // The same rule holds for a part inside a multipart. The expected text is "first" without its
  // newline, because the line break before a boundary line belongs to the boundary.
  const auto part = parse(
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text\n\nfirst\n"
      "--b\nContent-Type: application/octet-stream\n\nbytes\n--b--\n");
  EXPECT_EQ(part.text, "first");
  ASSERT_EQ(part.attachments.size(), 1u);
  EXPECT_EQ(part.attachments[0].mime, "application/octet-stream");
}

// A line of the header block that is no field starts the body instead of
// being dropped with everything up to the next blank line.
TEST(MimeBodies, StrayHeaderLineStartsTheBody) {
  struct Case {
    const char* name;
    const char* raw;
    const char* subject;
    const char* to;
    const char* text;
  };
  // Whitespace decides what is a field: "Subject :" is one, "Dear Ann:" is not, because the space
  // lies inside the name. A folded line loses only its line break, so "s" and "  more" join as "s
  // more". The "From ann" line is skipped as an mbox separator, but only the first-line position
  // is shown here.
  const Case cases[] = {
      {"no blank line", "Subject: s\nHello there\nsecond line\n", "s", "",
       "Hello there\nsecond line\n"},
      {"before a blank line", "Subject: s\r\nTo: a@b.test\r\nHello there\r\n\r\nthird\r\n", "s",
       "a@b.test", "Hello there\r\n\r\nthird\r\n"},
      {"fields after it are text", "Subject: s\nHello\nTo: a@b.test\n\nbody\n", "s", "",
       "Hello\nTo: a@b.test\n\nbody\n"},
      {"space inside the name", "Subject: s\nDear Ann: hi\n\nbody\n", "s", "",
       "Dear Ann: hi\n\nbody\n"},
      {"space before the colon is a field", "Subject : s\nTo \t: a@b.test\n\nbody\n", "s",
       "a@b.test", "body\n"},
      {"folded field", "Subject: s\n  more\nTo: a@b.test\n\nbody\n", "s  more", "a@b.test",
       "body\n"},
      {"mbox separator first", "From ann Mon Jan  1 10:20:30 2024\nSubject: s\n\nbody\n", "s", "",
       "body\n"},
  };
  for (const Case& c : cases) {
    const auto m = parse(c.raw);
    EXPECT_EQ(m.subject, c.subject) << c.name;
    EXPECT_EQ(m.to, c.to) << c.name;
    EXPECT_EQ(m.text, c.text) << c.name;
  }

  // Attached-message bytes are still the exact bytes of the source.
  std::string inner = "Subject: inner\r\n\r\n";
  // The inner header takes 18 bytes, so 1216 letters bring the message to exactly 1234.
  inner += std::string(1234 - inner.size(), 'x');
  // The stray line follows the outer Content-Type, so the outer body starts there and the line
  // lands ahead of the first boundary. Neither the boundary nor the attachment's place in the
  // source may shift because of it.
  const std::string raw =
      "Subject: outer\r\nContent-Type: multipart/mixed; boundary=b\r\nstray line\r\n\r\n--b\r\n"
      "Content-Type: text/plain\r\n\r\nsee\r\n--b\r\nContent-Type: message/rfc822; "
      "name=m.eml\r\n\r\n" +
      inner + "\r\n--b--\r\n";
  const auto m = parse(raw);
  EXPECT_EQ(m.text, "see");
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].size, 1234u);
  EXPECT_EQ(extract_attachment_by_filename(raw, "m.eml"), inner);
}

// A forward sent as one attached message reads as that message; the first
// part of a delivery report without header lines is plain text (RFC 2046
// 5.1); a multipart that names no boundary is read as plain text.
TEST(MimeBodies, BodiesCommonReadersShow) {
  for (const auto& shape : testing::body_shapes()) {
    const auto m = parse(shape.raw);
    EXPECT_EQ(m.text, shape.text) << shape.name;
    EXPECT_EQ(m.html, shape.html) << shape.name;
    // Type and name are joined into one string per attachment, so a single comparison checks
    // count, order, type and name together.
    std::vector<std::string> attachments;
    for (const auto& a : m.attachments) attachments.push_back(a.mime + ":" + a.filename);
    EXPECT_EQ(attachments, shape.attachments) << shape.name;
    EXPECT_FALSE(m.preview.empty()) << shape.name;
  }
}

TEST(MimeBodies, PreviewTakesTwoHundredCharacters) {
  // Every tenth character takes three bytes in UTF-8, so 200 characters are 240 bytes. A limit
  // counted in bytes would stop after 168 characters and fail the check.
  std::string body;
  for (int i = 0; i < 300; ++i) body += (i % 10 == 9) ? "中" : "a";
  const auto m = parse(plain("", body));
  std::size_t pos = 0, count = 0;
  while (pos < m.preview.size()) {
    const auto b = static_cast<unsigned char>(m.preview[pos]);
    // The lead byte tells how long the character is: below 0x80 one byte, below 0xE0 two, below
    // 0xF0 three, otherwise four. This needs `pos` to stand on a lead byte, which holds as long as
    // the preview is valid UTF-8.
    pos += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    ++count;
  }
  EXPECT_EQ(count, 200u);
  EXPECT_EQ(parse(plain("", " \n\t \r\n  ")).preview, "");
  // The ideographic space U+3000 and the no-break space U+00A0 count as whitespace too: trimmed at
  // the ends, and a run inside becomes one plain space.
  EXPECT_EQ(parse(plain("", "\u3000lead  and\u00a0trail \n")).preview, "lead and trail");
}

TEST(MimeAttachments, NamesTypesAndIds) {
  const auto m = parse(
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\nhi\n"
      "--b\nContent-Type: image/png\nContent-Disposition: attachment\n\nPNG\n"
      "--b\nContent-Type: application/x-thing; name=\"by-type.bin\"\nContent-ID: <<part1>>\n\nX\n"
      "--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment; "
      "filename=\"\"\n\nY\n"
      "--b\nContent-Disposition: attachment; filename=plain.txt\n\nZZ\n"
      "--b--\n");
  // Five parts give four attachments, since the first plain one is the body. A part with no name
  // at all is called "attachment", but an explicit empty filename stays empty. The last part has a
  // disposition and no Content-Type, and is reported as application/octet-stream. Its size is 2
  // because the newline before the boundary is not content.
  ASSERT_EQ(m.attachments.size(), 4u);
  EXPECT_EQ(m.attachments[0].filename, "attachment");
  EXPECT_EQ(m.attachments[0].mime, "image/png");
  EXPECT_EQ(m.attachments[1].filename, "by-type.bin");
  EXPECT_EQ(m.attachments[1].cid, "part1");
  EXPECT_EQ(m.attachments[2].filename, "");
  EXPECT_EQ(m.attachments[3].mime, "application/octet-stream");
  EXPECT_EQ(m.attachments[3].size, 2u);
}

// The length counts CRLF as it stands in the source: 18 header bytes plus 1216 letters. Turning
// line ends into bare LF would give 1232.
TEST(MimeAttachments, AttachedMessageSizeIsItsRawLength) {
  std::string inner = "Subject: inner\r\n\r\n";
  inner += std::string(1234 - inner.size(), 'x');
  const auto m = parse(
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: "
      "text/plain\r\n\r\nsee\r\n--b\r\nContent-Type: message/rfc822\r\n\r\n" +
      inner + "\r\n--b--\r\n");
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].mime, "message/rfc822");
  EXPECT_EQ(m.attachments[0].size, 1234u);
}

// The attached message is itself base64, so extraction must return the decoded message, not the
// encoded text found in the source.
TEST(MimeAttachments, EncodedAttachedMessageIsDecoded) {
  const std::string raw =
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nsee\n--b\n"
      "Content-Type: message/rfc822; name=m.eml\nContent-Transfer-Encoding: base64\n\n"
      "U3ViamVjdDogYjY0DQoNCmhleQ0K\n--b--\n";
  EXPECT_EQ(extract_attachment_by_filename(raw, "m.eml"), "Subject: b64\r\n\r\nhey\r\n");
}

// Each body as a base64 attachment: the size the parser gives is that of
// the content the decoder gives.
void expect_base64_sizes_of_decoded_content(const std::vector<std::string>& bodies) {
  for (const std::string& body : bodies) {
    // The leading text part takes the role of the body, which leaves the base64 part as the only
    // attachment.
    const std::string raw =
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: "
        "text/plain\r\n\r\nx\r\n--b\r\nContent-Type: application/octet-stream; "
        "name=f\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        body + "\r\n--b--\r\n";
    const auto m = parse(raw);
    // A failed ASSERT returns from this helper only, so the remaining bodies of that call are
    // skipped. The helper has to return void for the macro to compile.
    ASSERT_EQ(m.attachments.size(), 1u) << body;
    const auto content = extract_attachment_by_filename(raw, "f");
    ASSERT_TRUE(content.has_value()) << body;
    EXPECT_EQ(m.attachments[0].size, content->size()) << body;
  }
}

TEST(MimeAttachments, Base64SizeMatchesDecodedContent) {
  // No sizes are listed because the decoder's output is the reference. The rows cover each padding
  // length, missing padding, padding split by a line break, and characters outside the alphabet.
  const std::vector<std::string> bodies = {
      "",
      "QQ==",
      "QUI=",
      "QUJD",
      "QUJDRA==\r\nQUJD",  // padding in the middle: damaged
      "QUJD\r\nREVG\r\n",
      "QUJ",
      "QU JD",
      "QUJD!!",
      "====",
      "QUJDRA=\r\n=",
  };
  expect_base64_sizes_of_decoded_content(bodies);
}

// Long content is counted 32 bytes at a time: a stray byte, or a "=" too
// early, anywhere among the blocks still leaves the size the decoder gives.
TEST(MimeAttachments, Base64SizeMatchesDecodedContentAcrossBlocks) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string clean;
  for (std::size_t i = 0; i < 300; ++i) {
    // 37 is odd, so the index visits all 64 letters before it repeats. Line breaks after every 76
    // characters put CRLF inside the long runs as well.
    clean += alphabet[(i * 37) % 64];
    if (i % 76 == 75) clean += "\r\n";
  }
  // The 300 characters before this are 75 whole groups of four, so the padded group starts on a
  // group edge and the undamaged body decodes to 226 bytes.
  clean += "QQ==\r\n";
  // Several strays sit right beside the alphabet's ranges in ASCII: @ and [ around A to Z, the
  // backquote and { around a to z, and : after 9. An off-by-one range test would accept them. The
  // last bytes cover values above 0x7F and a control character.
  const char strays[] = {'!', ' ', '\t', '=', '-', '@', '[', '`', '{', ':', '\x80', '\xff', '\x0b'};
  std::vector<std::string> bodies = {clean};
  // The offsets lie on both sides of the 32 and 64 byte edges, plus some further in. None of them
  // hits a line break, so each stray replaces one base64 character and the length stays the same.
  for (std::size_t at : {0u, 1u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 200u, 290u}) {
    for (const char stray : strays) {
      std::string body = clean;
      body[at] = stray;
      bodies.push_back(body);
    }
  }
  expect_base64_sizes_of_decoded_content(bodies);
}

// Without a single header field the whole message is refused; a stray line becomes body text only
// in a message that has fields. The error text is compared exactly.
TEST(MimeParse, UnparsableBytesFail) {
  for (const char* raw : {"", "hello world\n", "\x01\x02\x03 binary noise"}) {
    const auto parsed = parse_message_summary(raw);
    ASSERT_FALSE(parsed.has_value()) << raw;
    EXPECT_EQ(parsed.error().detail, "failed to parse MIME");
  }
}

// With no Content-Type and nothing after the blank line, the message has an empty plain-text body,
// so text is "" and not nullopt.
TEST(MimeParse, HeaderBlockAloneParses) {
  const auto m = parse("Message-ID: <only@x>\r\nSubject: hdr\r\n\r\n");
  EXPECT_EQ(m.message_id, "only@x");
  EXPECT_EQ(m.text, std::optional<std::string>(""));
}

TEST(MimeDangerous, FileNames) {
  struct Case {
    const char* name;
    bool dangerous;
  };
  // Only the last extension counts, in any letter case, and it must match whole: "script.jsx" and
  // a bare "js" pass. The direction overrides U+202E and U+202D make a name dangerous whatever its
  // extension, since they can change the order in which it is displayed.
  const Case cases[] = {
      {"Report.PDF.EXE", true},
      {"x.JS", true},
      {".js", true},
      {"setup.Msi", true},
      {"js", false},
      {"notes.txt", false},
      {"script.jsx", false},
      {"invoice\u202Efdp.txt", true},
      {"a\u202Dtxt.doc", true},
      {"ÉCRAN.SCR", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_dangerous_filename(c.name), c.dangerous) << c.name;
}

TEST(MimeExtract, MatchesNamesExactly) {
  const std::string raw =
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nbody\n"
      "--b\nContent-Type: application/octet-stream\n\nunnamed\n"
      "--b\nContent-Type: application/octet-stream; name=by-type\nContent-Disposition: "
      "attachment; filename=by-disp\n\nboth\n"
      "--b\nContent-Type: text/plain; charset=gbk; name=Notes.txt\nContent-Disposition: "
      "attachment\n\n\xD6\xD0\n"
      "--b--\n";
  // The name "attachment" that the summary gives an unnamed part is only a label and can't be used
  // to fetch it. When a part carries both names, only the one from Content-Disposition matches,
  // and letter case matters.
  EXPECT_EQ(extract_attachment_by_filename(raw, "attachment"), std::nullopt);
  EXPECT_EQ(extract_attachment_by_filename(raw, "by-disp"), "both");
  EXPECT_EQ(extract_attachment_by_filename(raw, "by-type"), std::nullopt);
  EXPECT_EQ(extract_attachment_by_filename(raw, "notes.txt"), std::nullopt);
  // The saved file keeps the part's own charset.
  EXPECT_EQ(extract_attachment_by_filename(raw, "Notes.txt"), "\xD6\xD0");
  EXPECT_EQ(extract_attachment_by_filename("garbage", "x"), std::nullopt);
}

}  // namespace
}  // namespace kiv::mail
