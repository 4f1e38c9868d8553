/*
 * Finds the core program and its manifest, and turns the program file into a sealed in-memory copy
 * whose size and SHA-256 match the pin. The copy is written from the same blocks that are hashed,
 * so what runs is what was checked, whatever happens to the file later. load_verified_core does
 * the full work on each call; load_verified_core_reusing keeps the last result under a mutex and
 * hands out duplicates of its descriptor while the file is unchanged.
 */
#include "mail-ai/corehost/corehost_package.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/digest.h"
#include "mail-ai/corehost/core_manifest.h"
#include "platform/process.h"
#include "platform/resource_dir.h"

namespace kiv::ai {
namespace {

constexpr std::string_view kMissingCore = "Mail private core is missing from the fixed package";

// A failed lookup, such as a directory that may not be searched, also counts as no file.
bool names_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);  // follows links
}

std::string read_error(int code) { return "read core binary: " + platform::errno_text(code); }

// Size and modification time alone would miss a rewrite of equal length whose mtime was set back;
// the change time moves with such a step too.
bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The last verified copy and the file it was read from. The source stays
// open so that its inode cannot be freed and handed to another file.
struct VerifiedCopy {
  std::string path;
  TrustedCorePin pin;
  platform::UniqueFd source;
  struct stat state {};
  platform::UniqueFd sealed;
};

// Guards last_verified. It is held during a whole verification, so callers arriving together wait
// for the first copy and can reuse it.
std::mutex verified_mutex;
std::optional<VerifiedCopy> last_verified;

// The duplicate can be closed on its own, but it shares the file offset with the original.
std::expected<platform::UniqueFd, std::string> dup_fd(int fd) {
  platform::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return std::unexpected(read_error(errno));
  return copy;
}

}  // namespace

std::expected<std::filesystem::path, std::string> require_core_file(std::filesystem::path path) {
  if (!names_regular_file(path)) return std::unexpected(std::string(kMissingCore));
  return path;
}

// With a fixed resource directory the core must lie in its "core" folder; otherwise it is looked
// for in a "core" folder beside the running executable.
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

namespace {

// Size, then the hash of a sealed copy made while reading, of the open file.
std::expected<platform::UniqueFd, std::string> verify_open_core(int file, const struct stat& info,
                                                                const TrustedCorePin& pin) {
  // EISDIR serves as the error for anything that is not a regular file, not just directories.
  if (!S_ISREG(info.st_mode)) return std::unexpected(read_error(EISDIR));
  const auto announced = static_cast<std::uint64_t>(info.st_size);
  // A cheap refusal before anything is copied. The bytes are counted again below, because the file
  // can change size after the fstat.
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
    const ssize_t got = ::read(file, block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_error(errno));
    }
    if (got == 0) break;
    const std::string_view piece(block.data(), static_cast<std::size_t>(got));
    hash.update(piece);
    size += piece.size();
    // A file that grows while it is read is refused below; stop copying it.
    if (size > pin.binary_bytes) break;
    if (auto written = platform::write_all_fd(copy->get(), piece); !written) {
      return std::unexpected("read core binary: " + written.error());
    }
  }
  // Also catches a file that was cut short while it was read.
  if (size != pin.binary_bytes) {
    return std::unexpected(
        fmt::format("core binary size {} does not match pinned {}", size, pin.binary_bytes));
  }
  // Sealed before it is handed out, so that no holder of the descriptor can change the bytes the
  // digest was taken from.
  if (auto sealed = platform::seal_memfd(copy->get()); !sealed) {
    return std::unexpected("read core binary: " + sealed.error());
  }
  if (digest::to_hex(hash.finish()) != pin.binary_sha256) {
    return std::unexpected("core binary digest does not match the pinned pairing");
  }
  return std::move(*copy);
}

struct OpenedCore {
  platform::UniqueFd file;
  struct stat info {};
};

