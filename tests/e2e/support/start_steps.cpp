/*
 * Finds a logged line by its head and splits the rest into step and time pairs.
 */
#include "tests/e2e/support/start_steps.h"

#include <sstream>

namespace kiv::e2e {

std::optional<StartSteps> logged_start_steps(std::string_view log, std::string_view head) {
  const size_t at = log.find(head);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t end = log.find('\n', at);
  if (end == std::string_view::npos) return std::nullopt;
  std::istringstream line(std::string(log.substr(at + head.size(), end - at - head.size())));
  // Reading ends at the first incomplete pair: "a 1 b" gives only a with 1.
  StartSteps steps;
  std::string step;
  double unix_ms = 0;
  while (line >> step >> unix_ms) steps.emplace_back(step, unix_ms);
  return steps;
}

}  // namespace kiv::e2e
