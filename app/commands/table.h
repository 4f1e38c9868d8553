// The table of every named command the web UI may invoke.
#pragma once

#include <span>

#include "app/dispatch/command.h"

namespace kiv::app {

// Sorted by name length, then bytes, as the dispatcher looks names up.
std::span<const Command> command_table();

}  // namespace kiv::app
