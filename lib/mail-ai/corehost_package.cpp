/*
 * Finds the core binary and its manifest and checks both against a pin given by the caller.
 * locate_core_binary yields a path, load_verified_core turns it into a sealed in-memory copy with
 * the pinned size and digest, and read_core_manifest compares the manifest beside it. Use the
 * returned descriptor, not the path, to run what was checked, since the file on disk may change
 * afterwards.
 */
#include "mail-ai/corehost_package.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "base/digest.h"
#include "mail-ai/core_manifest.h"
#include "platform/process.h"
#include "platform/resource_dir.h"

namespace kiv::ai {
namespace {

constexpr std::string_view kMissingCore = "Mail private core is missing from the fixed package";

// The error code form does not throw: a path that cannot be examined counts as no regular file and
// is reported as missing.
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
  // A fixed resource directory marks a packaged run. Without one, the core is looked for in "core"
  // beside the running executable.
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

std::expected<platform::UniqueFd, std::string> load_verified_core(
    const std::filesystem::path& binary, const TrustedCorePin& pin) {
  const auto read_error = [](int code) {
    return "read core binary: " + platform::errno_text(code);
  };
  platform::UniqueFd file(::open(binary.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(read_error(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(read_error(errno));
  // Opening a directory for reading succeeds, so the type is checked here. Other kinds, such as
  // devices, get the same error text.
  if (!S_ISREG(info.st_mode)) return std::unexpected(read_error(EISDIR));
  const auto announced = static_cast<std::uint64_t>(info.st_size);
  // A cheap early refusal before anything is copied. The size is counted again while reading,
  // because the file can change after fstat.
  if (announced != pin.binary_bytes) {
    return std::unexpected(
        fmt::format("core binary size {} does not match pinned {}", announced, pin.binary_bytes));
  }
  auto copy = platform::create_memfd(kCoreBinaryName);
  if (!copy) return std::unexpected(read_error(errno));
  digest::Sha256Stream hash;
  std::uint64_t size = 0;
  std::string block(1 << 16, '\0');
  for (;;) {
    const ssize_t got = ::read(file.get(), block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_error(errno));
    }
    if (got == 0) break;
    const std::string_view piece(block.data(), static_cast<std::size_t>(got));
    // The hash takes the same piece that is written to the copy, so the digest describes the copy
    // without reading it back.
    hash.update(piece);
    size += piece.size();
    // A file that grows while it is read is refused below; stop copying it.
    if (size > pin.binary_bytes) break;
    if (auto written = platform::write_all_fd(copy->get(), piece); !written) {
      return std::unexpected("read core binary: " + written.error());
    }
  }
  // Also catches a file that became shorter while it was read, where the loop ended normally.
  if (size != pin.binary_bytes) {
    return std::unexpected(
        fmt::format("core binary size {} does not match pinned {}", size, pin.binary_bytes));
  }
  if (auto sealed = platform::seal_memfd(copy->get()); !sealed) {
    return std::unexpected("read core binary: " + sealed.error());
  }
  // Compared as text, so the pinned digest must use the same letter case as to_hex.
  if (digest::to_hex(hash.finish()) != pin.binary_sha256) {
    return std::unexpected("core binary digest does not match the pinned pairing");
  }
  return std::move(*copy);
}

// The copy is dropped on return, so success speaks for the bytes read during this call, not for
// what the path names later.
std::expected<void, std::string> verify_core_binary(const std::filesystem::path& binary,
                                                    const TrustedCorePin& pin) {
  auto loaded = load_verified_core(binary, pin);
  if (!loaded) return std::unexpected(loaded.error());
  return {};
}

std::expected<std::filesystem::path, std::string> locate_core_manifest(
    const std::filesystem::path& binary) {
  // A bare file name has no directory part to search, so it is refused rather than looked up in
  // the working directory.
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
  // Checks only what the manifest says; the binary's own bytes are checked in load_verified_core.
  if (!(*manifest == pin))
    return std::unexpected("core manifest does not match the embedded trusted pin");
  return {};
}

}  // namespace kiv::ai
