#include "app/updates/update_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "app/updates/catalogue.h"
#include "base/digest.h"
#include "base/text.h"
#include "base/web_url.h"
#include "platform/app_data.h"
#include "platform/private_dir.h"
#include "platform/unique_fd.h"

namespace kiv::updates {
namespace {

constexpr std::string_view kIntegrity = "integrity_failed";
constexpr std::string_view kDownload = "download_failed";
constexpr std::string_view kInvalid = "invalid_metadata";
constexpr std::size_t kBlock = 65'536;

std::optional<std::string> code(std::string_view c) { return std::string(c); }

// Removes what lies at `name` in the directory: a file, a link (not its
// target) or a directory tree. Not found counts as done.
bool remove_entry(const std::filesystem::path& dir, std::string_view name) {
  std::error_code ec;
  std::filesystem::remove_all(dir / name, ec);
  return !ec;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string expected_content_range(std::uint64_t offset, std::uint64_t size) {
  return "bytes " + std::to_string(offset) + "-" + std::to_string(size - 1) + "/" +
         std::to_string(size);
}

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// The extension of the URL's path: the text after its last ".", or the whole
// path when it has none.
std::string_view extension_of(std::string_view path) {
  const auto dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

}  // namespace

std::optional<std::string> verify_update_package(const std::filesystem::path& path,
                                                 const UpdateStatus& record) {
  struct stat facts {};
  if (::lstat(path.c_str(), &facts) != 0) return code(kIntegrity);
  if (!S_ISREG(facts.st_mode) || static_cast<std::uint64_t>(facts.st_size) != record.packageSize) {
    return code(kIntegrity);
  }
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return code(errno == ELOOP ? kIntegrity : kDownload);
  // The descriptor must still be the file that was looked at.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return code(kDownload);
  if (!S_ISREG(opened.st_mode) || opened.st_ino != facts.st_ino || opened.st_dev != facts.st_dev ||
      static_cast<std::uint64_t>(opened.st_size) != record.packageSize) {
    return code(kIntegrity);
  }
  digest::Sha256Stream hash;
  std::string block(kBlock, '\0');
  std::uint64_t total = 0;
  while (true) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return code(kDownload);
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    hash.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  if (total != record.packageSize) return code(kIntegrity);
  const std::string actual = digest::to_hex(hash.finish());
  if (actual != text::ascii_lower(record.packageSha256)) return code(kIntegrity);
  return std::nullopt;
}

std::optional<std::filesystem::path> package_directory(std::string_view sha256) {
  auto data = platform::app_data_dir();
  if (!data) return std::nullopt;
  return *data / std::string(kBundleId) / "updates" / std::string(sha256);
}

std::optional<std::string> download_update_package(UpdateService& service,
                                                   std::string_view running_version,
                                                   TransferLease& lease) {
  // 1-2: the catalogue once more, and the feed token.
  auto checked = check_update_catalogue(running_version, lease.dropped_flag());
  if (!checked) return checked.error();
  if (checked->stage != UpdateStage::Available) return code("update_not_available");
  const UpdateStatus record = std::move(*checked);
  auto token = read_dev_feed_token(build_update_channel());
  if (!token) return token.error();

  // 3-4: a fresh client and the package directory.
  auto client = make_update_client(update_network_settings().request_limit,
                                   std::numeric_limits<std::size_t>::max());
  if (!client) return code(kDownload);
  const auto dir = package_directory(record.packageSha256);
  if (!dir) return code(kDownload);
  auto dir_fd = platform::open_private_directory(*dir, platform::ExistingAccess::Tighten);
  if (!dir_fd) return code(kDownload);
  if (lease.dropped()) return code(kDownload);

  // 5: the fresh record, in stage "downloading".
  lease.write([&] {
    UpdateStatus downloading = record;
    downloading.stage = UpdateStage::Downloading;
    replace_update_status(service, std::move(downloading));
  });

  // 6: the file names.
  const auto parsed = url::parse(record.downloadUrl);
  if (!parsed) return code(kInvalid);
  const std::string_view extension = extension_of(parsed->path);
  if (extension != kPackageExtension) return code(kInvalid);
  const std::string package_name = "package." + std::string(extension);
  const std::filesystem::path package_path = *dir / package_name;
  const std::filesystem::path partial_path = *dir / kPartialName;
  const std::uint64_t size = record.packageSize;

  auto finish_ready = [&] {
    lease.write([&] {
      set_prepared(service, PreparedUpdate{record, package_path});
      set_update_progress(service, UpdateStage::Ready, size, size);
    });
  };

  // 7: a valid package already in place is reused.
  if (auto reuse = verify_update_package(package_path, record); !reuse) {
    lease.write([&] { set_update_progress(service, UpdateStage::Ready, size, size); });
    lease.write([&] { set_prepared(service, PreparedUpdate{record, package_path}); });
    return std::nullopt;
  } else if (*reuse == kIntegrity) {
    if (!remove_entry(*dir, package_name)) return code(kDownload);
  } else {
    return reuse;
  }

  // 8: where to continue from.
  std::uint64_t offset = 0;
  struct stat facts {};
  if (::fstatat(dir_fd->get(), std::string(kPartialName).c_str(), &facts, AT_SYMLINK_NOFOLLOW) ==
      0) {
    if (!S_ISREG(facts.st_mode) || static_cast<std::uint64_t>(facts.st_size) > size) {
      if (!remove_entry(*dir, kPartialName)) return code(kDownload);
    } else {
      offset = static_cast<std::uint64_t>(facts.st_size);
    }
  } else if (errno != ENOENT) {
    return code(kDownload);
  }

  // 9-12: the missing tail, unless the partial file is complete already.
  if (offset < size) {
    if (lease.dropped()) return code(kDownload);
    platform::HttpRequest request;
    request.url = record.downloadUrl;
    request.headers = update_headers(running_version, *token);
    const bool ranged = offset > 0;
    if (ranged) request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
    request.cancel = lease.dropped_flag();

    std::optional<std::string> failure;
    platform::UniqueFd file;
    auto on_head = [&](long status,
                       const std::vector<std::pair<std::string, std::string>>& fields) {
      int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
      if (status == 200) {
        offset = 0;
        flags |= O_TRUNC;
      } else if (status == 206 && ranged) {
        const std::string* range = nullptr;
        for (const auto& [name, value] : fields) {
          if (text::ascii_lower(name) == "content-range") {
            range = &value;
            break;
          }
        }
        if (!range || !visible_ascii(*range) || *range != expected_content_range(offset, size)) {
          failure = code(kInvalid);
          return;
        }
        flags |= O_APPEND;
      } else {
        failure = code(kDownload);
        return;
      }
      file = platform::UniqueFd(
          ::openat(dir_fd->get(), std::string(kPartialName).c_str(), flags, 0600));
      if (!file) {
        failure = code(kDownload);
        return;
      }
      lease.write([&] { set_update_progress(service, UpdateStage::Downloading, offset, size); });
    };
    auto on_body = [&](std::string_view chunk) {
      if (failure || !file) return false;
      offset += chunk.size();
      if (offset > size) {
        file.reset();
        failure = code(remove_entry(*dir, kPartialName) ? kIntegrity : kDownload);
        return false;
      }
      if (!write_all(file.get(), chunk)) {
        failure = code(kDownload);
        return false;
      }
      lease.write([&] { set_update_progress(service, UpdateStage::Downloading, offset, size); });
      return true;
    };
    auto response = (*client)->send(request, on_head, on_body);
    if (failure) return failure;
    if (!response || !file) return code(kDownload);
    if (::fsync(file.get()) != 0) return code(kDownload);
    file.reset();
  }
  if (lease.dropped()) return code(kDownload);

  // 13-14: verification of the whole partial file.
  lease.write([&] { set_update_progress(service, UpdateStage::Verifying, offset, size); });
  if (auto bad = verify_update_package(partial_path, record)) {
    if (!remove_entry(*dir, kPartialName)) return code(kDownload);
    return bad;
  }
  if (lease.dropped()) return code(kDownload);
  if (::renameat(dir_fd->get(), std::string(kPartialName).c_str(), dir_fd->get(),
                 package_name.c_str()) != 0) {
    return code(kDownload);
  }
  if (::fsync(dir_fd->get()) != 0) return code(kDownload);

  // 15: the verified installer waits in `prepared`.
  finish_ready();
  return std::nullopt;
}

}  // namespace kiv::updates
