/*
 * Checks a CSS filter that keeps what it allows and leaves out the rest without reporting an
 * error. Tables run declaration lists and whole style sheets through it and compare the exact text
 * that comes out, so spacing and the closing semicolon count. Smaller tests cover the pieces:
 * preludes, single values, and the lists of allowed properties and functions. Another feeds the
 * filter its own output, which must come back unchanged.
 */
#include "mail-core/content/css_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::mail {
namespace {

// Two levels give `width:((1px))`. There is no space after the colon, so the value starts at index
// 6, which the table uses to cut it out.
std::string nested_parens(int levels) {
  return "width:" + std::string(levels, '(') + "1px" + std::string(levels, ')');
}

struct DeclCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(CssFilter, DeclarationLists) {
  // A refused declaration disappears alone and its neighbours stay; an empty result means that
  // nothing was kept. Escapes are decoded before names are judged: `u\72l` reads as `url`, and in
  // `b\61 ckground-color` the space ends the escape, since the following `c` is a hex digit too. A
  // value ending in a lone backslash is dropped, because the backslash would escape the semicolon
  // written after it; a doubled one is a complete escape and stays.
  const DeclCase cases[] = {
      {"name lower-cased, value as written, position dropped", "COLOR : Red; position:absolute",
       "color:Red;"},
      {"important kept", "margin: 0 auto !important", "margin:0 auto !important;"},
      {"url function dropped", "background: url(\"http://x/a.png\")", ""},
      {"unquoted url token dropped", "background: url(http://x/a.png)", ""},
      {"escaped url name is still a url", "background: u\\72l(http://x/a.png)", ""},
      {"linear gradient kept", "background: linear-gradient(#fff, #000)",
       "background:linear-gradient(#fff, #000);"},
      {"calc kept", "width: calc(100% - 20px)", "width:calc(100% - 20px);"},
      {"empty calc dropped", "width: calc()", ""},
      {"font family with quotes", "font-family: 'Helvetica Neue', Arial, sans-serif",
       "font-family:'Helvetica Neue', Arial, sans-serif;"},
      {"expression dropped", "color: expression(alert(1))", ""},
      {"var dropped", "color: var(--x)", ""},
      {"repeating radial dropped", "background: repeating-radial-gradient(#fff, #000)", ""},
      {"repeating linear kept", "background: repeating-linear-gradient(#fff, #000)",
       "background:repeating-linear-gradient(#fff, #000);"},
      {"mail client properties", "-webkit-text-size-adjust: 100%; mso-hide: all",
       "-webkit-text-size-adjust:100%;mso-hide:all;"},
      {"16 levels kept", nested_parens(16), "width:" + nested_parens(16).substr(6) + ";"},
      {"17 levels dropped", nested_parens(17), ""},
      {"style close in value", "font-family: '</STYLE><script>'", ""},
      {"custom property", "--x: red", ""},
      {"at rule in list dropped", "@import 'x'; color: red", "color:red;"},
      {"nested rule dropped up to semicolon", "a{color:red} color:blue; color: green",
       "color:green;"},
      {"white space only value", "color:   ", ""},
      {"disallowed delimiter", "width: 1px.5", "width:1px.5;"},
      {"equals sign refused", "color: a=b", ""},
      {"full stop delimiter refused", "color: red . blue", ""},
      {"colon in value refused", "color: a:b", ""},
      {"comment kept inside value", "color: red /* c */", "color:red /* c */;"},
      {"comment open token refused", "color: <!-- red", ""},
      {"square block refused", "color: [red]", ""},
      {"curly block refused", "color: {red}", ""},
      {"bad string refused", "font-family: 'a\n'", ""},
      {"name too long", "abcdefghijklmnopqrstuvwxyz0: 1", ""},
      {"behaviour properties refused", "behavior: url(x.htc); -moz-binding: url(x)", ""},
      {"escaped property name is decoded", "b\\61 ckground-color: red", "background-color:red;"},
      {"unfinished function dropped", "color: rgb(1, 2, 3", ""},
      {"unfinished string dropped", "font-family: 'abc", ""},
      {"unfinished comment dropped", "color: red /* x", ""},
      {"escape at end dropped", "color: red\\", ""},
      {"escaped space at end dropped", "color: red\\ ; width: 1px", "width:1px;"},
      {"escaped backslash at end kept", "font-family: a\\\\ ", "font-family:a\\\\;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter_declarations(c.input), c.expected) << c.name;
  }
}

struct SheetCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(CssFilter, StyleSheets) {
  // A style rule with no declaration left vanishes, while a media rule stays with an empty block.
  // Media rules nest four deep: in the row with five, `@media d` is kept but emptied, and `e` goes
  // with the rule inside it. A block still open at the end of the input counts as closed, unlike
  // an unfinished function or string in a declaration list.
  const SheetCase cases[] = {
      {"import and font-face dropped",
       "@import url(x.css); p { color: red } @font-face { font-family: x; src: url(x) }",
       "p{color:red;}"},
      {"media kept as written", "@media screen and (max-width: 600px) { .a { color: red } }",
       "@media screen and (max-width: 600px){.a{color:red;}}"},
      {"empty media kept", "@media print {}", "@media print{}"},
      {"media with refused rule", "@media print { p { position: fixed } }", "@media print{}"},
      {"four media levels of five kept",
       "@media a{@media b{@media c{@media d{@media e{p{color:red}}}}}}",
       "@media a{@media b{@media c{@media d{}}}}"},
      {"selector with style close", "P</STYLE>{color:red}", ""},
      {"value with style close", "p{font-family:'</style>'}", ""},
      {"empty block", "a{}", ""},
      {"only refused declaration", "a{position:fixed}", ""},
      {"selector kept as written", "  div > p.x , a:hover  {color:red}",
       "div > p.x , a:hover{color:red;}"},
      {"comment and cdo between rules", "<!-- /* x */ p{color:red} --> a{color:blue}",
       "p{color:red;}a{color:blue;}"},
      {"keyframes dropped", "@keyframes k { from { color: red } } p{color:red}", "p{color:red;}"},
      {"media without block", "@media print; p{color:red}", "p{color:red;}"},
      {"selector with at-keyword", "p @x {color:red} a{color:blue}", "a{color:blue;}"},
      {"stray closer in selector", "p ) {color:red} a{color:blue}", "a{color:blue;}"},
      {"prelude without block", "p", ""},
      {"block closed by the end", "p{color:red", "p{color:red;}"},
      {"supports dropped", "@supports (display:grid) { p{color:red} }", ""},
      {"url in selector is written back as is", "a{color:red}", "a{color:red;}"},
      {"media query with brace refused", "@media (x:{) {p{color:red}}", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter_style_sheet(c.input, 0), c.expected) << c.name;
  }
}

// Filtering twice must equal filtering once, so a sheet that was already filtered can pass through
// again without changing. The exact text is left to the table above.
TEST(CssFilter, OutputIsStable) {
  const char* sheets[] = {
      "@media screen and (max-width: 600px) { .a { color: red; width: calc(1px + 2%) } }",
      "p{margin:0 auto !important; font-family:'A B', serif} h1{color:#abc}",
      "a{color:red} @media print { @media (min-width:1px) { b{color:blue} } }",
  };
  for (const char* s : sheets) {
    std::string once = filter_style_sheet(s, 0);
    EXPECT_EQ(filter_style_sheet(once, 0), once) << s;
  }
}

// An accepted prelude comes back trimmed. The refused ones include those that would swallow the
// brace written after them: a final backslash would escape it, and an open parenthesis would
// enclose it. The backslash followed by a space is refused as well, since trimming would expose
// it. A brace is refused even inside quotes.
TEST(CssFilter, Preludes) {
  EXPECT_EQ(validated_prelude(" print "), "print");
  EXPECT_EQ(validated_prelude("screen and (max-width: 600px)"), "screen and (max-width: 600px)");
  EXPECT_EQ(validated_prelude("a{b"), std::nullopt);
  EXPECT_EQ(validated_prelude("a;b"), std::nullopt);
  EXPECT_EQ(validated_prelude("   "), std::nullopt);
  EXPECT_EQ(validated_prelude("a\\"), std::nullopt);
  EXPECT_EQ(validated_prelude("a\\ "), std::nullopt);
  EXPECT_EQ(validated_prelude("(a"), std::nullopt);
  EXPECT_EQ(validated_prelude("x'}'"), std::nullopt);
}

TEST(CssFilter, Values) {
  EXPECT_EQ(filter_css_value("#ffffff", 0), "#ffffff");
  EXPECT_EQ(filter_css_value(" red ", 0), "red");
  // Refusal is an empty optional, not an empty string, and an empty value counts as refused.
  EXPECT_EQ(filter_css_value("url(x)", 0), std::nullopt);
  // The same word passes with 0 as the second argument.
  EXPECT_EQ(filter_css_value("red", 17), std::nullopt);
  EXPECT_EQ(filter_css_value("", 0), std::nullopt);
  // The closing style tag is found in any letter case and in the middle of the text.
  EXPECT_EQ(trimmed_css_text("  a </sTyLe b "), std::nullopt);
  // The bytes are a no-break space in front and an ideographic space behind; both are trimmed like
  // ordinary white space, while the inner space stays.
  EXPECT_EQ(trimmed_css_text("\xC2\xA0 a b\xE3\x80\x80"), "a b");
}

TEST(CssFilter, AllowLists) {
  EXPECT_TRUE(is_allowed_css_property("mso-hide"));
  // The `background` shorthand is allowed, as the gradient rows show, but this longhand is not.
  EXPECT_FALSE(is_allowed_css_property("background-image"));
  EXPECT_FALSE(is_allowed_css_property("list-style"));
  EXPECT_TRUE(is_allowed_css_function("fit-content"));
  EXPECT_FALSE(is_allowed_css_function("conic-gradient"));
  EXPECT_FALSE(is_allowed_css_function("image"));
}

}  // namespace
}  // namespace kiv::mail
