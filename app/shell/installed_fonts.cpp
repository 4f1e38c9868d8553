#include "app/shell/installed_fonts.h"

#include <fontconfig/fontconfig.h>

#include "app/shell/font_stacks.h"

namespace kiv::shell {

namespace {

// Whether some installed font carries `family` as one of its family names.
// A list, not a match: a match always answers with the nearest font.
std::optional<bool> listed(const FcChar8* family, FcObjectSet* only_family) {
  FcPattern* pattern = FcPatternCreate();
  if (!pattern || !FcPatternAddString(pattern, FC_FAMILY, family)) {
    if (pattern) FcPatternDestroy(pattern);
    return std::nullopt;
  }
  FcFontSet* fonts = FcFontList(nullptr, pattern, only_family);
  FcPatternDestroy(pattern);
  if (!fonts) return std::nullopt;
  const bool found = fonts->nfont > 0;
  FcFontSetDestroy(fonts);
  return found;
}

// Whether the configuration leads the web view from `family` to an
// installed font, so that the name must stay in the stack:
// - the family it puts first, whatever its binding, is installed: the view
//   matches that font and takes it, its name being the one it asked for
//   ("system-ui" is such a name, replaced by the desktop's own families);
// - it binds `family` firmly to an installed font (a metric alias such as
//   "Times New Roman" to Liberation Serif): the view takes that font too.
// A weak alias further on is only the configuration's fallback, which the
// stack's own generic name reaches anyway.
std::optional<bool> configured_to_installed(const FcChar8* family, FcObjectSet* only_family) {
  FcPattern* pattern = FcPatternCreate();
  if (!pattern || !FcPatternAddString(pattern, FC_FAMILY, family) ||
      !FcConfigSubstitute(nullptr, pattern, FcMatchPattern)) {
    if (pattern) FcPatternDestroy(pattern);
    return std::nullopt;
  }
  std::optional<bool> installed = false;
  FcValue value;
  FcValueBinding binding;
  for (int i = 0; FcPatternGetWithBinding(pattern, FC_FAMILY, i, &value, &binding) == FcResultMatch;
       ++i) {
    if ((i > 0 && binding == FcValueBindingWeak) || value.type != FcTypeString) continue;
    if (FcStrCmpIgnoreCase(value.u.s, family) == 0) continue;
    auto found = listed(value.u.s, only_family);
    if (!found || *found) {
      installed = found;
      break;
    }
  }
  FcPatternDestroy(pattern);
  return installed;
}

}  // namespace

std::optional<std::set<std::string>> installed_font_families(
    const std::vector<std::string>& families) {
  if (!FcInit()) return std::nullopt;
  FcObjectSet* only_family = FcObjectSetBuild(FC_FAMILY, nullptr);
  if (!only_family) return std::nullopt;
  std::set<std::string> found;
  bool failed = false;
  for (const auto& family : families) {
    const auto* name = reinterpret_cast<const FcChar8*>(family.c_str());
    auto here = listed(name, only_family);
    if (here && !*here) here = configured_to_installed(name, only_family);
    if (!here) {
      failed = true;
      break;
    }
    if (*here) found.insert(family);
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
