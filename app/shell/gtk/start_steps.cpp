/*
 * Collects wall-clock times for named start steps and writes them, in the order noted, as one log
 * line; after that both functions do nothing.
 */
#include "app/shell/gtk/start_steps.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"

namespace kiv::shell {
namespace {

std::vector<std::pair<std::string, double>>& steps() {
  static std::vector<std::pair<std::string, double>> noted;
  return noted;
}

// Once set it is never cleared, so later steps cannot refill the emptied list.
bool logged = false;

}  // namespace

void note_start_step(std::string_view step) {
  if (logged) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  steps().emplace_back(std::string(step), std::chrono::duration<double, std::milli>(now).count());
}

void log_start_steps() {
  if (logged) return;
  logged = true;
  std::string text = "start steps (unix ms):";
  for (const auto& [step, at] : steps()) text += fmt::format(" {} {:.1f}", step, at);
  log::line("shell", text);
  steps().clear();
}

}  // namespace kiv::shell
