// nginx on 127.0.0.1 over TLS, serving a directory as static files: a real
// file server's answers to range requests ("Range: bytes=N-" gives 206 with
// "Content-Range: bytes N-(S-1)/S"). One foreground process from its own
// temporary directory; each answered request is logged with its Range field
// and status. `rate` slows every answer (bytes per second) so that a test
// can end the server in the middle of a body.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/servers/child_process.h"
#include "tests/support/servers/temp_dir.h"
#include "tests/support/servers/test_ca.h"

namespace kiv::testing {

struct NginxOptions {
  std::filesystem::path root;    // the files served
  TestCa tls;                    // its server certificate and key are used
  std::uint64_t rate = 0;        // bytes per second per answer; 0: no limit
  std::optional<uint16_t> port;  // a free one when not given
};

class NginxServer {
 public:
  static std::expected<std::unique_ptr<NginxServer>, std::string> start(
      const NginxOptions& options);
  ~NginxServer();

  uint16_t port() const { return port_; }
  // "HOST:443:127.0.0.1:PORT" for a client's connect-to map.
  std::string connect_to(const std::string& host) const;
  // Ends the server at once (SIGKILL): open answers stop mid-body.
  void kill();
  // One line per answered request: "METHOD PATH RANGE STATUS BODY-BYTES",
  // RANGE "-" when none was asked for.
  std::vector<std::string> log_lines() const;

 private:
  NginxServer(TempDir dir, uint16_t port, ChildProcess child)
      : dir_(std::move(dir)), port_(port), child_(std::move(child)) {}
  TempDir dir_;
  uint16_t port_;
  std::optional<ChildProcess> child_;
};

}  // namespace kiv::testing
