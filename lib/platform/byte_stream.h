// A connected, blocking byte stream (plain TCP or TLS over TCP), the one
// interface protocol clients read and write through.
#pragma once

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
  // The TCP socket underneath, for socket options (time limits).
  virtual int socket() const = 0;
};

}  // namespace kiv::platform
