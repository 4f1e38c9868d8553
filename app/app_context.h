// The application context the entry and the run build before anything else:
// the package facts the shell needs. Built on a thread of its own with an
// 8 MiB stack, as the generated context is large.
#pragma once

#include <expected>
#include <string>

namespace kiv::app {

struct AppContext {
  std::string identifier;
  std::string product_name;
  std::string version;
};

// The context builder itself; runs on the context thread.
std::expected<AppContext, std::string> build_app_context();

// Runs `build_app_context` on the dedicated thread and waits for it. The
// error is the one line to write before ending with exit code 101.
std::expected<AppContext, std::string> load_app_context();

inline constexpr std::size_t kContextStackBytes = 8u << 20;

}  // namespace kiv::app
