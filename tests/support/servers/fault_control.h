// The control file through which a long-lived fake takes a new fault
// between two runs of a separate client: the writer bumps "generation",
// the fake re-reads the file when it changes and answers the generation now
// in force in "<file>.applied".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_value.h"

namespace kiv::testing {

std::filesystem::path applied_file(const std::filesystem::path& control);

// The generation the fake answered last, none before its first answer.
std::optional<std::uint64_t> applied_generation(const std::filesystem::path& control);

// Writes `body` (an object) with the next generation, atomically, and waits
// (bounded) until the fake answers it.
std::expected<void, std::string> write_fault_control(
    const std::filesystem::path& control, json::Value body,
    std::chrono::milliseconds wait = std::chrono::seconds(15));

// The control file's body and its generation; none while it is missing or
// half written.
struct FaultControl {
  std::uint64_t generation = 0;
  json::Value body;
};
std::optional<FaultControl> read_fault_control(const std::filesystem::path& control);

// Answers `generation` as the one in force.
void answer_fault_control(const std::filesystem::path& control, std::uint64_t generation);

}  // namespace kiv::testing
