/*
 * Provides the temporary directories the fixtures live in and whole-file reads and writes that
 * report failure as text. A TempDir owns its path, and an empty path means it owns nothing; moves
 * and remove() keep to that rule, so each directory is deleted by one owner.
 */
#include "tests/support/servers/temp_dir.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

namespace kiv::testing {

std::expected<TempDir, std::string> TempDir::create(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the pattern would be relative to the working
  // directory.
  std::filesystem::path root = (base != nullptr && *base != '\0') ? base : "/tmp";
  std::string pattern = (root / fmt::format("{}-XXXXXX", prefix)).string();
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    return std::unexpected(fmt::format("mkdtemp {}: {}", pattern, std::strerror(errno)));
  }
  return TempDir(std::filesystem::path(buffer.data()));
}

// A moved-from path is only guaranteed to be valid, not empty, so it is cleared explicitly to keep
// the source's destructor from deleting the directory.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The directory held so far is deleted before the new one is taken over.
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() {
  if (path_.empty()) return;
  // Called from the destructor and a noexcept move, so a failed removal is swallowed rather than
  // thrown.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so the check below also catches a late write error such as a full
  // disk. A failed open shows there too.
  out.close();
  if (!out) return std::unexpected(fmt::format("cannot write {}", path.string()));
  return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", path.string()));
  // Read in large blocks: the servers' spools hold messages of tens of
  // megabytes, and a character at a time is slow under the sanitizers.
  std::string content;
  char chunk[1 << 16];
  // The last short read sets the fail state but still has a count. A file of 70000 bytes arrives
  // as 65536, then 4464, and the next read of zero ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
    content.append(chunk, static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path.string()));
  return content;
}

}  // namespace kiv::testing
