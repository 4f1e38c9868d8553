#include "mail-core/content/html_nesting.h"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "mail-core/content/sanitize.h"
#include "tests/support/cpu_time.h"

namespace kiv::mail {
namespace {

// The depth of the tree the parser builds from `html` (a fragment in body).
size_t parsed_depth(const std::string& html, bool fragment = true) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  if (fragment) {
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  }
  GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
  size_t deepest = 0;
  std::vector<std::pair<const GumboNode*, size_t>> stack{{out->root, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboVector& kids = node->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      stack.emplace_back(static_cast<const GumboNode*>(kids.data[i]), depth + 1);
    }
  }
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return deepest;
}

// The text of serialised HTML: the serialiser escapes "<" and ">" in text
// and attribute values, so every "<" starts a tag.
std::string text_of(std::string_view html) {
  std::string out;
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out += c;
    }
  }
  return out;
}

// Whether two HTML texts hold the same text; on a difference, where it is
// (the documents are too large to print).
::testing::AssertionResult same_text(std::string_view got, std::string_view want) {
  std::string a = text_of(got);
  std::string b = text_of(want);
  if (a == b) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  return ::testing::AssertionFailure()
         << "text differs at " << at << " of " << a.size() << "/" << b.size() << ": \""
         << a.substr(at, 40) << "\" against \"" << b.substr(at, 40) << "\"";
}

