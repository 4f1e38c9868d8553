// The TLS server of a loopback fake.
#pragma once

#include <httplib.h>

#include <memory>

#include "tests/support/servers/test_ca.h"

namespace kiv::testing {

// cpp-httplib reads the TLS handshake under the server's read limit (5 s by
// default): on a loaded machine a client that slow had its connection
// dropped, and its request was never read. The fakes allow a minute.
inline std::unique_ptr<httplib::SSLServer> make_tls_fake_server(const TestCa& ca) {
  auto server = std::make_unique<httplib::SSLServer>(ca.server_cert.c_str(), ca.server_key.c_str());
  server->set_read_timeout(60, 0);
  return server;
}

}  // namespace kiv::testing
