// The program entry: builds the context, fixes the resource directory and
// reads the first argument ("--build-info", "--verify-package", or anything
// else to start the application).
#pragma once

#include <span>
#include <string>
#include <expected>

namespace kiv::app {

// Returns the process exit code; writes the command-line modes' output.
int run_entry(std::span<char*> argv);

// The core package checks of "--verify-package", in their order; the error
// is the first failure's text.
std::expected<void, std::string> verify_package();

}  // namespace kiv::app
