#include "base/kernel_random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kiv::base {
namespace {

int fill_from_urandom(std::span<unsigned char> out) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error_number = 0;
  for (std::size_t got = 0; got < out.size();) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_number = n < 0 ? errno : EIO;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return error_number;
}

}  // namespace

int fill_kernel_random(std::span<unsigned char> out) {
  for (std::size_t got = 0; got < out.size();) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int error_number = n < 0 ? errno : EIO;
    if (error_number == ENOSYS) return fill_from_urandom(out.subspan(got));
    return error_number;
  }
  return 0;
}

}  // namespace kiv::base
