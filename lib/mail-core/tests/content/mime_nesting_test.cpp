// Deep MIME nesting: the look before parsing that turns too-deep containers
// into leaves, and what the parser makes of hostile, deeply nested mail.
#include "mail-core/content/mime_nesting.h"

#include <fmt/format.h>
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mail-core/content/mime.h"

namespace kiv::mail {
namespace {

// `raw` with the byte at each offset replaced by "x".
std::string with_x_at(std::string raw, const std::vector<std::size_t>& offsets) {
  for (std::size_t at : offsets) raw[at] = 'x';
  return raw;
}

std::size_t offset_of(const std::string& raw, const std::string& text, std::size_t skip = 0) {
  const std::size_t at = raw.find(text);
  EXPECT_NE(at, std::string::npos) << text;
  return at + skip;
}

TEST(MimeNesting, FlattensOnlyContainersBelowTheLimit) {
  const std::string shallow =
      "Content-Type: multipart/mixed; boundary=a\r\n\r\n--a\r\nContent-Type: text/plain\r\n\r\n"
      "x\r\n--a--\r\n";
  EXPECT_EQ(flatten_deep_nesting(shallow, 1), std::nullopt);
  EXPECT_EQ(flatten_deep_nesting("Subject: plain\r\n\r\nbody\r\n", 0), std::nullopt);

  // Three multipart levels (depths 0, 1, 2) under a limit of 1: the one at
  // depth 2 becomes a leaf, and its own parts are never looked at.
  const std::string three =
      "Content-Type: multipart/mixed; boundary=a\n\n--a\nContent-Type: multipart/related; "
      "boundary=b\n\n--b\nContent-Type: MULTIPART/alternative; boundary=c\n\n--c\n"
      "Content-Type: multipart/mixed; boundary=d\n\n--d--\n--c--\n--b--\n--a--\n";
  EXPECT_EQ(flatten_deep_nesting(three, 1),
            with_x_at(three, {offset_of(three, "MULTIPART/alternative")}));

  // A level ends at its closing boundary (white space may follow it, nothing
  // else), so a later sibling is as shallow as the first.
  const std::string siblings =
      "Content-Type: multipart/mixed; boundary=a\n\n--a\nContent-Type: multipart/mixed; "
      "boundary=b\n\n--b\nContent-Type: text/plain\n\n--b-not\nx\n--b--  \r\n--a\n"
      "Content-Type: multipart/mixed; boundary=c\n\n--c\nContent-Type: multipart/mixed; "
      "boundary=e\n\n--e--\n--c--\n--a--\n";
  EXPECT_EQ(flatten_deep_nesting(siblings, 2), std::nullopt);
  EXPECT_EQ(flatten_deep_nesting(siblings, 1),
            with_x_at(siblings, {offset_of(siblings, "multipart/mixed; boundary=e")}));

  // Messages are levels too; a comment may stand before the type.
  const std::string messages =
      "Content-Type: multipart/mixed; boundary=a\n\n--a\nContent-Type: message/rfc822\n\n"
      "Subject: inner\nContent-Type: (forwarded)\n message/rfc822\n\nSubject: innermost\n\n"
      "hi\n--a--\n";
  EXPECT_EQ(flatten_deep_nesting(messages, 2), std::nullopt);
  EXPECT_EQ(flatten_deep_nesting(messages, 1),
            with_x_at(messages, {offset_of(messages, "message/rfc822\n\nSubject: innermost")}));

  // The parts of a digest at the limit would be messages by default.
  const std::string digest =
      "Content-Type: multipart/digest; boundary=a\n\n--a\n\nSubject: one\n\nx\n--a--\n";
  EXPECT_EQ(flatten_deep_nesting(digest, 0), with_x_at(digest, {offset_of(digest, "digest;")}));
  EXPECT_EQ(flatten_deep_nesting(digest, 1), std::nullopt);
}

// `levels` multiparts, each the last part of the one before, around
// `innermost`; the top level starts with a plain text part.
std::string nested_multiparts(std::size_t levels, const std::string& innermost,
                              const std::string& filler = "") {
  std::string raw =
      "Subject: deep\r\nContent-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n--b0\r\n"
      "Content-Type: text/plain\r\n\r\ntop text\r\n";
  for (std::size_t i = 1; i < levels; ++i)
    raw += fmt::format("--b{}\r\nContent-Type: multipart/mixed; boundary=\"b{}\"\r\n\r\n{}", i - 1,
                       i, filler);
  raw += fmt::format("--b{}\r\n{}", levels - 1, innermost);
  for (std::size_t i = levels; i-- > 0;) raw += fmt::format("\r\n--b{}--\r\n", i);
  return raw;
}

const std::string kDeepImage =
    "Content-Type: image/png; name=deep.png\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "iVBORw0K";

// A part's header block that runs into its content gets a line break
// before the first line that is no field; nothing else changes.
TEST(MimePartHeaders, EndAtTheFirstStrayLine) {
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::string> ended;
  };
  const std::string top = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  const Case cases[] = {
      {"no header lines", top + "--b\r\nSorry, not delivered.\r\n--b--\r\n",
       top + "--b\r\n\r\nSorry, not delivered.\r\n--b--\r\n"},
      {"fields, then text", top + "--b\r\nContent-Type: text/plain\r\nHello there\r\n--b--\r\n",
       top + "--b\r\nContent-Type: text/plain\r\n\r\nHello there\r\n--b--\r\n"},
      {"line feeds only",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nx y\n--b\nz w\n--b--\n",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx y\n--b\n\nz w\n--b--\n"},
      {"folded line first", top + "--b\r\n  indented text\r\n--b--\r\n",
       top + "--b\r\n\r\n  indented text\r\n--b--\r\n"},
      {"nested part",
       top + "--b\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\n"
             "deep text\r\n--c--\r\n--b--\r\n",
       top + "--b\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\n\r\n"
             "deep text\r\n--c--\r\n--b--\r\n"},
      {"well formed",
       top + "--b\r\nContent-Type: text/plain\r\n\r\nHi\r\n--b\r\n\r\nno headers\r\n"
             "--b--\r\n",
       std::nullopt},
      {"folded field",
       top + "--b\r\nContent-Type: text/plain;\r\n charset=utf-8\r\n\r\nHi\r\n--b--\r\n",
       std::nullopt},
      // The top-level block and an attached message's own headers are left
      // alone: their stray lines are handled elsewhere or stay the parser's.
      {"top level", "Subject: s\r\nHello\r\n\r\nbody\r\n", std::nullopt},
      {"attached message",
       top + "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: s\r\n"
             "Hello\r\n\r\nbody\r\n--b--\r\n",
       std::nullopt},
      {"no multipart", "Content-Type: text/plain\r\n\r\n--b\r\nHello there\r\n", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(end_part_header_blocks_at_stray_lines(c.raw, 64), c.ended) << c.name;

  // Below the depth limit nothing is read, so nothing is changed there.
  std::string deep = top;
  for (int i = 0; i < 3; ++i)
    deep += fmt::format("--{}\r\nContent-Type: multipart/mixed; boundary=c{}\r\n\r\n",
                        i == 0 ? "b" : fmt::format("c{}", i - 1), i);
  deep += "--c2\r\nstray text\r\n";
  EXPECT_EQ(end_part_header_blocks_at_stray_lines(deep, 2), std::nullopt);
  EXPECT_TRUE(end_part_header_blocks_at_stray_lines(deep, 4).has_value());

  // The one pass gives what the two steps give, line breaks put in before
  // containers are made leaves further on.
  std::string mixed = top + "--b\r\nno headers here\r\n--b\nstray\n";
  for (int i = 0; i < 4; ++i)
    mixed += fmt::format("--{}\r\nContent-Type: multipart/mixed; boundary=d{}\r\nstray {}\r\n",
                         i == 0 ? "b" : fmt::format("d{}", i - 1), i, i);
  mixed += "--d3\r\nContent-Type: message/rfc822\r\n\r\nSubject: x\r\n\r\nx\r\n";
  for (const std::size_t depth : {0, 1, 2, 3, 4, 5, 64}) {
    std::vector<std::string> inputs = {deep, mixed};
    for (const Case& c : cases) inputs.push_back(c.raw);
    for (const std::string& raw : inputs) {
      const auto prepared = prepare_for_parser(raw, depth);
      const auto ended = end_part_header_blocks_at_stray_lines(raw, depth);
      EXPECT_EQ(prepared.ended, ended) << depth << "\n" << raw;
      EXPECT_EQ(prepared.flattened, flatten_deep_nesting(ended.value_or(raw), depth))
          << depth << "\n"
          << raw;
    }
  }
  EXPECT_TRUE(prepare_for_parser(mixed, 2).flattened.has_value());
}

TEST(MimeNesting, ReadsEverythingUpToTheLimitAndNothingBelow) {
  // Parts of the innermost multipart stand at depth `levels`.
  for (const std::size_t levels : {63, 64, 65, 66, 70}) {
    const std::string raw = nested_multiparts(levels, kDeepImage);
    EXPECT_EQ(flatten_deep_nesting(raw, 64).has_value(), levels > 65) << levels;
    const auto parsed = parse_message_summary(raw);
    ASSERT_TRUE(parsed.has_value()) << levels;
    EXPECT_EQ(parsed->text, "top text") << levels;
    ASSERT_EQ(parsed->attachments.size(), levels <= 64 ? 1u : 0u) << levels;
    if (levels <= 64) {
      EXPECT_EQ(parsed->attachments[0].filename, "deep.png");
      EXPECT_EQ(parsed->attachments[0].size, 6u);
      EXPECT_EQ(extract_attachment_by_filename(raw, "deep.png"), "\x89PNG\r\n");
    }
  }
}

// How deep GMime's own tree goes along the last part of each level.
std::size_t gmime_depth(const std::string& raw) {
  ensure_gmime_initialised();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  std::size_t depth = 0;
  GMimeObject* part = message != nullptr ? g_mime_message_get_mime_part(message) : nullptr;
  while (part != nullptr) {
    if (GMIME_IS_MULTIPART(part) && g_mime_multipart_get_count(GMIME_MULTIPART(part)) > 0) {
      GMimeMultipart* multipart = GMIME_MULTIPART(part);
      part = g_mime_multipart_get_part(multipart, g_mime_multipart_get_count(multipart) - 1);
    } else if (GMIME_IS_MESSAGE_PART(part)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
      part = inner != nullptr ? g_mime_message_get_mime_part(inner) : nullptr;
    } else {
      break;
    }
    ++depth;
  }
  if (message != nullptr) g_object_unref(message);
  g_object_unref(parser);
  g_object_unref(stream);
  return depth;
}

TEST(MimeNesting, HostileNestingParsesShallow) {
  struct Case {
    const char* name;
    std::string raw;
  };
  std::string forwards =
      "Subject: fwd\r\nContent-Type: multipart/mixed; boundary=top\r\n\r\n--top\r\n"
      "Content-Type: text/plain\r\n\r\ntop text\r\n--top\r\nContent-Type: message/rfc822\r\n\r\n";
  const std::size_t inner_begin = forwards.size();
  for (int i = 0; i < 50000; ++i)
    forwards += "Subject: again\r\nContent-Type: message/rfc822\r\n\r\n";
  forwards += "Subject: last\r\n\r\nhello";
  const std::size_t inner_size = forwards.size() - inner_begin;
  forwards += "\r\n--top--\r\n";
  // Lines that look like boundaries make the parser compare them with the
  // boundary of every open level.
  std::string dashes;
  for (int i = 0; i < 20; ++i) dashes += fmt::format("--b{:0>60}\r\n", i);
  const Case cases[] = {
      {"50,000 multiparts", nested_multiparts(50000, kDeepImage)},
      {"1,000 multiparts full of boundary-like lines", nested_multiparts(1000, kDeepImage, dashes)},
      {"50,000 forwarded messages", forwards},
  };
  for (const Case& c : cases) {
    const auto flattened = flatten_deep_nesting(c.raw, 64);
    ASSERT_TRUE(flattened.has_value()) << c.name;
    ASSERT_EQ(flattened->size(), c.raw.size()) << c.name;
    EXPECT_LE(gmime_depth(*flattened), 66u) << c.name;
    const auto parsed = parse_message_summary(c.raw);
    ASSERT_TRUE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed->text, "top text") << c.name;
  }
  const auto parsed = parse_message_summary(forwards);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->attachments.size(), 1u);
  EXPECT_EQ(parsed->attachments[0].mime, "message/rfc822");
  EXPECT_EQ(parsed->attachments[0].size, inner_size);
}

}  // namespace
}  // namespace kiv::mail
