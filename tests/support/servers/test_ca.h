// A throw-away certificate authority and a server certificate for
// "localhost" / 127.0.0.1, made with the openssl command line tool.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kiv::testing {

struct TestCa {
  std::filesystem::path ca_file;      // the CA certificate clients trust (PEM)
  std::filesystem::path server_cert;  // leaf certificate, SAN DNS:localhost, IP:127.0.0.1
  std::filesystem::path server_key;   // its private key (PEM, unencrypted)
};

// Writes ca.pem, server.pem and server.key (with their helpers) into `dir`.
// `subject_alt_names` is the leaf's SAN list in openssl's notation (tests of
// name checks give the server a certificate for another name).
std::expected<TestCa, std::string> make_test_ca(
    const std::filesystem::path& dir,
    std::string_view subject_alt_names = "DNS:localhost,IP:127.0.0.1");

}  // namespace kiv::testing
