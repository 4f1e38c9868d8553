// The host's frame reader on any bytes from the core, delivered in pieces
// whose size the first byte chooses: it must never crash or hold more than
// its bounds, and every frame it accepts has the length it announced.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mail-ai/corehost/frame_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t at = 0;
  kiv::ai::FrameReader reader(
      [&](std::span<char> into) -> std::expected<std::size_t, std::string> {
        const std::size_t n = std::min({piece, into.size(), input.size() - at});
        std::copy_n(input.data() + at, n, into.data());
        at += n;
        return n;
      },
      128);
  for (int frames = 0; frames < 64; ++frames) {
    auto length = reader.read_header();
    if (!length) return 0;
    if (*length > kiv::ai::kMaxCoreFrameBody) std::abort();
    // A body longer than what is left can only fail; do not allocate it.
    if (*length > input.size() - at + 128) return 0;
    auto body = reader.read_body(*length);
    if (!body) return 0;
    if (body->size() != *length) std::abort();
  }
  return 0;
}
