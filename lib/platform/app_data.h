// The per-user application data directory: $XDG_DATA_HOME, or
// $HOME/.local/share when that is unset or empty.
#pragma once

#include <expected>
#include <filesystem>

namespace kiv::platform {

enum class AppDataError {
  Unset,        // neither XDG_DATA_HOME nor HOME is set
  NotAbsolute,  // the variable that applies holds a relative path
};

// Reads the environment only; creates nothing. A relative XDG_DATA_HOME is
// refused rather than silently replaced, so a misconfiguration is visible.
std::expected<std::filesystem::path, AppDataError> app_data_dir();

}  // namespace kiv::platform
