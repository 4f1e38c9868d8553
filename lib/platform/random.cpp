/*
 * Hands the buffer to the base layer's kernel source and turns a nonzero error number into text.
 */
#include "platform/random.h"

#include "base/kernel_random.h"
#include "platform/os_error.h"

namespace kiv::platform {

std::expected<void, std::string> fill_random(std::span<unsigned char> out) {
  if (int error_number = base::fill_kernel_random(out); error_number != 0)
    return std::unexpected(os_error_text(error_number));
  return {};
}

}  // namespace kiv::platform
