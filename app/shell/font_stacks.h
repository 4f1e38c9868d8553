// The page's font stacks cut down to the families this machine has. The web
// process asks the font system for every family a stack names, at every size
// and weight, before falling through to the next; a family that is not
// installed can never be chosen, so leaving it out renders the same text.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::shell {

struct FontStack {
  std::string_view property;  // the custom property on :root
  std::string_view stack;     // its value as the theme's tokens give it
  // Whether the stack names the family its Chinese text falls back to: the
  // window's own texts, which are Chinese or English. A mail's text keeps
  // the per-character choice, which can follow the text's language.
  bool names_chinese_fallback = false;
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

// The installed family the font system gives Chinese text in a generic
// family ("sans-serif", "serif", "monospace"), or nullopt when none covers it.
using ChineseFamilyOf = std::function<std::optional<std::string>(std::string_view generic)>;

// The stack with `family` named before its closing generic family (at its
// end when it has none), unless the stack names it already. Where no family
// the stack names has a glyph, the web process asks the font system for a
// fallback once per character, size and weight: for Chinese text that is
// thousands of questions, all answered with this family.
std::string with_fallback_family(std::string_view stack, std::string_view family);

// A style sheet setting on :root every stack that pruning, or naming the
// family Chinese text falls back to, changes; an empty text when none
// changes.
std::string pruned_font_style_sheet(std::span<const FontStack> stacks,
                                    const std::function<bool(std::string_view family)>& installed,
                                    const ChineseFamilyOf& chinese_family_of = {});

}  // namespace kiv::shell
