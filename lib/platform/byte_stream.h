// A connected, blocking byte stream (plain TCP or TLS over TCP), the one
// interface protocol clients read and write through.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "platform/io_error.h"

namespace kiv::platform {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads what is available, at least one byte; 0 means the peer ended the
  // stream. A socket limit that runs out is an IoError of kind timed_out.
  virtual std::expected<std::size_t, IoError> read_some(std::span<char> buffer) = 0;
  // Writes every byte; an interrupted write is resumed.
  virtual std::expected<void, IoError> write_all(std::string_view bytes) = 0;
  // Waits at most `timeout` until `read_some` would return without
  // blocking: bytes are ready (also bytes a layer above the socket holds
  // already), or the peer ended the stream. False when the time ran out.
  virtual std::expected<bool, IoError> wait_readable(std::chrono::milliseconds timeout) = 0;
  // The TCP socket underneath, for socket options (time limits).
  virtual int socket() const = 0;
};

}  // namespace kiv::platform
