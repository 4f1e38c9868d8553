/*
 * Resolves the directory afresh on each call, treats an empty variable like an unset one, and puts
 * both sources through the same check, so a relative HOME is refused too.
 */
#include "platform/app_data.h"

#include <cstdlib>
#include <string_view>

namespace kiv::platform {

std::expected<std::filesystem::path, AppDataError> app_data_dir() {
  std::filesystem::path dir;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    dir = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    dir = std::filesystem::path(home) / ".local/share";
  } else {
    return std::unexpected(AppDataError::Unset);
  }
  if (!dir.is_absolute()) return std::unexpected(AppDataError::NotAbsolute);
  return dir;
}

}  // namespace kiv::platform
