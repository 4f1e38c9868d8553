// The maker's update service as the program meets it, on 127.0.0.1 over
// TLS: the catalogue at GET /api/v1/download/packages and package files at
// any other GET path, answered with range requests as a file server does
// ("Range: bytes=N-" gives 206 with "Content-Range: bytes N-(S-1)/S").
// The certificate names the built-in update hosts, which the client reaches
// through a connect-to map. Faults are set per test; every request is
// recorded.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/servers/test_ca.h"

namespace kiv::testing {

struct UpdateFakeRequest {
  std::string host;  // the Host field
  std::string path;
  std::string user_agent;
  std::string authorization;
  std::string range;  // empty when none was sent
};

enum class PackageFault {
  None,
  CutAfter,        // sends `fault_bytes` of the body, then drops the connection
  StallAfter,      // sends `fault_bytes`, then waits until `release()`, then drops
  IgnoreRange,     // answers 200 with the whole file to a range request
  WrongRange,      // 206 with a Content-Range whose total is one more
  UnaskedPartial,  // 206 even without a range request
  Status,          // answers `fault_status` with no body (416, 302, 500)
  ExtraByte,       // the whole file and one byte more
  ShortBody,       // a complete answer that is one byte short
};

// How the detached signature beside a package ("<path>.sig") is answered;
// by default it is the test key's signature of the package's bytes.
enum class SignatureFault {
  None,
  Missing,     // 404
  OtherBytes,  // the test key's signature of other bytes
  UnknownKey,  // a signature of the package's bytes by a key nobody trusts
  Short,       // 63 bytes
};

// The test key's detached Ed25519 signature of `bytes`: the key whose public
// half the test trees build in (tests/support/servers/update_signing_test_key.pem).
std::string test_package_signature(std::string_view bytes);
// That public half, as the program's build setting writes it.
std::string test_package_public_key();

// The catalogue's body offering one linux-amd64 package of the stable
// channel and production environment: `version` at `file_url`, of `size`
// bytes with SHA-256 `sha256`; its notes are "Faster search" and a line of
// markup that must show as text.
std::string one_package_catalogue(const std::string& version, const std::string& file_url,
                                  std::uint64_t size, const std::string& sha256);

class UpdateFake {
 public:
  // Host names the certificate must carry (openssl's SAN notation).
  static std::string subject_alt_names(const std::vector<std::string>& hosts);

  static std::expected<std::unique_ptr<UpdateFake>, std::string> start(const TestCa& ca);
  ~UpdateFake();

  uint16_t port() const;
  // "HOST:443:127.0.0.1:PORT" for the client's connect-to map.
  std::string connect_to(const std::string& host) const;

  // The catalogue's answer (status and body as sent); status 0 holds the
  // answer back until `release()`.
  void set_catalogue(int status, std::string body);
  // Package bytes served at `path`, and their signature at `path` + ".sig".
  void set_package(const std::string& path, std::string bytes);
  void set_fault(PackageFault fault, std::uint64_t bytes = 0, int status = 0);
  void set_signature_fault(SignatureFault fault);
  // Ends a stall.
  void release();
  // True once a stalled answer is waiting (bounded by `limit_ms`).
  bool wait_for_stall(int limit_ms);

  std::vector<UpdateFakeRequest> requests() const;
  int catalogue_requests() const;
  // Requests for package bytes; those for signatures are counted apart.
  int package_requests() const;
  int signature_requests() const;

  struct State;

 private:
  explicit UpdateFake(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kiv::testing
