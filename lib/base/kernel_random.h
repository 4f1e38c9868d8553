// Random bytes from the kernel: getrandom, or /dev/urandom where that call is
// missing. Kept in base, below the platform layer, because ids are made here
// too and the core must not link a user-space generator only for them.
#pragma once

#include <span>

namespace kiv::base {

// Fills all of `out`; 0, or the errno of the source that failed.
int fill_kernel_random(std::span<unsigned char> out);

}  // namespace kiv::base
