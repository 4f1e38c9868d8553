// A real HTTP proxy (tinyproxy) for tunnel tests. CONNECT is allowed only to
// loopback hosts and, when given, only to the listed ports.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/servers/child_process.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::testing {

struct HttpProxyOptions {
  std::vector<uint16_t> connect_ports;  // empty: CONNECT to any port
  // Proxy-Authorization: Basic with this user and password, when set.
  std::optional<std::pair<std::string, std::string>> basic_auth;
  std::chrono::seconds lifetime{900};
};

class HttpProxy {
 public:
  static std::expected<HttpProxy, std::string> start(HttpProxyOptions options = {});

  HttpProxy(HttpProxy&&) = default;
  HttpProxy& operator=(HttpProxy&&) = delete;

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string log() const;

 private:
  HttpProxy(TempDir dir, HttpProxyOptions options)
      : dir_(std::move(dir)), options_(std::move(options)) {}
  std::expected<void, std::string> launch();

  TempDir dir_;  // declared first: removed after the process below has stopped
  HttpProxyOptions options_;
  std::string host_ = "127.0.0.1";
  uint16_t port_ = 0;
  std::optional<ChildProcess> process_;
};

}  // namespace kiv::testing
