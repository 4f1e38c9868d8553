/*
 * Resolves the executable's own path and holds one process-wide directory that can be set once.
 * The setter fills g_dir, then publishes its address; readers load only that pointer and take no
 * lock.
 */
#include "platform/resource_dir.h"

#include <atomic>
#include <mutex>
#include <system_error>

namespace kiv::platform {
namespace {

std::once_flag g_once;
std::filesystem::path g_dir;
std::atomic<const std::filesystem::path*> g_published{nullptr};

}  // namespace

std::expected<std::filesystem::path, std::string> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return path;
}

bool set_fixed_resource_dir(std::filesystem::path dir) {
  bool set_now = false;
  std::call_once(g_once, [&] {
    g_dir = std::move(dir);
    // Release pairs with the acquire in fixed_resource_dir: a reader that sees the pointer also
    // sees the finished path.
    g_published.store(&g_dir, std::memory_order_release);
    set_now = true;
  });
  return set_now;
}

const std::filesystem::path* fixed_resource_dir() {
  return g_published.load(std::memory_order_acquire);
}

}  // namespace kiv::platform
