// Cryptographically secure random bytes from the operating system.
#pragma once

#include <expected>
#include <span>
#include <string>

namespace kiv::platform {

// Fills `out` from the kernel's random source (getrandom, or /dev/urandom
// without it). The error is the source's own text; it only fails when the
// kernel refuses.
std::expected<void, std::string> fill_random(std::span<unsigned char> out);

}  // namespace kiv::platform