// The state is taken from the open descriptor, not from the path, so it describes the very file
// that is read even if the path is replaced in between.
std::expected<OpenedCore, std::string> open_core(const std::filesystem::path& binary) {
  OpenedCore opened{platform::UniqueFd(::open(binary.c_str(), O_RDONLY | O_CLOEXEC))};
  if (!opened.file) return std::unexpected(read_error(errno));
  if (::fstat(opened.file.get(), &opened.info) != 0) return std::unexpected(read_error(errno));
  return opened;
}

}  // namespace

std::expected<platform::UniqueFd, std::string> load_verified_core(
    const std::filesystem::path& binary, const TrustedCorePin& pin) {
  auto opened = open_core(binary);
  if (!opened) return std::unexpected(opened.error());
  return verify_open_core(opened->file.get(), opened->info, pin);
}

std::expected<platform::UniqueFd, std::string> load_verified_core_reusing(
    const std::filesystem::path& binary, const TrustedCorePin& pin) {
  auto opened = open_core(binary);
  if (!opened) return std::unexpected(opened.error());
  std::lock_guard lock(verified_mutex);
  // Path and pin must both match, as the kept copy was checked against that pin only.
  if (last_verified && last_verified->path == binary.native() && last_verified->pin == pin) {
    struct stat still {};
    // Two comparisons: opened->info shows whether the path still leads to the same file, and the
    // fresh fstat catches a write made while this call waited for the lock.
    if (::fstat(last_verified->source.get(), &still) == 0 &&
        same_file_state(still, last_verified->state) &&
        same_file_state(opened->info, last_verified->state)) {
      return dup_fd(last_verified->sealed.get());
    }
  }
  // Dropped first, so a verification that fails leaves no older copy behind to be reused.
  last_verified.reset();
  auto sealed = verify_open_core(opened->file.get(), opened->info, pin);
  if (!sealed) return std::unexpected(sealed.error());
  // A file written while it was read may no longer hold the copy's bytes:
  // the copy, verified as it is, runs this once and is not kept.
  struct stat after {};
  if (::fstat(opened->file.get(), &after) != 0 || !same_file_state(after, opened->info)) {
    return sealed;
  }
  // Duplicated before anything is kept: the caller gets its own descriptor, and the kept one stays
  // open when the caller closes it.
  auto handed = dup_fd(sealed->get());
  if (!handed) return std::unexpected(handed.error());
  // Moves the open file into the record, which keeps its inode in use; `opened` must not be read
  // after this.
  last_verified =
      VerifiedCopy{binary.native(), pin, std::move(opened->file), opened->info, std::move(*sealed)};
  return handed;
}

// Makes the full sealed copy and throws it away at once; the kept copy is neither used nor
// replaced.
std::expected<void, std::string> verify_core_binary(const std::filesystem::path& binary,
                                                    const TrustedCorePin& pin) {
  auto loaded = load_verified_core(binary, pin);
  if (!loaded) return std::unexpected(loaded.error());
  return {};
}

// The manifest is taken from the binary's own directory, so the two are always a pair. A bare file
// name without a directory is refused.
std::expected<std::filesystem::path, std::string> locate_core_manifest(
    const std::filesystem::path& binary) {
  if (!binary.has_parent_path()) return std::unexpected("binary has no parent");
  auto candidate = binary.parent_path() / kCoreManifestName;
  if (!names_regular_file(candidate)) {
    return std::unexpected("core-manifest.json is missing next to the core binary");
  }
  return candidate;
}

// Hands back no values, only whether the manifest equals the pin. Text that does not parse and a
// readable manifest with other values give different errors.
std::expected<void, std::string> read_core_manifest(std::string_view bytes,
                                                    const TrustedCorePin& pin) {
  auto manifest = parse_core_manifest(bytes);
  if (!manifest) return std::unexpected("core manifest unreadable: " + manifest.error());
  if (!(*manifest == pin))
    return std::unexpected("core manifest does not match the embedded trusted pin");
  return {};
}

}  // namespace kiv::ai
