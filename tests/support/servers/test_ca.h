// A throw-away certificate authority and a server certificate for
// "localhost" / 127.0.0.1, made with the openssl command line tool.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/servers/temp_dir.h"

namespace kiv::testing {

inline constexpr std::string_view kLocalhostNames = "DNS:localhost,IP:127.0.0.1";

struct TestCa {
  std::filesystem::path ca_file;      // the CA certificate clients trust (PEM)
  std::filesystem::path server_cert;  // leaf certificate, SAN DNS:localhost, IP:127.0.0.1
  std::filesystem::path server_key;   // its private key (PEM, unencrypted)
};

// Writes ca.pem, server.pem and server.key (with their helpers) into `dir`.
// `subject_alt_names` is the leaf's SAN list in openssl's notation (tests of
// name checks give the server a certificate for another name).
std::expected<TestCa, std::string> make_test_ca(
    const std::filesystem::path& dir, std::string_view subject_alt_names = kLocalhostNames);

// A test CA in a private temporary directory that goes away with it: what a
// TLS suite makes once and keeps while its servers run. It is a TestCa, so
// it can be handed on (copied) wherever the files are wanted.
class OwnedTestCa : public TestCa {
 public:
  static std::expected<OwnedTestCa, std::string> create(
      std::string_view prefix = "kiv-ca", std::string_view subject_alt_names = kLocalhostNames);

 private:
  OwnedTestCa(TempDir dir, TestCa files) : TestCa(std::move(files)), dir_(std::move(dir)) {}
  TempDir dir_;
};

}  // namespace kiv::testing
