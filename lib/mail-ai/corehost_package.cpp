#include "mail-ai/corehost_package.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

#include "base/digest.h"
#include "mail-ai/core_manifest.h"
#include "platform/resource_dir.h"

namespace kiv::ai {
namespace {

constexpr std::string_view kMissingCore = "Mail private core is missing from the fixed package";

std::string os_error(int code) {
  return std::error_code(code, std::system_category()).message() + " (os error " +
         std::to_string(code) + ")";
}

bool names_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);  // follows links
}

}  // namespace

std::expected<std::filesystem::path, std::string> require_core_file(std::filesystem::path path) {
  if (!names_regular_file(path)) return std::unexpected(std::string(kMissingCore));
  return path;
}

std::expected<std::filesystem::path, std::string> locate_core_binary() {
  if (const auto* dir = platform::fixed_resource_dir()) {
    // A packaged run never takes a core from elsewhere, whatever the value.
    if (std::getenv("KIV_CORE_MAIL_BIN") != nullptr) {
      return std::unexpected("packaged Mail refuses a development core override");
    }
    return require_core_file(*dir / "core" / kCoreBinaryName);
  }
  auto exe = platform::current_executable();
  if (!exe) return std::unexpected(exe.error());
  if (!exe->has_parent_path()) return std::unexpected("host executable has no directory");
  auto candidate = exe->parent_path() / "core" / kCoreBinaryName;
  if (!names_regular_file(candidate)) return std::unexpected(std::string(kMissingCore));
  return candidate;
}

std::expected<void, std::string> verify_core_binary(const std::filesystem::path& binary,
                                                    const TrustedCorePin& pin) {
  std::ifstream in(binary, std::ios::binary);
  if (!in) return std::unexpected("read core binary: " + os_error(errno));
  // The binary is tens of megabytes: hash it in blocks as it is read.
  digest::Sha256Stream hash;
  std::uint64_t size = 0;
  std::string block(1 << 16, '\0');
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    const auto got = static_cast<std::size_t>(in.gcount());
    hash.update(std::string_view(block.data(), got));
    size += got;
  }
  if (in.bad()) return std::unexpected("read core binary: " + os_error(errno));
  if (size != pin.binary_bytes) {
    return std::unexpected(
        fmt::format("core binary size {} does not match pinned {}", size, pin.binary_bytes));
  }
  if (digest::to_hex(hash.finish()) != pin.binary_sha256) {
    return std::unexpected("core binary digest does not match the pinned pairing");
  }
  return {};
}

std::expected<std::filesystem::path, std::string> locate_core_manifest(
    const std::filesystem::path& binary) {
  if (!binary.has_parent_path()) return std::unexpected("binary has no parent");
  auto candidate = binary.parent_path() / kCoreManifestName;
  if (!names_regular_file(candidate)) {
    return std::unexpected("core-manifest.json is missing next to the core binary");
  }
  return candidate;
}

std::expected<void, std::string> read_core_manifest(std::string_view bytes,
                                                    const TrustedCorePin& pin) {
  auto manifest = parse_core_manifest(bytes);
  if (!manifest) return std::unexpected("core manifest unreadable: " + manifest.error());
  if (!(*manifest == pin))
    return std::unexpected("core manifest does not match the embedded trusted pin");
  return {};
}

}  // namespace kiv::ai
