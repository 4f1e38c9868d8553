#include "mail-ai/corehost/provider_connections.h"

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/text.h"
#include "platform/blocking_pool.h"

namespace kiv::ai {
namespace {

constexpr std::size_t kKeptEndpointCount = 8;

// libcurl reads these for a request that is not told its proxy.
constexpr std::string_view kProxyVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                                "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                                "no_proxy",    "NO_PROXY"};

std::vector<std::string> kept_endpoint_key(const CoreHostConfig& config,
                                           const std::optional<std::string>& managed_token) {
  std::string_view origin = config.origin;
  while (origin.ends_with('/')) origin.remove_suffix(1);
  const bool managed = config.authorization == "managed";
  const std::string credential(
      text::trim(managed ? managed_token.value_or("") : config.api_key.value_or("")));
  std::vector<std::string> key{std::string(origin),
                               config.base_path,
                               config.authorization,
                               digest::sha256_hex(credential),
                               managed ? config.product_key : std::string(),
                               config.trust_anchor ? config.trust_anchor->string() : "-"};
  for (std::string_view name : kProxyVariables) {
    const char* value = std::getenv(std::string(name).c_str());
    key.push_back(value ? "=" + std::string(value) : "-");
  }
  return key;
}

struct KeptEndpoint {
  std::vector<std::string> key;
  std::shared_ptr<platform::KeptHttpConnections> connections;
};

// Owned by the host process, never destroyed (exchanges may still run on
// the workers at exit); any worker thread, under `mutex`. The most recently
// used endpoint is at the back.
struct KeptEndpoints {
  std::mutex mutex;
  std::vector<KeptEndpoint> kept;
};

KeptEndpoints& kept_endpoints() {
  static auto* all = new KeptEndpoints();
  return *all;
}

}  // namespace

std::shared_ptr<platform::KeptHttpConnections> provider_connections(
    const CoreHostConfig& config, const std::optional<std::string>& managed_token) {
  auto key = kept_endpoint_key(config, managed_token);
  KeptEndpoints& all = kept_endpoints();
  std::lock_guard lock(all.mutex);
  for (auto it = all.kept.begin(); it != all.kept.end(); ++it) {
    if (it->key != key) continue;
    KeptEndpoint found = std::move(*it);
    all.kept.erase(it);
    all.kept.push_back(std::move(found));
    return all.kept.back().connections;
  }
  if (all.kept.size() >= kKeptEndpointCount) all.kept.erase(all.kept.begin());
  all.kept.push_back({std::move(key), std::make_shared<platform::KeptHttpConnections>()});
  return all.kept.back().connections;
}

void run_on_provider_worker(std::move_only_function<void()> exchange) {
  // Owned by the host process and never destroyed, like the connections
  // its exchanges use; a provider call lasts at most ten minutes, and
  // calls beyond the limit wait for a free worker.
  static auto* workers = new platform::BlockingPool(
      platform::BlockingPool::Options{.max_threads = 64, .keep_alive = std::chrono::seconds(30)});
  workers->post(std::move(exchange));
}

}  // namespace kiv::ai
