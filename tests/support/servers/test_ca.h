// A throw-away certificate authority and a server certificate for
// "localhost" / 127.0.0.1, made with the openssl command line tool.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kiv::testing {

struct TestCa {
  std::filesystem::path ca_file;      // the CA certificate clients trust (PEM)
  std::filesystem::path server_cert;  // leaf certificate, SAN DNS:localhost, IP:127.0.0.1
  std::filesystem::path server_key;   // its private key (PEM, unencrypted)
};

// Writes ca.pem, server.pem and server.key (with their helpers) into `dir`.
std::expected<TestCa, std::string> make_test_ca(const std::filesystem::path& dir);

}  // namespace kiv::testing
