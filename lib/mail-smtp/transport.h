// The byte stream an SMTP session runs over: blocking reads and writes,
// each bounded by a deadline, and the STARTTLS upgrade as a function that
// takes the plain stream and gives back the encrypted one.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kiv::smtp {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

struct StreamError {
  std::string text;
  bool timeout = false;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Waits until `deadline` for at least one byte; 0 means the peer closed.
  virtual std::expected<std::size_t, StreamError> read_some(char* buffer, std::size_t size,
                                                            Deadline deadline) = 0;
  virtual std::expected<void, StreamError> write_all(std::string_view bytes, Deadline deadline) = 0;
};

// Wraps the plain stream in TLS (handshake included); the error text is the
// TLS layer's own.
using TlsUpgrade = std::function<std::expected<std::unique_ptr<ByteStream>, std::string>(
    std::unique_ptr<ByteStream> plain, Deadline deadline)>;

}  // namespace kiv::smtp
