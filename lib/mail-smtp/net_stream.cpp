/*
 * Adapts a platform stream to calls that carry a deadline. Before each read and each written
 * piece, the time left is set as the socket's timeout, and platform errors are turned into a text
 * with a timed-out flag.
 */
#include "mail-smtp/net_stream.h"

#include <algorithm>

#include "platform/io_error.h"
#include "platform/tcp_stream.h"

namespace kiv::smtp {
namespace {

constexpr std::size_t kWriteChunk = 64 * 1024;

StreamError from_io(const platform::IoError& e) {
  return {e.text, e.kind == platform::IoErrorKind::timed_out};
}

}  // namespace

std::expected<void, StreamError> NetStream::limit_to(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The cast cuts to whole milliseconds, so less than 1 ms left counts as expired. A zero must not
  // reach the socket, where it commonly means no timeout.
  if (left.count() <= 0) return std::unexpected(StreamError{"operation timed out", true});
  if (auto ok = platform::set_socket_timeouts(inner_->socket(), left, left); !ok) {
    return std::unexpected(from_io(ok.error()));
  }
  return {};
}

std::expected<std::size_t, StreamError> NetStream::read_some(char* buffer, std::size_t size,
                                                             Deadline deadline) {
  if (auto ok = limit_to(deadline); !ok) return std::unexpected(ok.error());
  auto n = inner_->read_some(std::span<char>(buffer, size));
  if (!n) return std::unexpected(from_io(n.error()));
  return *n;
}

std::expected<void, StreamError> NetStream::write_all(std::string_view bytes, Deadline deadline) {
  // In pieces, so that a slow reader cannot stretch one write past the deadline.
  while (!bytes.empty()) {
    if (auto ok = limit_to(deadline); !ok) return std::unexpected(ok.error());
    // 150 KiB goes out as 64, 64 and 22 KiB; after an error, earlier pieces may already have been
    // sent.
    const std::string_view piece = bytes.substr(0, std::min(bytes.size(), kWriteChunk));
    if (auto ok = inner_->write_all(piece); !ok) return std::unexpected(from_io(ok.error()));
    bytes.remove_prefix(piece.size());
  }
  return {};
}

}  // namespace kiv::smtp
