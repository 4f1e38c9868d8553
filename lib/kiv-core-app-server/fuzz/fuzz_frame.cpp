// Frame reader and envelope classification on arbitrary input: the bytes
// are fed through a pipe-like file and every body read is decoded.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "kiv-core-app-server/envelope.h"
#include "kiv-core-app-server/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("frames", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  kiv::core::FrameReader reader(fd);
  for (int frames = 0; frames < 64; ++frames) {
    auto outcome = reader.read_frame();
    const auto* body = std::get_if<std::string>(&outcome);
    if (!body) break;
    auto message = kiv::core::decode_incoming(*body);
    if (message) {
      if (const auto* r = std::get_if<kiv::core::Request>(&*message)) (void)kiv::core::encode(*r);
    }
  }
  ::close(fd);
  return 0;
}
