// Which font families fontconfig has, asked once before the page's first
// style so the page's stacks can leave out the rest.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::shell {

// The names of `families` that some installed font carries as one of its
// family names (fontconfig's own comparison: case and spaces aside) or that
// the configuration firmly aliases to such a font, or nullopt when
// fontconfig cannot be asked.
std::optional<std::set<std::string>> installed_font_families(
    const std::vector<std::string>& families);

// The family of the font fontconfig chooses for Chinese text in `generic`
// ("sans-serif" and the like), or nullopt when that font does not cover
// Chinese or fontconfig cannot be asked.
std::optional<std::string> chinese_font_family(std::string_view generic);

// The style sheet that gives the page its font stacks without the families
// fontconfig does not have, the window's own naming the family Chinese text
// falls back to; empty when nothing changes or fontconfig cannot be asked
// (the stacks then stay as specified).
std::string installed_font_style_sheet();

}  // namespace kiv::shell
