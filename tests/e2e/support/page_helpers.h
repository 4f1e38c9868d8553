// Page-side look-ups the window suites put before their scripts.
#pragma once
#include <string>

namespace kiv::e2e {

// A control by its accessible name or visible text, a field by its label, a
// dialog by its title, a message row by its text.
extern const std::string kPageHelpers;

// A string as a JavaScript literal, for splicing into those scripts.
std::string quoted(const std::string& text);

}  // namespace kiv::e2e
