#include "mail-core/content/text_extract.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"

namespace kiv::mail {
namespace {

TEST(HtmlEntities, DecodeTable) {
  struct Case {
    const char* in;
    std::string expected;
  };
  const Case cases[] = {
      {"a<b>c</b>d", "acd"},
      {"x > y", "x y"},
      {"a < b", "a"},
      {"&amp;lt;", "&lt;"},
      {"&#65;&#x42;&#X43;", "ABC"},
      {"&#+65;", "A"},
      {"&#xD800;", "&#xD800;"},
      {"&copy; &;", "&copy; &;"},
      {"&abcdefghijk;", "&abcdefghijk;"},    // semicolon 12 bytes after the ampersand
      {"&abcdefghij;", "&abcdefghij;"},      // looked up, unknown, kept
      {"&#1234567890;", "&#1234567890;"},    // above U+10FFFF
      {"&#99999999999;", "&#99999999999;"},  // does not fit 32 bits
      {"&#x;&#;", "&#x;&#;"},
      {"&#0;", std::string(1, '\0')},
      {"a&nbsp;&nbsp;b", "a b"},
      {"<p> </p>\n<br/>\t", ""},
      {"&lt;b&gt; &quot;q&quot; &apos;s&#39;", "<b> \"q\" 's'"},
      {"no refs\r\n  here", "no refs here"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_html_entities(c.in), c.expected) << c.in;
}

TEST(SrcAttribute, FindAndStrip) {
  EXPECT_EQ(strip_src_attribute("<img alt=\"x\" src=\"http://a/b.png\">"), "<img alt=\"x\" >");
  EXPECT_EQ(strip_src_attribute("<IMG SRC=\"http://a\" width=1>"), "<IMG  width=1>");
  EXPECT_EQ(strip_src_attribute("<img src='http://a'>"), "<img >");
  EXPECT_EQ(strip_src_attribute("<img src=\"open src='x'>"), "<img src=\"open >");
  EXPECT_EQ(strip_src_attribute("<img alt=1>"), "<img alt=1>");
  EXPECT_EQ(strip_src_attribute("<img data-src=\"a\" src=\"b\">"), "<img data- src=\"b\">");
  EXPECT_EQ(find_src_attribute("src=", '"'), std::nullopt);
  EXPECT_EQ(find_src_attribute("src=\"", '"'), std::nullopt);
  EXPECT_EQ(find_src_attribute("src=\"\"", '"'), (ByteRange{0, 6}));
  EXPECT_EQ(find_src_attribute("<img src=\"a", '"'), std::nullopt);
}

TEST(PlainText, Choice) {
  ParsedMessage m;
  EXPECT_EQ(message_plain_text(m), "");
  m.html = "<b>bold</b> &amp; more";
  EXPECT_EQ(message_plain_text(m), "bold & more");
  m.text = "";
  EXPECT_EQ(message_plain_text(m), "");
}

TEST(HtmlRender, LineBreaksAndSpacing) {
  EXPECT_EQ(render_html_text("<p>a\n  b</p><p>c<br>d</p>"), "a b\nc\nd\n");
  EXPECT_EQ(render_html_text("<head><style>x</style></head>t&eacute;l <!-- c -->ok"), "tél ok");
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "<div>";
  EXPECT_EQ(render_html_text(deep + "end"), "end");
}

// A few references come out a byte longer than they stand ("&nGt;" is six
// bytes of text): many of them outgrow the room the text starts with.
TEST(HtmlRender, TextLongerThanItsMarkup) {
  const std::string sign = "\xe2\x89\xab\xe2\x83\x92";
  for (const std::size_t count : {1, 63, 64, 65, 200, 5000}) {
    std::string html;
    std::string text;
    for (std::size_t k = 0; k < count; ++k) {
      html += k % 7 == 6 ? "&nGt; <b>w</b>" : "&nGt;";
      text += k % 7 == 6 ? sign + " w" : sign;
    }
    EXPECT_EQ(render_html_text(html), text) << count;
  }
}

// Markup, references and white space next to each other and to the ends of
// the blocks read at once: what comes out between and around words.
TEST(HtmlRender, MarkupReferencesAndSpacesTogether) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"one two\r\nthree  four\tfive", "one two three four five"},
      {"  <p> lead</p>  <p>\ttail  </p>", "lead\ntail\n"},
      {"a &amp; b&nbsp;&nbsp;c &lt;d&gt;", "a & b c <d>"},
      {"x&#32;y&#10;z&#x3000;w", "x y z w"},
      {"fish &amp chips &ampx &notit; &zz; &#; &#x110000;",
       "fish & chips &x \xc2\xacit; &zz; &#; \xef\xbf\xbd"},
      {"word <b>bold</b>, <i>it</i>", "word bold, it"},
      {"<p>a long line of words that runs past sixteen bytes  and two spaces</p>",
       "a long line of words that runs past sixteen bytes and two spaces\n"},
      {"a<br>b <br/> c<BR>  d", "a\nb\nc\nd"},
      {"1 < 2 & 3 <3 you", "1 < 2 & 3 <3 you"},
      {"<head><title>t</title></head><body>seen</body>", "seen"},
      {"<style>p{}</style>after<script>a<b</script>more", "aftermore"},
      {"\xe2\x80\x9cquoted\xe2\x80\x9d \xe2\x80\x94 dash\xe3\x80\x81\xe6\x96\x87",
       "\xe2\x80\x9cquoted\xe2\x80\x9d \xe2\x80\x94 dash\xe3\x80\x81\xe6\x96\x87"},
      {"a\xc2\xa0"
       "b\xe2\x80\x89"
       "c\xe3\x80\x80"
       "d\xc2\x85"
       "e",
       "a b c d e"},
      {"no\xc2 lead\xe2\x80 bytes\xe3", "no\xc2 lead\xe2\x80 bytes\xe3"},
      {"ctrl\x01x \x01 y\x7f", "ctrl\x01x \x01 y\x7f"},
      {"<a href=\"x>y\" title='a>b'>link</a> text", "link text"},
      {"&ThickSpace;gap&nLt;sign", "gap\xe2\x89\xaa\xe2\x83\x92sign"},
      {"<!-- comment -->after<!-- open", "after"},
  };
  for (const auto& [html, text] : cases) {
    EXPECT_EQ(render_html_text(html), text) << html;
    // The same after a word, shifted across the blocks of the plain-text scan.
    for (std::size_t shift = 1; shift < 40; shift += 7) {
      const std::string word(shift, 'w');
      EXPECT_EQ(render_html_text(word + " " + std::string(html)), word + " " + std::string(text))
          << shift << ": " << html;
    }
  }
}

// Text without markup or references comes out as its words joined by single
// spaces, whatever falls inside or across the blocks read at once.
TEST(HtmlRender, PlainTextRunsAreItsWords) {
  const char* pieces[] = {"a",      "bc", "defghijk", " ",      "  ",   "\r\n", "\t",      "\u00a0",
                          "\u3000", "中", "é",        "\u2009", "\x7f", "\xc2", "\xe2\x80"};
  std::uint32_t x = 7;
  auto next = [&] { return x = x * 1664525u + 1013904223u; };
  for (int round = 0; round < 5000; ++round) {
    std::string s;
    const std::size_t count = next() % 60;
    for (std::size_t k = 0; k < count; ++k) s += pieces[(next() >> 8) % std::size(pieces)];
    ASSERT_EQ(render_html_text(s), kiv::text::collapse_white_space(s)) << round << ": " << s;
  }
}

}  // namespace
}  // namespace kiv::mail
