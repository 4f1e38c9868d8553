// Which font families fontconfig has, asked once before the page's first
// style so the page's stacks can leave out the rest.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kiv::shell {

// The names of `families` that some installed font carries as one of its
// family names (fontconfig's own comparison: case and spaces aside), that
// the configuration puts such a font first for, or that it firmly aliases
// to such a font; nullopt when fontconfig cannot be asked.
std::optional<std::set<std::string>> installed_font_families(
    const std::vector<std::string>& families);

// The style sheet that gives the page its font stacks without the families
// fontconfig does not have; empty when nothing is left out or fontconfig
// cannot be asked (the stacks then stay as specified).
std::string installed_font_style_sheet();

}  // namespace kiv::shell
