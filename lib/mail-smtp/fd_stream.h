// A ByteStream over a connected socket descriptor, waiting with poll(2) so
// every read and write keeps to its deadline.
#pragma once

#include "mail-smtp/transport.h"
#include "platform/unique_fd.h"

namespace kiv::smtp {

class FdStream final : public ByteStream {
 public:
  explicit FdStream(platform::UniqueFd fd);
  std::expected<std::size_t, StreamError> read_some(char* buffer, std::size_t size,
                                                    Deadline deadline) override;
  std::expected<void, StreamError> write_all(std::string_view bytes, Deadline deadline) override;
  int fd() const { return fd_.get(); }
  platform::UniqueFd take() { return std::move(fd_); }

 private:
  std::expected<void, StreamError> wait(short events, Deadline deadline);
  platform::UniqueFd fd_;
};

}  // namespace kiv::smtp
