// When the window's start reached each of its steps, for the start-up
// benchmark and anyone reading the log: one line once the setup hook has
// run, with the Unix time in milliseconds of each step so far. Main thread
// only.
#pragma once

#include <string_view>

namespace kiv::shell {

// Notes that the start has reached `step` now (a name without spaces).
void note_start_step(std::string_view step);

// Writes "[shell] start steps (unix ms): <step> <time> ..." once.
void log_start_steps();

}  // namespace kiv::shell
