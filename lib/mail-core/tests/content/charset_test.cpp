// Charset decoding and header-word decoding: never fails, aliases decode
// as the supersets senders really use, bad bytes become U+FFFD.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "mail-core/content/charset.h"
#include "mail-core/content/mime_header.h"

namespace kiv::mail {
namespace {

TEST(Charset, DecodesLabelsToUtf8) {
  struct Case {
    const char* charset;
    std::string bytes;
    const char* expected;
  };
  const Case cases[] = {
      {"utf-8", "caf\xC3\xA9", "café"},
      {"GB2312", "\xE9\x46", "镕"},             // GBK-only character under a GB2312 label
      {"gbk", "\x81\x30\x81\x30", "\xC2\x80"},  // four-byte GB18030 form
      {"iso-8859-1", "\x93hi\x94 \xE9", "“hi” é"},
      {"us-ascii", "\x80", "€"},
      {"BIG5", "\xA4\xA4\xA4\xE5", "中文"},
      {"Shift_JIS", "\x87\x40", "①"},
      {"iso-2022-jp", "\x1B$B$3$s$K$A$O\x1B(B", "こんにちは"},
      {"euc-kr", "\xC7\xD1", "한"},
      {"ks_c_5601-1987", "\xC7\xD1", "한"},
      {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
      {"windows-1251", "\xCF\xF0\xE8", "При"},
      {"\"ISO-8859-2\"", "\xB1", "ą"},
      {"utf-7", "Hi +ZeVnLIqe-", "Hi 日本語"},
      {"", "plain", "plain"},
      {"x-unknown-charset", "\xE4\xB8\xAD", "中"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decode_charset(c.bytes, c.charset), c.expected) << c.charset;
}

TEST(Charset, InvalidBytesBecomeReplacement) {
  EXPECT_EQ(decode_charset("a\xFF"
                           "b",
                           "utf-8"),
            "a\uFFFDb");
  EXPECT_EQ(decode_charset("a\xED\xA0\x80", "utf-8"), "a\uFFFD\uFFFD\uFFFD");  // surrogate
  EXPECT_EQ(decode_charset("\xD6", "gb2312"), "\uFFFD");                       // truncated pair
  EXPECT_EQ(decode_charset("ok\xFF\xFFok", "shift_jis"), "ok\uFFFD\uFFFDok");
}

// The UTF-8 check reads words at a time; every length and position of a
// multibyte character must stay inside the bytes (the buffers here are
// exactly as long as their content, so the sanitizer sees any overrun).
TEST(Charset, Utf8CheckStaysInsideTheBytes) {
  for (std::size_t length = 0; length <= 80; ++length) {
    for (const std::string_view tail :
         {"", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xE4"}) {
      std::vector<char> bytes(length, 'a');
      bytes.insert(bytes.end(), tail.begin(), tail.end());
      const std::string_view text(bytes.data(), bytes.size());
      const bool valid = tail != "\xE4";
      EXPECT_EQ(decoded_charset_size(text, "utf-8"), valid ? text.size() : length + 3) << length;
      EXPECT_EQ(decode_charset(std::string(text), "utf-8"),
                valid ? std::string(text) : std::string(length, 'a') + "\uFFFD")
          << length;
    }
  }
}

TEST(Charset, UnlabelledTextIsGuessed) {
  EXPECT_EQ(decode_unlabelled("\xE4\xB8\xAD"), "中");        // valid UTF-8
  EXPECT_EQ(decode_unlabelled("\xD6\xD0\xCE\xC4"), "中文");  // GB18030
  EXPECT_EQ(decode_unlabelled("caf\xE9 "), "café ");         // not GB18030: windows-1252
}

TEST(HeaderWords, Unstructured) {
  struct Case {
    const char* raw;
    const char* expected;
  };
  const Case cases[] = {
      {" plain text", "plain text"},
      {" =?utf-8?B?5Lit?= =?utf-8?B?5paH?=", "中文"},                // space between words dropped
      {" =?UTF-8?B?5Lg=?= =?utf-8?B?rQ==?=", "中"},                  // character split across words
      {" =?gb2312?B?0NA=?= =?utf-8?Q?=E4=B8=AD?= end", "行中 end"},  // charsets change
      {" a =?iso-8859-1?q?caf=E9?= b", "a café b"},
      {" =?utf-8*en?q?lang_tag?=", "lang tag"},
      {" broken =?utf-8?x?nope?= word", "broken =?utf-8?x?nope?= word"},
      {" folded\r\n line", "folded line"},
      {" \xD6\xD0\xCE\xC4", "中文"},  // raw 8-bit
      {" =?utf-8?q?bad=FF?=", "bad\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_unstructured(c.raw), c.expected) << c.raw;
}

TEST(HeaderWords, AddressSourceQuotesDecodedNames) {
  EXPECT_EQ(decode_address_source(" =?utf-8?B?5byg5LiJ?= <z@x.cn>"), "\"张三\" <z@x.cn>");
  EXPECT_EQ(decode_address_source(" =?utf-8?Q?a=2C_b=22?= <ab@x>"), "\"a, b\\\"\" <ab@x>");
  EXPECT_EQ(decode_address_source(" \"=?utf-8?Q?in_quotes?=\" <q@x>"), "\"in quotes\" <q@x>");
  EXPECT_EQ(decode_address_source(" x@y (=?utf-8?Q?a)b?=)"), "x@y (a\\)b)");
}

TEST(HeaderParams, Rfc2231AndFallbacks) {
  auto p = parse_header_parameters(
      " attachment;\r\n filename*0*=utf-8''%E4%B8%AD;\r\n filename*1*=%E6%96%87;\r\n "
      "filename*2=\".txt\"; size=3");
  EXPECT_EQ(p.value, "attachment");
  ASSERT_NE(p.find("filename"), nullptr);
  EXPECT_EQ(*p.find("filename"), "中文.txt");
  EXPECT_EQ(*p.find("size"), "3");

  p = parse_header_parameters(" attachment; filename=\"plain.txt\"; filename*=gbk''%D6%D0.txt");
  EXPECT_EQ(*p.find("filename"), "中.txt");  // the extended form wins

  p = parse_header_parameters(" text/plain; name=\"=?gb2312?B?1tDOxA==?=.txt\"");
  EXPECT_EQ(*p.find("name"), "中文.txt");

  p = parse_header_parameters(" text/plain; name=\"a\\\"b;c\"; charset=UTF-8");
  EXPECT_EQ(*p.find("name"), "a\"b;c");
  EXPECT_EQ(*p.find("charset"), "UTF-8");

  p = parse_header_parameters(" inline; filename=\"\xD6\xD0.doc\"");
  EXPECT_EQ(*p.find("filename"), "中.doc");
  EXPECT_EQ(p.find("missing"), nullptr);
}

}  // namespace
}  // namespace kiv::mail