std::string repeat(std::string_view unit, size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

std::string numbered(const std::function<std::string(int)>& unit, size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += unit(i);
  return out;
}

// Hostile shapes of 1 MB and 256 KB: before the cap the tree build was
// quadratic (minutes for 1 MB of <div>, 12 s for 250 KB in an optimised
// build), so a bound of CPU seconds, not of wall time, tells the two apart on
// a loaded machine as well.
TEST(HtmlNesting, DeepDocumentsSanitizeInBoundedTimeAndKeepTheirText) {
  constexpr size_t kMegabyte = 1 << 20;
  constexpr size_t kQuarter = kMegabyte / 4;
  struct Case {
    const char* name;
    std::string html;
    std::string text;  // when the HTML's own text cannot be read off by text_of
  };
  const std::vector<Case> cases = {
      {"nested div", repeat("<div>w ", kMegabyte), {}},
      {"nested b", repeat("<b>w ", kMegabyte), {}},
      {"formatting reopened in each paragraph",
       numbered([](int i) { return "<p><b class=c" + std::to_string(i) + ">w </p>"; }, kMegabyte),
       {}},
      {"nested div, closed", repeat("<div>w ", kQuarter) + repeat("</div>", kQuarter), {}},
      {"nested span and font", repeat("<span><font color=red>w ", kQuarter), {}},
      {"quoted > in attributes", repeat("<div title='a>b' class=x>w ", kQuarter),
       repeat("w ", 2 * (kQuarter / 27 + 1))},
      {"self-closed div", repeat("<div/>w ", kQuarter), {}},
      {"nested tables", repeat("<table><tr><td>w ", kQuarter), {}},
      {"nested lists", repeat("<ul><li>w ", kQuarter), {}},
      {"misnested formatting", repeat("<b>w <div>w </b>", kQuarter), {}},
      {"nested links", repeat("<a href=\"https://a.test/\"><div>w ", kQuarter), {}},
      {"svg", "<svg>" + repeat("<g>w ", kQuarter), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double start = kiv::test::thread_cpu_seconds();
    SanitizedHtml s = sanitize_html(c.html, false);
    double spent = kiv::test::thread_cpu_seconds() - start;
    EXPECT_LT(spent, 20.0);
    std::printf("%-40s %7zu bytes %6.2f s cpu\n", c.name, c.html.size(), spent);
    EXPECT_TRUE(same_text(s.html, c.text.empty() ? c.html : c.text));
  }
}

// Past the cap the parsed tree stays shallow, whatever the shape.
TEST(HtmlNesting, CappedDocumentsParseShallow) {
  const std::vector<std::string> shapes = {
      "<div>",           "<b>",       "<i><u>",   "<table><tr><td>",
      "<ul><li>",        "<p><span>", "<div><b>", "<select><option>",
      "<blockquote><p>", "<svg><g>",  "<a><div>", "<template><div>",
  };
  const SanitizerConfig display = display_sanitizer_config();
  for (const auto& shape : shapes) {
    for (size_t count : {600, 5000}) {
      SCOPED_TRACE(shape + " x " + std::to_string(count));
      std::string html = repeat(shape + "x", (shape.size() + 1) * count);
      std::string capped = cap_html_nesting(html).value_or(html);
      EXPECT_LE(parsed_depth(capped), 2 * kMaxHtmlNesting);
      EXPECT_TRUE(same_text(capped, html));
      // Cleaning settles on a text that cleans to itself, capped or not.
      std::string once = clean_html(html, display);
      EXPECT_EQ(clean_html(once, display), once);
    }
  }
}

// Random tag soup (unclosed, misnested, formatting, table parts) in large
// amounts: the capped text always parses to a bounded depth.
TEST(HtmlNesting, RandomSoupParsesShallowAfterTheCap) {
  static constexpr const char* kTags[] = {
      "<div>",    "</div>",        "<b>",    "</b>",    "<i>",        "</i>",
      "<p>",      "</p>",          "<span>", "</span>", "<a href=x>", "</a>",
      "<table>",  "<tr>",          "<td>",   "</td>",   "<li>",       "<ul>",
      "</ul>",    "<font size=2>", "<em>",   "<h1>",    "<select>",   "<option>",
      "<b id=1>", "<u>",           "x",      "y ",      "<br>",       "<!-- <div> -->"};
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    std::string html;
    std::uniform_int_distribution<size_t> pick(0, std::size(kTags) - 1);
    for (int i = 0; i < 20000; ++i) html += kTags[pick(rng)];
    std::string capped = cap_html_nesting(html).value_or(html);
    EXPECT_LE(parsed_depth(capped), 2 * kMaxHtmlNesting) << "round " << round;
  }
}

std::vector<std::string> ordinary_documents() {
  std::vector<std::string> docs;
  {
    std::filesystem::path shared = KIV_SHARED_DIR;
    if (!std::filesystem::exists(shared)) shared = "/work/shared";
    std::ifstream in(shared / "testdata/xss-vectors/payloads.json", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto vectors = json::parse_strict(text);
    EXPECT_TRUE(vectors) << "cannot read the shared payloads";
    if (vectors) {
      for (const auto& item : *vectors) docs.push_back(item.at("payload").get<std::string>());
    }
  }
  const std::filesystem::path data =
      std::filesystem::path(KIV_SOURCE_DIR) / "lib/mail-core/tests/content/data/mime";
  for (const auto& entry : std::filesystem::directory_iterator(data)) {
    std::ifstream in(entry.path(), std::ios::binary);
    docs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::filesystem::path corpus =
      std::filesystem::path(KIV_SOURCE_DIR) / "lib/mail-core/fuzz/corpus/sanitize";
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (entry.path().filename().string().starts_with("deep_")) continue;  // past the cap
    std::ifstream in(entry.path(), std::ios::binary);
    docs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Long but shallow mail, in the shapes real senders write: unclosed
  // paragraphs, list items and cells, formatting that runs across
  // paragraphs, misnested formatting, raw text, comments and attributes that
  // hold tags.
  const size_t kLong = 3000;
  docs.push_back(repeat("<p>para ", kLong * 8));
  docs.push_back("<ul>" + repeat("<li>item ", kLong * 9));
  docs.push_back("<dl>" + repeat("<dt>t<dd>d ", kLong * 11));
  docs.push_back("<table>" + repeat("<tr><td>a<td>b<th>c", kLong * 19));
  docs.push_back("<table><tbody>" + repeat("<tr><td>a</td></tr>", kLong * 19) +
                 "</tbody><tbody><tr><td>b</table>");
  docs.push_back("<select>" + repeat("<option>o<optgroup label=g><option>p", kLong * 36));
  docs.push_back(repeat("<p><b>bold <i>it</p>", kLong * 20));
  docs.push_back(repeat("<b>1<div>2</b>3</div>", kLong * 21));
  docs.push_back(
      repeat("<a href=\"https://a.test/\">x<a href=\"https://b.test/\">y</a> ", kLong * 10));
  docs.push_back(repeat("<h1>x<h2>y</h1>", kLong * 15));
  docs.push_back(
      repeat("<font face=Arial><span style=\"color:red\">t</span></font><br>", kLong * 60));
  docs.push_back(repeat("<div title=\"<div><div>\">x</div>", kLong * 30));
  docs.push_back("<style>" + repeat("<div>", kLong * 5) + "</style>" +
                 repeat("<div>x</div>", kLong));
  docs.push_back("<script>" + repeat("<b>", kLong * 3) + "</script>x");
  docs.push_back("<textarea>" + repeat("<div>", kLong * 5) + "</textarea>" + "<title>" +
                 repeat("<i>", kLong) + "</TITLE >x");
  docs.push_back("<!--" + repeat("<div>", kLong * 5) + "-->x" + "<!---->" + "<!-->" +
                 repeat("<div>y", 400));
  docs.push_back("<!DOCTYPE html><html><head><title>t</title><meta charset=utf-8></head><body>" +
                 repeat("<div>", 500) + "deep" + repeat("</div>", 500) + "</body></html>");
  docs.push_back(repeat("<div>", 511) + "deep");
  docs.push_back(repeat("<span>", 300) + repeat("<b>", 200) + "deep");
  docs.push_back(repeat("<table><tr><td>", 120) + "deep");
  docs.push_back("<svg>" + repeat("<path d=\"M0 0\"/>", kLong) + "</svg>" +
                 repeat("<div/>x</div>", 300));
  docs.push_back(repeat("<p><b class=a>x</p>", kLong * 4));
  docs.push_back(repeat("<ol><li><p>x</ol>", kLong * 10));
  return docs;
}

// Mail whose tree stays under the cap reaches the parser unchanged, so it
// sanitises byte for byte as it did before the cap.
TEST(HtmlNesting, OrdinaryMailIsLeftAsItIs) {
  size_t index = 0;
  for (const auto& doc : ordinary_documents()) {
    SCOPED_TRACE("document " + std::to_string(index++) + ": " + doc.substr(0, 80));
    ASSERT_LT(std::max(parsed_depth(doc), parsed_depth(doc, false)), kMaxHtmlNesting);
    EXPECT_FALSE(cap_html_nesting(doc).has_value());
  }
}

TEST(HtmlNesting, LeavesOutOnlyTagsPastTheCap) {
  EXPECT_EQ(cap_html_nesting("<div><div><div>x</div></div></div>y", 2), "<div><div>x</div></div>y");
  EXPECT_EQ(cap_html_nesting("<b><i><u>x</u></i></b>", 2), "<b><i>x</i></b>");
  // A raw-text element is never left out: its text would show.
  EXPECT_EQ(cap_html_nesting("<div><div><script><div></script>", 2), std::nullopt);
  // Quoted ">" and comments hold no tags.
  EXPECT_EQ(cap_html_nesting("<div title=\"<div>\"><!--<div>--><div>x", 2), std::nullopt);
  EXPECT_EQ(cap_html_nesting("<div><div><div", 2), std::nullopt);  // the parser drops it too
  // A closed paragraph does not count.
  EXPECT_EQ(cap_html_nesting("<div><p>a<p>b<p>c", 2), std::nullopt);
}

}  // namespace
}  // namespace kiv::mail
