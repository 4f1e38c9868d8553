/*
 * Starts the program and chooses between printing build information, checking the package and
 * running the application. The app context is loaded and the resource folder set before any
 * argument is looked at, so a failure there also stops the two flag modes. Other arguments are
 * passed on to `run_application`, whose result becomes the exit code.
 */
#include "app/entry.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>

#include "app/app_context.h"
#include "app/build_info.h"
#include "app/core_pin.h"
#include "app/run.h"
#include "mail-ai/corehost/corehost_package.h"
#include "platform/resource_dir.h"

namespace kiv::app {
namespace {

int fail_with(std::string_view text) {
  std::fprintf(stderr, "Error: \"%.*s\"\n", static_cast<int>(text.size()), text.data());
  return 1;
}

std::expected<std::string, std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // `errno` is read straight after the failed open, before another call can change it. On Linux
    // a missing file gives "No such file or directory (os error 2)".
    std::error_code ec(errno, std::system_category());
    return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Stops at the first failure. The binary is checked before its manifest is located and read, and
// both are held against the same pin.
std::expected<void, std::string> verify_package() {
  const auto& pin = trusted_core_pin();
  auto binary = ai::locate_core_binary();
  if (!binary) return std::unexpected(binary.error());
  if (auto ok = ai::verify_core_binary(*binary, pin); !ok) return ok;
  auto manifest = ai::locate_core_manifest(*binary);
  if (!manifest) return std::unexpected(manifest.error());
  auto bytes = read_whole(*manifest);
  if (!bytes) return std::unexpected(bytes.error());
  return ai::read_core_manifest(*bytes, pin);
}

int run_entry(std::span<char*> argv) {
  auto context = load_app_context();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    // A context failure exits with 101, while the other failures handled in this function return
    // 1.
    return 101;
  }
  auto exe = platform::current_executable();
  if (!exe || !exe->has_parent_path()) return fail_with("Unable to resolve fixed Mail resources");
  if (!platform::set_fixed_resource_dir(exe->parent_path())) {
    return fail_with("Mail resources already configured");
  }
  // Only the first argument counts, compared whole and case-sensitively.
  std::string_view first = argv.size() > 1 && argv[1] ? argv[1] : "";
  if (argv.size() > 1 && first == "--build-info") {
    auto line = build_info_line();
    // Written by length, with no newline added here.
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  if (argv.size() > 1 && first == "--verify-package") {
    if (auto ok = verify_package(); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().c_str());
      return 1;
    }
    std::fputs("{\"verified\":true}\n", stdout);
    return 0;
  }
  return run_application(*context, argv);
}

}  // namespace kiv::app
