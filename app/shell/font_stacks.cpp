#include "app/shell/font_stacks.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace kiv::shell {
namespace {

constexpr std::array<FontStack, 3> kStacks{{
    {"--font-ui",
     R"("Segoe UI", system-ui, -apple-system, "PingFang SC", "Microsoft YaHei", "Noto Sans CJK SC", sans-serif)"},
    {"--font-mono", R"("SF Mono", "Cascadia Code", Consolas, "Noto Sans Mono CJK SC", monospace)"},
    {"--font-reading", R"(Georgia, "Times New Roman", "Songti SC", "Noto Serif CJK SC", serif)"},
}};

// Names the engine resolves itself, never a family to look up. The system
// font names are not among them: the web view hands those to fontconfig
// like any family, at every size and weight.
constexpr std::array<std::string_view, 13> kGenerics{
    "serif",    "sans-serif",    "monospace",          "cursive",    "fantasy",
    "ui-serif", "ui-sans-serif", "ui-monospace",       "ui-rounded", "math",
    "emoji",    "fangsong",      "-webkit-system-font"};

// The entries between commas, each trimmed; a comma inside quotes is part
// of the name.
std::vector<std::string_view> entries(std::string_view stack) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  char quote = 0;
  for (std::size_t i = 0; i <= stack.size(); ++i) {
    char c = i < stack.size() ? stack[i] : ',';
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ',') {
      if (auto entry = text::trim(stack.substr(start, i - start)); !entry.empty())
        out.push_back(entry);
      start = i + 1;
    }
  }
  return out;
}

// The family an entry names, or empty for a generic family or keyword.
std::string family_of(std::string_view entry) {
  if (entry.size() >= 2 && (entry.front() == '"' || entry.front() == '\'') &&
      entry.back() == entry.front()) {
    return std::string(entry.substr(1, entry.size() - 2));
  }
  std::string lower = text::ascii_lower(entry);
  if (std::ranges::find(kGenerics, lower) != kGenerics.end()) return {};
  return std::string(entry);
}

}  // namespace

std::span<const FontStack> specified_font_stacks() { return kStacks; }

std::vector<std::string> named_families(std::string_view stack) {
  std::vector<std::string> out;
  for (auto entry : entries(stack)) {
    if (auto family = family_of(entry); !family.empty()) out.push_back(std::move(family));
  }
  return out;
}

std::string prune_font_stack(std::string_view stack,
                             const std::function<bool(std::string_view family)>& installed) {
  std::string out;
  for (auto entry : entries(stack)) {
    std::string family = family_of(entry);
    if (!family.empty() && !installed(family)) continue;
    if (!out.empty()) out += ", ";
    out += entry;
  }
  return out;
}

std::string pruned_font_style_sheet(std::span<const FontStack> stacks,
                                    const std::function<bool(std::string_view family)>& installed) {
  std::string declarations;
  for (const auto& [property, stack] : stacks) {
    std::string pruned = prune_font_stack(stack, installed);
    if (pruned == stack || pruned.empty()) continue;
    // Above the theme's own rule for :root, which is an author rule too.
    declarations += std::string(property) + ":" + pruned + " !important;";
  }
  return declarations.empty() ? std::string() : ":root{" + declarations + "}";
}

}  // namespace kiv::shell
