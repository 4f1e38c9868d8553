/*
 * Asks fontconfig about each family named in the page's font stacks and builds a style sheet from
 * the ones installed. If fontconfig fails at any point, the sheet is empty rather than built from
 * a partial answer.
 */
#include "app/shell/gtk/installed_fonts.h"

#include <fontconfig/fontconfig.h>

#include "app/shell/font_stacks.h"

namespace kiv::shell {

std::optional<std::set<std::string>> installed_font_families(
    const std::vector<std::string>& families) {
  if (!FcInit()) return std::nullopt;
  std::set<std::string> found;
  FcObjectSet* only_family = FcObjectSetBuild(FC_FAMILY, nullptr);
  if (!only_family) return std::nullopt;
  bool failed = false;
  for (const auto& family : families) {
    FcPattern* pattern = FcPatternCreate();
    if (!pattern ||
        !FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()))) {
      if (pattern) FcPatternDestroy(pattern);
      // One failed query voids the whole result: a partial set would make unchecked families look
      // absent and drop them from the stacks.
      failed = true;
      break;
    }
    // A list, not a match: a match always answers with the nearest font.
    FcFontSet* fonts = FcFontList(nullptr, pattern, only_family);
    FcPatternDestroy(pattern);
    if (!fonts) {
      failed = true;
      break;
    }
    // Keeps the caller's spelling, not fontconfig's, since the set is later searched by the
    // stack's names.
    if (fonts->nfont > 0) found.insert(family);
    FcFontSetDestroy(fonts);
  }
  FcObjectSetDestroy(only_family);
  if (failed) return std::nullopt;
  return found;
}

std::string installed_font_style_sheet() {
  std::vector<std::string> names;
  for (const auto& stack : specified_font_stacks()) {
    for (auto& family : named_families(stack.stack)) names.push_back(std::move(family));
  }
  auto installed = installed_font_families(names);
  if (!installed) return {};
  return pruned_font_style_sheet(specified_font_stacks(), [&](std::string_view family) {
    return installed->contains(std::string(family));
  });
}

}  // namespace kiv::shell
