// Every fixture message under data/mime maps to its expected record.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "mail-core/content/mime.h"

// The expected records name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kiv::mail {
namespace {

// Returns the file's bytes unchanged. A file that cannot be opened gives an empty string and no
// error, so callers have to notice that themselves, as MapsToExpectedRecord does with its check
// for empty input.
std::string read_fixture(const std::string& name) {
  // Binary mode keeps CR LF pairs on platforms that would translate them. The two line_ends
  // fixtures depend on this: data.csv is expected to have 7 bytes with LF and 8 with CR LF.
  std::ifstream in(std::string(KIV_SOURCE_DIR) + "/lib/mail-core/tests/content/data/mime/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds one expected attachment so that a table row fits on a line or two. The size is that of
// the decoded content, not of its encoded form in the mail: 合同.doc is listed with 9 bytes, and
// extracting it below gives the nine characters DOC-BYTES. Pass nullopt for a part without a
// content id, since an empty string would not compare equal to it. Only a row that expects the
// dangerous flag needs the last argument, as Invoice.PDF.exe does.
ParsedAttachment att(std::string filename, std::string mime, std::optional<std::string> cid,
                     std::uint64_t size, bool dangerous = false) {
  ParsedAttachment a;
  a.filename = std::move(filename);
  a.mime = std::move(mime);
  a.cid = std::move(cid);
  a.size = size;
  a.dangerous = dangerous;
  return a;
}

// One table row. The file name serves twice, as the path below data/mime and, up to its first dot,
// as the name of the test case. It points to a string literal, so copies of the row that the test
// framework makes stay valid.
struct Fixture {
  const char* file;
  ParsedMessage expected;
};

// A field that a row leaves out is still compared, against its default value: signed.eml names no
// html, so a parser that produced some would fail. Designated initialisers must follow the order
// in which the record declares its fields. Attachments are listed in the order the parser must
// return them. Previews are expected on one line, so the text "first line", line break, "second
// line" becomes "first line second line". In html_only.eml the expected text comes from the
// markup: breaks and paragraph ends become line feeds, while title, style, script and comment
// leave nothing behind.
const Fixture kFixtures[] = {
    {"alternative_related.eml",
     {.subject = "Team lunch on Friday",
      .from_name = "Alice Example",
      .from_addr = "alice@example.com",
      .to = "bob@example.org, carol@example.net",
      .date = "2025-03-14T09:30:00+01:00",
      .message_id = "lunch-1@example.com",
      .preview = "Hi all, Lunch is at 12:30 — see the map.",
      .text = "Hi all,\r\n\r\nLunch is at 12:30 — see the map.",
      .html = "<html><body><p>Hi all,</p><p>Lunch is at 12:30 &mdash; see the map.</p><img "
              "src=\"cid:map@example.com\"></body></html>",
      .attachments = {att("map.png", "image/png", "map@example.com", 70)}}},
    {"nested_mixed.eml",
     {.subject = "Quarterly report",
      .from_name = "Reports",
      .from_addr = "reports@example.com",
      .to = "team@example.com",
      .date = "2025-02-03T10:20:30-05:00",
      .message_id = "q1@example.com",
      .preview = "Please find the report attached.",
      .text = "Please find the report attached.",
      .html = "<p>Please find the report <b>attached</b>.</p><img src=\"cid:logo\">",
      .attachments = {att("attachment", "image/png", "logo", 70),
                      att("Q1 report.pdf", "application/pdf", std::nullopt, 45)}}},
    {"signed.eml",
     {.subject = "Signed note",
      .from_name = "Dana",
      .from_addr = "dana@example.com",
      .to = "eve@example.com",
      .date = "2003-07-01T10:52:37+02:00",
      .message_id = "signed-1@example.com",
      .preview = "This message is signed.",
      .text = "This message is signed.",
      .attachments = {att("signature.asc", "application/pgp-signature", std::nullopt, 89)}}},
    {"attached_message.eml",
     {.subject = "Fwd: Original",
      .from_name = "Grace",
      .from_addr = "grace@example.com",
      .to = "heidi@example.com",
      .date = "2025-03-06T12:00:00Z",
      .message_id = "fwd@example.com",
      .preview = "See below.",
      .text = "See below.",
      // The attached message's own source, byte for byte.
      .attachments = {att("original.eml", "message/rfc822", std::nullopt, 122)}}},
    {"dsn_report.eml",
     {.subject = "Undelivered Mail Returned to Sender",
      .from_name = "Mail Delivery System",
      .from_addr = "MAILER-DAEMON@mx.example.com",
      .to = "ivan@example.com",
      .date = "2025-03-08T03:04:05Z",
      .message_id = "dsn-1@mx.example.com",
      .preview = "Your message could not be delivered to judy@example.org.",
      .text = "Your message could not be delivered to judy@example.org.",
      .attachments = {att("attachment", "message/delivery-status", std::nullopt, 108),
                      att("attachment", "text/rfc822-headers", std::nullopt, 60)}}},
    {"gbk.eml",  // labelled gb2312 but holds GBK-only characters (镕)
     {.subject = "会议通知（镕）",
      .from_name = "王小明",
      .from_addr = "wang@example.cn",
      .to = "li@example.cn",
      .date = "2025-03-10T08:00:00+08:00",
      .message_id = "gbk-1@example.cn",
      .preview = "您好，镕基先生：会议改到周三。",
      .text = "您好，镕基先生：会议改到周三。\r\n"}},
    {"big5.eml",
     {.subject = "週末聚餐",
      .from_name = "陳大文",
      .from_addr = "chan@example.tw",
      .to = "wong@example.tw",
      .date = "2025-03-09T20:00:00+08:00",
      .preview = "週末一起吃飯嗎？",
      .text = "週末一起吃飯嗎？"}},
    {"iso2022jp.eml",
     {.subject = "会議の件",
      .from_name = "山田太郎",
      .from_addr = "yamada@example.jp",
      .to = "suzuki@example.jp",
      .date = "2025-03-11T09:00:00+09:00",
      .preview = "お疲れ様です。明日の会議は十時からです。",
      .text = "お疲れ様です。明日の会議は十時からです。\r\n"}},
    {"shift_jis.eml",  // ① exists only in the windows-31J superset
     {.subject = "①議題",
      .from_name = "佐藤",
      .from_addr = "sato@example.jp",
      .to = "tanaka@example.jp",
      .date = "2025-03-12T15:30:00+09:00",
      .preview = "①予算の確認をお願いします。",
      .text = "①予算の確認をお願いします。\r\n"}},
    {"koi8r.eml",
     {.subject = "Привет из Москвы",
      .from_name = "Иван Петров",
      .from_addr = "ivan@example.ru",
      .to = "olga@example.ru",
      .date = "2025-03-13T11:00:00+03:00",
      .preview = "Добрый день! Встреча в пятницу.",
      .text = "Добрый день! Встреча в пятницу.\r\n"}},
    {"rfc2231_names.eml",
     {.subject = "Files",
      .from_name = "Zhao",
      .from_addr = "zhao@example.cn",
      .to = "qian@example.cn",
      .date = "2025-03-14T16:45:00+08:00",
      .preview = "两个附件。",
      .text = "两个附件。",
      .attachments = {att("季度报告（最终版）.xlsx",
                          "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                          std::nullopt, 21),
                      att("合同.doc", "application/octet-stream", std::nullopt, 9),
                      att("发票.pdf", "application/octet-stream", std::nullopt, 4)}}},
    {"split_encoded_word.eml",  // 好 is split across two encoded words
     {.subject = "你好世界 and more text",
      .from_name = "José",
      .from_addr = "jose@example.com",
      .date = "2025-03-15T10:00:00+05:30",
      .preview = "Short body.",
      .text = "Short body.\r\n"}},
    {"no_charset_utf8.eml",
     {.subject = "Café menu",
      .from_addr = "kim@example.com",
      .to = "lee@example.com",
      .date = "2025-03-16T12:00:00Z",
      .preview = "Crème brûlée — 4 €",
      .text = "Crème brûlée — 4 €\r\n"}},
    {"no_charset_gbk.eml",
     {.subject = "测试",
      .from_addr = "ma@example.cn",
      .to = "niu@example.cn",
      .date = "2025-03-16T12:00:00+08:00",
      .preview = "没有字符集的中文正文。",
      .text = "没有字符集的中文正文。\r\n"}},
    {"latin1_smart_quotes.eml",  // ISO-8859-1 read as windows-1252
     {.subject = "“Quoted” résumé",
      .from_name = "Renée",
      .from_addr = "renee@example.fr",
      .to = "paul@example.fr",
      .date = "2025-03-17T09:00:00+01:00",
      .preview = "“Bonjour” à tous â€",
      .text = "“Bonjour” à tous â€\r\n"}},
    {"line_ends_lf.eml",
     {.subject = "Line ends",
      .from_name = "Olivia",
      .from_addr = "olivia@example.com",
      .to = "peggy@example.com",
      .date = "2025-03-18T07:00:00Z",
      .preview = "first line second line",
      .text = "first line\nsecond line",
      .attachments = {att("data.csv", "text/csv", std::nullopt, 7)}}},
    {"line_ends_crlf.eml",
     {.subject = "Line ends",
      .from_name = "Olivia",
      .from_addr = "olivia@example.com",
      .to = "peggy@example.com",
      .date = "2025-03-18T07:00:00Z",
      .preview = "first line second line",
      .text = "first line\r\nsecond line",
      .attachments = {att("data.csv", "text/csv", std::nullopt, 8)}}},
    {"missing_final_boundary.eml",
     {.subject = "Truncated",
      .from_name = "Quinn",
      .from_addr = "quinn@example.com",
      .to = "rupert@example.com",
      .date = "2025-03-19T19:19:19Z",
      .preview = "Body before the cut.",
      .text = "Body before the cut.",
      .attachments = {att("archive.zip", "application/zip", std::nullopt, 10)}}},
    {"html_only.eml",
     {.subject = "Invoice (final)",
      .from_name = "Sybil",
      .from_addr = "sybil@example.com",
      .to = "trent@example.com",
      .message_id = "second@example.com",
      .reply_to = "help@example.com",
      .preview = "Dear customer, your invoice & receipt are attached.",
      .text = "Dear customer,\nyour invoice & receipt\nare attached.\n",
      .html = "<html><head><title>Invoice</title><style>p{color:red}</style></head><body><!-- "
              "hidden --><p>Dear  customer,</p><p>your&nbsp;invoice &amp; receipt<br>are "
              "attached.</p><script>x()</script></body></html>",
      .attachments = {att("Invoice.PDF.exe", "application/octet-stream", std::nullopt, 12, true),
                      att("", "application/octet-stream", std::nullopt, 1),
                      att("attachment", "application/octet-stream", std::nullopt, 7)}}},
};

// Needs no set-up of its own; it exists to give the test body access to its table row through
// GetParam, and its name becomes part of the reported test name.
class MimeFixtures : public ::testing::TestWithParam<Fixture> {};

// Runs once for each row of kFixtures: reads the file, parses it, then compares the record field
// by field. Separate EXPECT checks let one run report all the fields that differ, instead of
// stopping at the first.
TEST_P(MimeFixtures, MapsToExpectedRecord) {
  const Fixture& f = GetParam();
  const std::string raw = read_fixture(f.file);
  // A missing or misspelt fixture arrives here as an empty string; stopping now names the file
  // instead of blaming the parser for the result.
  ASSERT_FALSE(raw.empty()) << f.file;
  const auto parsed = parse_message_summary(raw);
  // Has to be an ASSERT, because the next line dereferences the optional, which is undefined when
  // it is empty.
  ASSERT_TRUE(parsed.has_value()) << f.file;
  const ParsedMessage& m = *parsed;
  const ParsedMessage& e = f.expected;
  EXPECT_EQ(m.subject, e.subject);
  EXPECT_EQ(m.from_name, e.from_name);
  EXPECT_EQ(m.from_addr, e.from_addr);
  EXPECT_EQ(m.to, e.to);
  EXPECT_EQ(m.date, e.date);
  EXPECT_EQ(m.message_id, e.message_id);
  EXPECT_EQ(m.reply_to, e.reply_to);
  EXPECT_EQ(m.preview, e.preview);
  EXPECT_EQ(m.text, e.text);
  EXPECT_EQ(m.html, e.html);
  // Also an ASSERT: the loop runs over the expected count and uses the same index on the parsed
  // list, so a shorter list would be read past its end, and a longer one would hide its extra
  // entries.
  ASSERT_EQ(m.attachments.size(), e.attachments.size());
  // Pairs entries by position, so the order counts: nested_mixed.eml must give the logo image
  // first and Q1 report.pdf second. The index is added to each message to show which entry
  // differs.
  for (std::size_t i = 0; i < e.attachments.size(); ++i) {
    EXPECT_EQ(m.attachments[i].filename, e.attachments[i].filename) << i;
    EXPECT_EQ(m.attachments[i].mime, e.attachments[i].mime) << i;
    EXPECT_EQ(m.attachments[i].cid, e.attachments[i].cid) << i;
    EXPECT_EQ(m.attachments[i].size, e.attachments[i].size) << i;
    EXPECT_EQ(m.attachments[i].dangerous, e.attachments[i].dangerous) << i;
  }
}

// The lambda names each case after its fixture, so a failure reads as
// Corpus/MimeFixtures.MapsToExpectedRecord/gbk instead of ending in a bare row number.
INSTANTIATE_TEST_SUITE_P(Corpus, MimeFixtures, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) {
                           std::string name = info.param.file;
                           // Test names may hold only letters, digits and underscores, so the text
                           // from the first dot on is cut: gbk.eml gives gbk. What remains must
                           // also be unique, so two fixtures that differ only after the first dot
                           // cannot both be listed.
                           name = name.substr(0, name.find('.'));
                           return name;
                         });

// The table row for this mail checks only the attachment's size; this test checks the bytes.
// Headers, blank line and body must come back with their CR LF endings, not rebuilt from a parsed
// message: 33 + 19 + 38 + 2 + 22 + 8 bytes make the 122 of that row.
TEST(MimeFixtureContent, AttachedMessageIsItsExactSource) {
  const std::string raw = read_fixture("attached_message.eml");
  const auto content = extract_attachment_by_filename(raw, "original.eml");
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content,
            "From: Frank <frank@example.com>\r\nSubject: Original\r\nDate: Wed, 5 Mar 2025 "
            "08:00:00 +0000\r\n\r\nOriginal body line 1\r\nline 2\r\n");
}

// Looks attachments up by their decoded names and compares the content itself. No has_value check
// is needed first, since an empty optional compares unequal to a string and simply fails the
// EXPECT.
TEST(MimeFixtureContent, ExtractsDecodedAttachments) {
  const std::string names = read_fixture("rfc2231_names.eml");
  EXPECT_EQ(extract_attachment_by_filename(names, "合同.doc"), "DOC-BYTES");
  EXPECT_EQ(extract_attachment_by_filename(names, "发票.pdf"), "%PDF");
  // The LF variant must keep its bare line feed: 3 + 1 + 3 bytes are the 7 listed in the table,
  // and a conversion to CR LF would make 8.
  const std::string lf = read_fixture("line_ends_lf.eml");
  EXPECT_EQ(extract_attachment_by_filename(lf, "data.csv"), "a,b\n1,2");
}

}  // namespace
}  // namespace kiv::mail
