// The core package beside the desktop program: finding the core program and
// its manifest, and checking both against the pin built into this release.
// Plain blocking functions over the file system; errors are English texts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace kiv::ai {

inline constexpr std::string_view kCoreBinaryName = "kiv-core-mail";
inline constexpr std::string_view kCoreManifestName = "core-manifest.json";

// The values this release of the desktop program is paired with, one per
// value of the manifest.
struct TrustedCorePin {
  std::string core_commit;
  std::string binary_name;
  std::uint64_t binary_bytes = 0;
  std::string binary_sha256;
  std::string binding_contract;
  std::string binding_profile;
  std::string pack_profile;
  std::string pack_id;
  std::string pack_version;
  std::string pack_content_sha256;
  std::string pack_core_contract;
  std::string pack_tool_contract;

  bool operator==(const TrustedCorePin&) const = default;
};

// <resource dir>/core/kiv-core-mail when the fixed resource directory is
// set (a development override is then refused); otherwise the "core"
// directory beside the running executable.
std::expected<std::filesystem::path, std::string> locate_core_binary();

// The path itself when it names an existing regular file (links followed).
std::expected<std::filesystem::path, std::string> require_core_file(std::filesystem::path path);

// Size first, then SHA-256, against the pin.
std::expected<void, std::string> verify_core_binary(const std::filesystem::path& binary,
                                                    const TrustedCorePin& pin);

// The same checks, over a sealed in-memory copy made while hashing: the
// file is opened once and its size taken from the open descriptor, so the
// returned descriptor holds exactly the bytes that were verified, whatever
// later happens to the path.
std::expected<platform::UniqueFd, std::string> load_verified_core(
    const std::filesystem::path& binary, const TrustedCorePin& pin);

// `load_verified_core` for a core start: the sealed copy verified last is
// handed out again (a new descriptor of the same copy) while the file it
// came from is the same open file, unchanged in device, inode, size,
// modification and change time; anything else verifies again. What runs is
// always a sealed copy whose bytes matched the pin.
std::expected<platform::UniqueFd, std::string> load_verified_core_reusing(
    const std::filesystem::path& binary, const TrustedCorePin& pin);

// "core-manifest.json" beside the core program.
std::expected<std::filesystem::path, std::string> locate_core_manifest(
    const std::filesystem::path& binary);

// Reads the manifest strictly and requires every value to equal the pin.
std::expected<void, std::string> read_core_manifest(std::string_view bytes,
                                                    const TrustedCorePin& pin);

}  // namespace kiv::ai
