// The message style filter: keeps a message's own CSS only in an inert form
// (allow-listed properties and functions, plain-token values, @media as the
// only at-rule) so that nothing in it can fetch a resource or close the
// surrounding style element. Rules and values are kept as written or dropped.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::mail {

// The kept rules of a style sheet, concatenated without separators.
std::string filter_style_sheet(std::string_view css, int media_depth);

// A selector or media query read as one prelude: its trimmed source text, or
// nothing when it is refused.
std::optional<std::string> validated_prelude(std::string_view prelude);

// The kept declarations of a declaration list as "name:value;" pairs.
std::string filter_declarations(std::string_view css);

// (lower-case name, kept value) -> whether the declaration stays.
using DeclarationFilter = std::function<bool(std::string_view name, std::string_view value)>;
// As above, keeping only the declarations `keep` accepts as well.
std::string filter_declarations(std::string_view css, const DeclarationFilter& keep);

// One property value (for example a bgcolor attribute) read at `depth`.
std::optional<std::string> filter_css_value(std::string_view value, int depth);

// The slice trimmed of white space; nothing when empty or when it holds
// "</style" in any ASCII case.
std::optional<std::string> trimmed_css_text(std::string_view slice);

bool is_allowed_css_property(std::string_view lower_name);
bool is_allowed_css_function(std::string_view lower_name);

}  // namespace kiv::mail
