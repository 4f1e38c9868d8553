#include "platform/random.h"

#include <errno.h>
#include <sys/random.h>

#include <openssl/rand.h>

#include "platform/os_error.h"

namespace kiv::platform {

std::expected<void, std::string> fill_random(std::span<unsigned char> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    int error_number = n < 0 ? errno : EIO;
    // Kernels without getrandom: OpenSSL seeds itself from /dev/urandom.
    if (error_number == ENOSYS &&
        RAND_bytes(out.data() + done, static_cast<int>(out.size() - done)) == 1) {
      return {};
    }
    return std::unexpected(os_error_text(error_number));
  }
  return {};
}

}  // namespace kiv::platform
