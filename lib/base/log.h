// Diagnostic lines on stderr, one per event: "[area] message".
#pragma once

#include <string_view>

namespace kiv::log {

// Thread-safe; a line is written whole even when threads log at once. The
// secrets the program holds (redact::hold_secret) are replaced in it.
void line(std::string_view area, std::string_view message);

}  // namespace kiv::log
