// The program's fixed resource directory: set once by the entry from the
// location of the running executable, read by whoever needs the files that
// ship beside it (the core program and its manifest).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kiv::platform {

// Path of the running executable (/proc/self/exe resolved); the error is the
// system's description of the failure.
std::expected<std::filesystem::path, std::string> current_executable();

// Sets the cell; false when it was already set (the value is then unchanged).
bool set_fixed_resource_dir(std::filesystem::path dir);

// The directory once set, else nullptr. Safe from any thread after setting.
const std::filesystem::path* fixed_resource_dir();

}  // namespace kiv::platform
