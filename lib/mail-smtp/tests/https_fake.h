// An HTTPS server on 127.0.0.1 for tests of our HTTP clients: cpp-httplib
// with a certificate from the test CA, on a free port, in its own thread.
#pragma once

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/servers/test_ca.h"

namespace kiv::smtp::testing {

class HttpsFake {
 public:
  HttpsFake() {
    ca_.emplace(std::move(*kiv::testing::OwnedTestCa::create("kiv-https")));
    server_ =
        std::make_unique<httplib::SSLServer>(ca_->server_cert.c_str(), ca_->server_key.c_str());
    server_->set_keep_alive_max_count(1);
  }
  ~HttpsFake() { stop(); }

  httplib::SSLServer& server() { return *server_; }
  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  const std::filesystem::path& ca_file() const { return ca_->ca_file; }

 private:
  std::optional<kiv::testing::OwnedTestCa> ca_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace kiv::smtp::testing
