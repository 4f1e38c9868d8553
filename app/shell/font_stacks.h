// The page's font stacks cut down to the families this machine has. The web
// process asks the font system for every family a stack names, at every size
// and weight, before falling through to the next; a family that is not
// installed can never be chosen, so leaving it out renders the same text.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::shell {

struct FontStack {
  std::string_view property;  // the custom property on :root
  std::string_view stack;     // its value as the theme's tokens give it
};

// The theme's three font stacks, as ui/src/theme/tokens.css has them.
std::span<const FontStack> specified_font_stacks();

// The family names a stack names (quotes taken off), generic families and
// keywords left out: what the font system is asked about.
std::vector<std::string> named_families(std::string_view stack);

// The stack without the named families `installed` says no to, in the same
// order and with each kept entry as written; generic families and keywords
// always stay.
std::string prune_font_stack(std::string_view stack,
                             const std::function<bool(std::string_view family)>& installed);

// A style sheet setting every stack that pruning changes on :root, or an
// empty text when none changes.
std::string pruned_font_style_sheet(std::span<const FontStack> stacks,
                                    const std::function<bool(std::string_view family)>& installed);

}  // namespace kiv::shell
