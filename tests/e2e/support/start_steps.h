// The start's steps the program logs, each on a line of its own,
// "<head> <step> <unix ms> <step> <unix ms> …": the shell's, and the page's
// where the launch puts the page's console on the output
// (KIV_MAIL_PAGE_CONSOLE=1).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::e2e {

inline constexpr std::string_view kShellStepsHead = "[shell] start steps (unix ms):";
inline constexpr std::string_view kPageStepsHead = "[page] start steps (unix ms):";

using StartSteps = std::vector<std::pair<std::string, double>>;

// The steps of the first line in `log` with `head`, in the order written;
// nothing until the whole line (its newline too) is there.
std::optional<StartSteps> logged_start_steps(std::string_view log, std::string_view head);

}  // namespace kiv::e2e
