/*
 * Exercises the HTML sanitiser in two ways. A large set of hostile payloads goes through every
 * entry point, and the output is parsed again to look for forbidden constructs and cleaned again
 * to see that it no longer changes. Tables of small inputs then pin the exact output for the
 * display and base configurations, for message style sheets and for the two treatments of remote
 * images. The payload checks rely on the parser-based helper, while the tables compare plain
 * strings, so a change in attribute order or spacing fails them too.
 */
#include "mail-core/content/sanitize.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/json.h"
#include "sanitize_safety.h"
#include "xss_vectors.h"

namespace kiv::mail {
namespace {

// The directory set at build time wins if it exists on the machine running the tests; otherwise a
// fixed path is used.
std::filesystem::path shared_dir() {
  std::filesystem::path p = KIV_SHARED_DIR;
  if (std::filesystem::exists(p)) return p;
  return "/work/shared";
}

struct Payload {
  std::string title;
  std::string html;
};

std::vector<Payload> all_vectors() {
  std::vector<Payload> out;
  std::ifstream in(shared_dir() / "testdata/xss-vectors/payloads.json", std::ios::binary);
  // The extra parentheses keep this from being read as a function declaration. A file that cannot
  // be opened yields an empty text, which is then reported as a failed parse.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = json::parse_strict(text);
  EXPECT_TRUE(doc) << "cannot read the shared payloads";
  // The expectation above does not stop the test, so this return keeps the loop from dereferencing
  // a failed result.
  if (!doc) return out;
  for (const auto& item : *doc) {
    // A payload without a title is named after its position, so that a failure can still be traced
    // to it.
    std::string title = item.value("title", "shared payload " + std::to_string(out.size()));
    out.push_back({title, item.at("payload").get<std::string>()});
  }
  for (const auto& v : testing::kOwnXssVectors) out.push_back({v.name, v.html});
  return out;
}

// The loops over the payloads would pass with nothing to loop over, so the smallest acceptable
// number is pinned here.
TEST(Sanitize, SharedVectorsAreThere) { EXPECT_GE(all_vectors().size(), 112u + 80u); }

TEST(Sanitize, VectorsLeaveNothingScriptCapableAndAreStable) {
  const SanitizerConfig display = display_sanitizer_config();
  const SanitizerConfig base = base_sanitizer_config();
  for (const auto& v : all_vectors()) {
    SCOPED_TRACE(v.title);
    for (bool allow_remote : {false, true}) {
      SanitizedHtml s = sanitize_html(v.html, allow_remote);
      EXPECT_EQ(testing::unsafe_construct(s.html, display), std::nullopt) << s.html;
      // Only a result without blocked images has to be stable. The reader's sanitiser does not
      // accept the blocking marks as input, so a second pass over a blocked image would strip them
      // and differ.
      if (!s.remote_images_blocked) {
        EXPECT_EQ(sanitize_html(s.html, allow_remote).html, s.html);
      }
    }
    std::string blocked = block_remote_images(v.html);
    EXPECT_EQ(testing::unsafe_construct(blocked, base), std::nullopt) << blocked;
    // The leading space matters: it matches a real src attribute but not data-remote-src="http,
    // where a hyphen stands before src.
    EXPECT_EQ(blocked.find(" src=\"http"), std::string::npos) << blocked;
    // Cleaning must reach its final form in one pass, for each configuration by itself.
    for (const SanitizerConfig* config : {&display, &base}) {
      std::string once = clean_html(v.html, *config);
      EXPECT_EQ(clean_html(once, *config), once);
    }
  }
}

struct Case {
  const char* name;
  const char* input;
  const char* expected;
};

TEST(Sanitize, DisplayCases) {
  // In the object case, unwrapping alone would leave a div inside a p, which a parser splits on
  // reading. The expected output is already that split form, with the stray closing tag turned
  // into an empty paragraph, so parsing it again changes nothing. The pre cases follow a similar
  // rule: a parser drops one newline right after the tag, so of two newlines one is content and
  // both must be written, while a single one vanishes.
  const Case cases[] = {
      {"javascript link loses href", "<a href=\"javascript:alert(1)\">x</a>",
       "<a rel=\"noreferrer noopener\">x</a>"},
      {"https link gains rel", "<a href=\"https://a.test/\">x</a>",
       "<a href=\"https://a.test/\" rel=\"noreferrer noopener\">x</a>"},
      {"relative link loses href", "<a href=\"file.html\">x</a>",
       "<a rel=\"noreferrer noopener\">x</a>"},
      {"data image loses src", "<img src=\"data:image/png;base64,AAAA\" alt=\"a\">",
       "<img alt=\"a\">"},
      {"script and style go with their text", "<p>a<script>x()</script><style>p{}</style>b</p>",
       "<p>ab</p>"},
      {"section unwrapped", "<section>text</section>", "text"},
      {"style attribute filtered", "<p style=\"position:absolute;color:red\">x</p>",
       "<p style=\"color:red;\">x</p>"},
      {"style attribute removed", "<p style=\"position:absolute\">x</p>", "<p>x</p>"},
      {"comments removed", "a<!-- c -->b", "ab"},
      {"table attributes",
       "<table width=\"100\" onclick=\"x\" bgcolor=\"#fff\"><tr valign=\"top\"><td colspan=\"2\" "
       "nowrap>x</td></tr></table>",
       "<table width=\"100\" bgcolor=\"#fff\"><tbody><tr valign=\"top\"><td "
       "colspan=\"2\">x</td></tr></tbody></table>"},
      {"font attributes", "<font face=\"Arial\" color=\"red\" size=\"2\" x=\"y\">x</font>",
       "<font face=\"Arial\" color=\"red\" size=\"2\">x</font>"},
      {"display tags", "<center><small>a</small><sup>1</sup><s>b</s><del>c</del></center>",
       "<center><small>a</small><sup>1</sup><s>b</s><del>c</del></center>"},
      {"cid image kept", "<img src=\"cid:part1\">", "<img src=\"cid:part1\">"},
      {"mailto link kept", "<a href=\"mailto:a@b.test\">m</a>",
       "<a href=\"mailto:a@b.test\" rel=\"noreferrer noopener\">m</a>"},
      {"escaping", "<p title=\"a&quot;b'c<d>\">1 &lt; 2 &amp; &nbsp;</p>",
       "<p title=\"a&quot;b&#39;c&lt;d&gt;\">1 &lt; 2 &amp; &nbsp;</p>"},
      {"pre newline kept", "<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
      {"pre single newline dropped by the parser", "<pre>\nx</pre>", "<pre>x</pre>"},
      {"unsettled structure is settled", "<p><object><div>x</div></object></p>",
       "<p></p><div>x</div><p></p>"},
      {"a link cannot hide or pull itself over other text",
       "<a href=\"https://evil.test/\" style=\"display:block;width:100%;height:3000px;"
       "margin-top:-500px;opacity:0;visibility:hidden;margin:0 auto;margin-left:calc(0px - "
       "9px);color:red\">x</a>",
       "<a href=\"https://evil.test/\" style=\"display:block;width:100%;height:3000px;margin:0 "
       "auto;color:red;\" rel=\"noreferrer noopener\">x</a>"},
      {"a link with nothing else loses its style",
       "<a href=\"https://a.test/\" style=\"opacity:0\">x</a>",
       "<a href=\"https://a.test/\" rel=\"noreferrer noopener\">x</a>"},
      {"other elements keep opacity and margins",
       "<p style=\"opacity:0.5;margin-top:-5px;visibility:visible\">x</p>",
       "<p style=\"opacity:0.5;margin-top:-5px;visibility:visible;\">x</p>"},
  };
  SanitizerConfig display = display_sanitizer_config();
  for (const auto& c : cases) {
    // Among the links, rel is added even where href was dropped. Opacity, visibility and negative
    // or calculated margins are removed from a link's style but stay on a paragraph, while size,
    // display and "margin:0 auto" survive on both.
    EXPECT_EQ(clean_html(c.input, display), c.expected) << c.name;
  }
}

TEST(Sanitize, BaseCases) {
  // Compared with the display configuration, a relative href survives here, while style, class and
  // display-only tags such as center do not; the text of an unwrapped tag stays.
  const Case cases[] = {
      {"relative link kept", "<a href=\"file.html\">x</a>",
       "<a href=\"file.html\" rel=\"noreferrer noopener\">x</a>"},
      {"no class or style", "<p class=\"c\" style=\"color:red\" id=\"i\" lang=\"en\">x</p>",
       "<p lang=\"en\">x</p>"},
      {"display-only tags unwrapped", "<center>x</center>", "x"},
  };
  SanitizerConfig base = base_sanitizer_config();
  for (const auto& c : cases) {
    EXPECT_EQ(clean_html(c.input, base), c.expected) << c.name;
  }
}

TEST(Sanitize, MessageCss) {
  // All sheets are merged in document order into one style element at the front, with a media
  // attribute turned into an @media block. A media value holding a brace could break out of that
  // block, so its whole sheet is dropped, and a blank one counts as absent. The body element is
  // not part of the output, so its colour and style move into a rule for "html body".
  const Case cases[] = {
      {"media attribute", "<style media=\"print\">p{color:red}</style><p>x</p>",
       "<style>@media print{p{color:red;}}</style><p>x</p>"},
      {"media attribute with brace", "<style media=\"a{\">p{color:red}</style><p>x</p>",
       "<p>x</p>"},
      {"empty media attribute", "<style media=\"  \">p{color:red}</style>x",
       "<style>p{color:red;}</style>x"},
      {"body bgcolor and style", "<body bgcolor=\"#ffffff\" style=\"margin:0\">x</body>",
       "<style>html body{background-color:#ffffff;margin:0;}</style>x"},
      {"no css", "<p>x</p>", "<p>x</p>"},
      {"styles in head and body in order",
       "<head><style>a{color:red}</style></head><body><style>b{color:blue}</style>x</body>",
       "<style>a{color:red;}b{color:blue;}</style>x"},
      {"refused bgcolor", "<body bgcolor=\"url(x)\">x</body>", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_html(c.input, true).html, c.expected) << c.name;
  }
}

TEST(Sanitize, RemoteImages) {
  struct ImageCase {
    const char* name;
    const char* input;
    bool allow_remote;
    const char* expected;
    // The flag is compared separately from the markup, because it must stay false when images are
    // present but none was blocked.
    bool blocked;
  };
  // An http or https address moves from src to data-remote-src and the marker is set. Without a
  // host, as in "http:", there is nothing to load and the image stays as it is. The ampersand case
  // shows that the moved address is still escaped.
  const ImageCase cases[] = {
      {"https image blocked", "<img src=\"https://a.test/p.png\" alt=\"t\">", false,
       "<img alt=\"t\" data-remote-blocked=\"1\" data-remote-src=\"https://a.test/p.png\">", true},
      {"cid image alone", "<img src=\"cid:x\">", false, "<img src=\"cid:x\">", false},
      {"allow remote", "<img src=\"https://a.test/p.png\">", true,
       "<img src=\"https://a.test/p.png\">", false},
      {"mailto image stays", "<img src=\"mailto:a@b.test\">", false,
       "<img src=\"mailto:a@b.test\">", false},
      {"address with ampersand", "<img src=\"http://a.test/?a=1&amp;b=2\">", false,
       "<img data-remote-blocked=\"1\" data-remote-src=\"http://a.test/?a=1&amp;b=2\">", true},
      {"no host", "<img src=\"http:\">", false, "<img src=\"http:\">", false},
      {"no images", "<p>x</p>", false, "<p>x</p>", false},
  };
  for (const auto& c : cases) {
    SanitizedHtml s = sanitize_html(c.input, c.allow_remote);
    EXPECT_EQ(s.html, c.expected) << c.name;
    EXPECT_EQ(s.remote_images_blocked, c.blocked) << c.name;
  }
}

TEST(Sanitize, BlockRemoteImages) {
  // Here the whole document is cleaned with the base configuration first, and each img without a
  // cid source is marked afterwards. Cutting out src leaves the spaces on both sides of it, hence
  // the double space in some results. A data image has lost its src in the cleaning, so it gets
  // the marker but no address. In the alt case the quotes are already written as &#39;, so the
  // text cannot pass for a src attribute.
  const Case cases[] = {
      {"https image", "<img src=\"https://a.test/p.png\" alt=\"t\">",
       "<img  alt=\"t\" data-remote-blocked=\"1\" data-remote-src=\"https://a.test/p.png\">"},
      {"cid image unchanged", "<img src=\"cid:part1\">", "<img src=\"cid:part1\">"},
      {"data image", "<img src=\"data:image/png;base64,AAAA\">", "<img data-remote-blocked=\"1\">"},
      {"no src", "<img alt=\"a\">", "<img alt=\"a\" data-remote-blocked=\"1\">"},
      {"relative src kept by the base configuration", "<img src=\"p.png\">",
       "<img  data-remote-blocked=\"1\" data-remote-src=\"p.png\">"},
      {"quote in alt cannot fake a cid source",
       "<img alt=\"src='cid:x'\" src=\"https://a.test/q.gif\">",
       "<img alt=\"src=&#39;cid:x&#39;\"  data-remote-blocked=\"1\" "
       "data-remote-src=\"https://a.test/q.gif\">"},
      {"no images", "<p>x <b>y</b></p>", "<p>x <b>y</b></p>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(block_remote_images(c.input), c.expected) << c.name;
  }
}

// Drafts are cleaned on save and again when listed: an image blocked once
// keeps its address and marker however often it is cleaned.
TEST(Sanitize, BlockRemoteImagesAgain) {
  const Case cases[] = {
      {"https image", "<img src=\"https://a.test/p.png?a=1&amp;b=2\" alt=\"t\">",
       "<img alt=\"t\" data-remote-blocked=\"1\" "
       "data-remote-src=\"https://a.test/p.png?a=1&amp;b=2\">"},
      {"relative image", "<img src=\"p.png\">",
       "<img data-remote-blocked=\"1\" data-remote-src=\"p.png\">"},
      {"data image", "<img src=\"data:image/png;base64,AAAA\">", "<img data-remote-blocked=\"1\">"},
      {"cid image", "<img src=\"cid:part1\">", "<img src=\"cid:part1\">"},
  };
  for (const auto& c : cases) {
    const std::string once = block_remote_images(c.input);
    const std::string twice = block_remote_images(once);
    // The expected text is that of the second pass: the first still has the gap where src stood,
    // and parsing the tag again closes it. From then on the output must not change, which the
    // third pass checks.
    EXPECT_EQ(twice, c.expected) << c.name;
    EXPECT_EQ(block_remote_images(twice), twice) << c.name;
  }

  // Marks in the input count only together: the marker must be exactly 1 and the address must pass
  // the URL check, otherwise the image is marked without an address. A src that is present
  // outweighs older marks, so a remote one replaces the kept address and a cid one removes both
  // marks.
  const Case marked[] = {
      {"address without the marker is not kept", "<img data-remote-src=\"https://a.test/x\">",
       "<img data-remote-blocked=\"1\">"},
      {"a marker only for the value 1",
       "<img data-remote-blocked=\"yes\" data-remote-src=\"https://a.test/x\">",
       "<img data-remote-blocked=\"1\">"},
      {"a kept address is a URL the cleaner allows",
       "<img data-remote-blocked=\"1\" data-remote-src=\"javascript:alert(1)\">",
       "<img data-remote-blocked=\"1\">"},
      {"a new source is blocked afresh",
       "<img src=\"https://b.test/new.png\" data-remote-blocked=\"1\" "
       "data-remote-src=\"https://a.test/old.png\">",
       "<img  data-remote-blocked=\"1\" data-remote-src=\"https://b.test/new.png\">"},
      {"a cid source again is left alone",
       "<img src=\"cid:x\" data-remote-blocked=\"1\" data-remote-src=\"https://a.test/old.png\">",
       "<img src=\"cid:x\">"},
  };
  for (const auto& c : marked) EXPECT_EQ(block_remote_images(c.input), c.expected) << c.name;

  // The reader's sanitiser does not take the marks from message HTML.
  EXPECT_EQ(
      sanitize_html("<img data-remote-blocked=\"1\" data-remote-src=\"https://a.test/x\">", true)
          .html,
      "<img>");
}

TEST(Sanitize, UrlSchemes) {
  EXPECT_EQ(url_scheme("HTTPS://a"), "https");
  // Browsers skip leading blanks and control characters and ignore tabs inside an address, so the
  // scheme must be found in spite of them.
  EXPECT_EQ(url_scheme(" \x01java\tscript:x"), "javascript");
  EXPECT_EQ(url_scheme("//a.test/x"), std::nullopt);
  // A slash before the colon makes this a path, not a scheme; the next case fails because a scheme
  // starts with a letter.
  EXPECT_EQ(url_scheme("a/b:c"), std::nullopt);
  EXPECT_EQ(url_scheme("1http:x"), std::nullopt);
  EXPECT_EQ(url_scheme(""), std::nullopt);
}

TEST(Sanitize, DeepNestingDoesNotRecurse) {
  std::string html;
  // 16000 elements, none of them closed, nest inside each other. Code that called itself once per
  // level could exhaust the stack, so the check is mainly that the call returns, with the text at
  // the bottom still present.
  for (int i = 0; i < 8000; ++i) html += "<div><span>";
  html += "x";
  SanitizedHtml s = sanitize_html(html, false);
  EXPECT_NE(s.html.find('x'), std::string::npos);
}

}  // namespace
}  // namespace kiv::mail
