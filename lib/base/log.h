// Diagnostic lines on stderr, one per event: "[area] message".
#pragma once

#include <string_view>

namespace kiv::log {

// Thread-safe; a line is written whole even when threads log at once.
void line(std::string_view area, std::string_view message);

}  // namespace kiv::log
