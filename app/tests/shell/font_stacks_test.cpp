// The page's font stacks cut down to the installed families: the entries
// kept, their order and quoting, and the sheet that carries the result.
#include "app/shell/font_stacks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace kiv::shell {
namespace {

// The predicate owns its set, so it may outlive the argument. The lookup builds a std::string
// because this set has no comparison with string_view.
auto installed_of(std::set<std::string> families) {
  return [families = std::move(families)](std::string_view family) {
    return families.contains(std::string(family));
  };
}

// `installed` is whatever the predicate says yes to, so it can also hold names such as
// "system-ui".
struct PruneCase {
  const char* name;
  const char* stack;
  std::set<std::string> installed;
  const char* pruned;
};

TEST(FontStacks, PruneKeepsInstalledFamiliesGenericsAndOrder) {
  // Unquoted generic names are kept without asking, which is why a stack ending in one never
  // prunes to nothing. Quotes turn the same word into a family name, so the quoted "serif" is
  // dropped when it is not installed.
  const PruneCase cases[] = {
      {"nothing installed leaves the generic families",
       R"("Segoe UI", system-ui, -apple-system, "PingFang SC", sans-serif)",
       {},
       "sans-serif"},
      {"a system font name is asked about like a family and kept as written",
       R"("Segoe UI", system-ui, -apple-system, BlinkMacSystemFont, sans-serif)",
       {"system-ui"},
       "system-ui, sans-serif"},
      {"an installed family with spaces keeps its place and its quotes",
       R"("Segoe UI", system-ui, "WenQuanYi Micro Hei", "Noto Sans CJK SC", sans-serif)",
       {"WenQuanYi Micro Hei"},
       R"("WenQuanYi Micro Hei", sans-serif)"},
      {"order is the stack's, not the installed set's",
       R"("B Face", "A Face", serif)",
       {"A Face", "B Face"},
       R"("B Face", "A Face", serif)"},
      {"an unquoted family is a family; generics are matched without case",
       "Georgia, Consolas, MONOSPACE, Serif",
       {"Consolas"},
       "Consolas, MONOSPACE, Serif"},
      {"single quotes and a comma inside quotes",
       R"('Odd, Face', "Gone", monospace)",
       {"Odd, Face"},
       "'Odd, Face', monospace"},
      {"a quoted generic name is a family of that name", R"("serif", serif)", {}, "serif"},
      {"all installed: unchanged",
       R"("DejaVu Sans", sans-serif)",
       {"DejaVu Sans"},
       R"("DejaVu Sans", sans-serif)"},
      {"spacing around entries is not kept",
       "  \"DejaVu Sans\" ,sans-serif  ",
       {"DejaVu Sans"},
       R"("DejaVu Sans", sans-serif)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prune_font_stack(c.stack, installed_of(c.installed)), c.pruned) << c.name;
  }
}

TEST(FontStacks, NamedFamiliesAreWhatIsAskedAbout) {
  // These are the names to look up, in stack order and without their quotes. system-ui and
  // -apple-system are among them, because they are not treated as generics that always stay.
  EXPECT_EQ(named_families(R"("Segoe UI", system-ui, -apple-system, Consolas, 'Odd, Face', serif)"),
            (std::vector<std::string>{"Segoe UI", "system-ui", "-apple-system", "Consolas",
                                      "Odd, Face"}));
  EXPECT_TRUE(named_families("serif, sans-serif, monospace").empty());
}

TEST(FontStacks, SheetSetsOnlyTheStacksThatChange) {
  const FontStack stacks[] = {{"--font-ui", R"("Gone", "Here", sans-serif)"},
                              {"--font-mono", R"("Here", monospace)"}};
  // With "Here" installed the mono stack loses nothing and is left out. The !important lets the
  // shortened stack win over the theme's normal declaration of the same property.
  EXPECT_EQ(pruned_font_style_sheet(stacks, installed_of({"Here"})),
            R"(:root{--font-ui:"Here", sans-serif !important;})");
  // When no stack changes the result is empty text, not an empty :root rule.
  EXPECT_EQ(pruned_font_style_sheet(stacks, installed_of({"Gone", "Here"})), "");
  EXPECT_EQ(pruned_font_style_sheet(stacks, installed_of({})),
            ":root{--font-ui:sans-serif !important;--font-mono:monospace !important;}");
}

// The shell's copy of the stacks is the theme's: a change to one without
// the other would give the page stacks it does not specify.
TEST(FontStacks, SpecifiedStacksAreTheThemesTokens) {
  // The theme is read from the source tree, so the tree must be present where the test runs.
  std::ifstream file(std::string(KIV_SOURCE_DIR) + "/ui/src/theme/tokens.css");
  // Stopping here keeps an unreadable file from showing up as a missing declaration for each
  // stack.
  ASSERT_TRUE(file);
  std::stringstream css;
  css << file.rdbuf();
  for (const auto& [property, stack] : specified_font_stacks()) {
    // The match is on exact text, with one space after the colon and the semicolon right behind
    // the stack. Wrapping or respacing a declaration in the theme therefore fails the test even if
    // its families are the same.
    std::string declaration = std::string(property) + ": " + std::string(stack) + ";";
    EXPECT_NE(css.str().find(declaration), std::string::npos) << declaration;
  }
}

}  // namespace
}  // namespace kiv::shell
