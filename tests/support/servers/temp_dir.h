// A private temporary directory that is removed with everything in it when
// the owner goes away (also when a test fails and unwinds).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kiv::testing {

class TempDir {
 public:
  // Creates "<TMPDIR or /tmp>/<prefix>-XXXXXX" with mode 0700.
  static std::expected<TempDir, std::string> create(std::string_view prefix = "kiv-test");

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove();

  std::filesystem::path path_;
};

// Writes a whole file (replacing it); the error names the path.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view content);
// Reads a whole file; the error names the path.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace kiv::testing
