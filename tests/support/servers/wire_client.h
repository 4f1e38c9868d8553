// A small blocking line client for talking to test servers by hand: plain TCP
// that can switch to TLS (STARTTLS) or start with it, verifying the server
// against a given CA and name. Every read and write is bounded in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::testing {

// A port on `host` that nothing listens on at the moment of the call.
std::expected<uint16_t, std::string> free_port(const std::string& host = "127.0.0.1");

// True once a TCP connection to host:port succeeds.
bool port_accepts(const std::string& host, uint16_t port);

class WireClient {
 public:
  static std::expected<WireClient, std::string> connect(
      const std::string& host, uint16_t port,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  WireClient(WireClient&&) noexcept;
  WireClient& operator=(WireClient&&) noexcept;
  ~WireClient();

  // TLS handshake on the open connection. `server_name` is checked against
  // the certificate: an IP address literal as an IP SAN, anything else as a
  // DNS name (and sent as SNI).
  std::expected<void, std::string> start_tls(const std::filesystem::path& ca_file,
                                             const std::string& server_name);
  bool tls() const;

  std::expected<void, std::string> send(std::string_view bytes);
  // One line without its CRLF (or LF).
  std::expected<std::string, std::string> read_line();
  // Exactly `count` bytes.
  std::expected<std::string, std::string> read_bytes(size_t count);
  // Lines up to and including the first for which `last` is true.
  std::expected<std::vector<std::string>, std::string> read_until(
      const std::function<bool(std::string_view)>& last);

  // IMAP: sends "<tag> <command>\r\n" and returns the lines up to the tagged one.
  std::expected<std::vector<std::string>, std::string> imap(std::string_view tag,
                                                            std::string_view command);
  // SMTP: sends a command line (if not empty) and returns the reply lines.
  std::expected<std::vector<std::string>, std::string> smtp(std::string_view command);

 private:
  struct State;
  explicit WireClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The first line of a reply that starts with `prefix`, or "".
std::string find_line(const std::vector<std::string>& lines, std::string_view prefix);

}  // namespace kiv::testing
