// A platform stream (TCP or TLS) seen as the SMTP client's ByteStream: each
// read and write sets the socket's limits to the time left before the
// deadline, so a silent server cannot hold a session past it.
#pragma once

#include <memory>

#include "mail-smtp/transport.h"
#include "platform/byte_stream.h"

namespace kiv::smtp {

class NetStream final : public ByteStream {
 public:
  explicit NetStream(std::unique_ptr<platform::ByteStream> inner) : inner_(std::move(inner)) {}

  std::expected<std::size_t, StreamError> read_some(char* buffer, std::size_t size,
                                                    Deadline deadline) override;
  std::expected<void, StreamError> write_all(std::string_view bytes, Deadline deadline) override;

  platform::ByteStream& inner() { return *inner_; }
  std::unique_ptr<platform::ByteStream> take() { return std::move(inner_); }

 private:
  std::expected<void, StreamError> limit_to(Deadline deadline);
  std::unique_ptr<platform::ByteStream> inner_;
};

}  // namespace kiv::smtp
