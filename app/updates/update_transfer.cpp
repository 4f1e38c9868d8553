#include "app/updates/update_transfer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "app/updates/catalogue.h"
#include "app/updates/package_trust.h"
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

// The package's files: the package file and the partial file.
bool remove_package_files(const std::filesystem::path& dir, std::string_view package_name) {
  return remove_entry(dir, package_name) && remove_entry(dir, kPartialName);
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

// A file measured against the package record.
enum class PackageCheck {
  Verified,
  Differs,     // missing, not a regular file, or another size or digest
  Unsigned,    // the catalogue's size and digest, but the signature is refused
  Unreadable,  // cannot be opened or read
};

// The signature over the bytes of the open file `fd` of `size` bytes. The
// file is mapped, not read into memory: Ed25519 takes the message whole.
bool file_signature_verifies(int fd, std::uint64_t size, std::string_view signature) {
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return false;
  (void)::madvise(mapped, size, MADV_SEQUENTIAL);
  const bool good = signature_verifies(
      std::span(static_cast<const unsigned char*>(mapped), static_cast<std::size_t>(size)),
      signature, package_trust().signing_keys);
  ::munmap(mapped, size);
  return good;
}

PackageCheck check_package_file(const std::filesystem::path& path, const UpdateStatus& record) {
  struct stat facts {};
  if (::lstat(path.c_str(), &facts) != 0) return PackageCheck::Differs;
  if (!S_ISREG(facts.st_mode) || static_cast<std::uint64_t>(facts.st_size) != record.packageSize) {
    return PackageCheck::Differs;
  }
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ELOOP ? PackageCheck::Differs : PackageCheck::Unreadable;
  // The descriptor must still be the file that was looked at.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return PackageCheck::Unreadable;
  if (!S_ISREG(opened.st_mode) || opened.st_ino != facts.st_ino || opened.st_dev != facts.st_dev ||
      static_cast<std::uint64_t>(opened.st_size) != record.packageSize) {
    return PackageCheck::Differs;
  }
  digest::Sha256Stream hash;
  std::string block(kBlock, '\0');
  std::uint64_t total = 0;
  while (true) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PackageCheck::Unreadable;
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    hash.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  if (total != record.packageSize) return PackageCheck::Differs;
  const std::string actual = digest::to_hex(hash.finish());
  if (actual != text::ascii_lower(record.packageSha256)) return PackageCheck::Differs;
  if (!file_signature_verifies(fd.get(), record.packageSize, record.packageSignature)) {
    return PackageCheck::Unsigned;
  }
  return PackageCheck::Verified;
}

std::optional<std::string> code_of(PackageCheck check) {
  switch (check) {
    case PackageCheck::Verified:
      return std::nullopt;
    case PackageCheck::Differs:
    case PackageCheck::Unsigned:
      return code(kIntegrity);
    case PackageCheck::Unreadable:
      return code(kDownload);
  }
  return code(kDownload);
}

// Package directories other than `keep` (another digest: another package,
// superseded) are removed, so that abandoned downloads do not pile up.
void remove_other_packages(const std::filesystem::path& updates, std::string_view keep) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(updates, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename() != keep) (void)remove_entry(updates, it->path().filename().string());
  }
}

// The detached signature published beside the package: exactly 64 bytes.
// None published (404, 410) or anything but 64 bytes: "integrity_failed";
// a transfer failure or another status: "download_failed".
std::expected<std::string, std::string> fetch_signature(const platform::HttpClient& client,
                                                        const url::WebUrl& package_url,
                                                        const platform::HttpRequest& base) {
  platform::HttpRequest request = base;
  request.url = signature_url(package_url);
  long status = 0;
  std::string body;
  bool too_long = false;
  auto on_head = [&](long s, const std::vector<std::pair<std::string, std::string>>&) {
    status = s;
  };
  auto on_body = [&](std::string_view chunk) {
    if (status != 200) return false;
    if (body.size() + chunk.size() > kSignatureSize) {
      too_long = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto response = client.send(request, on_head, on_body);
  if (too_long) return std::unexpected(std::string(kIntegrity));
  if (status == 404 || status == 410) return std::unexpected(std::string(kIntegrity));
  if (!response || status != 200) return std::unexpected(std::string(kDownload));
  if (body.size() != kSignatureSize) return std::unexpected(std::string(kIntegrity));
  return body;
}

}  // namespace

std::optional<std::string> verify_update_package(const std::filesystem::path& path,
                                                 const UpdateStatus& record) {
  return code_of(check_package_file(path, record));
}

void remove_superseded_packages(std::string_view keep) {
  if (auto data = platform::app_data_dir()) {
    remove_other_packages(*data / std::string(kBundleId) / "updates", keep);
  }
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
  UpdateStatus record = std::move(*checked);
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
  remove_other_packages(dir->parent_path(), dir->filename().string());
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

  // The signature comes first: nothing of a package without a valid one is
  // fetched, reused or kept.
  platform::HttpRequest base_request;
  base_request.headers = update_headers(running_version, *token);
  base_request.cancel = lease.dropped_flag();
  auto signature = fetch_signature(**client, *parsed, base_request);
  if (!signature) {
    if (signature.error() == kIntegrity && !remove_package_files(*dir, package_name)) {
      return code(kDownload);
    }
    return code(signature.error());
  }
  record.packageSignature = std::move(*signature);

  auto finish_ready = [&] {
    lease.write([&] {
      set_prepared(service, PreparedUpdate{record, package_path});
      set_update_progress(service, UpdateStage::Ready, size, size);
    });
  };

  // 7: a valid package already in place is reused. The catalogue's bytes
  // under a signature that does not verify would only come again.
  const PackageCheck reuse = check_package_file(package_path, record);
  if (reuse == PackageCheck::Verified) {
    lease.write([&] { set_update_progress(service, UpdateStage::Ready, size, size); });
    lease.write([&] { set_prepared(service, PreparedUpdate{record, package_path}); });
    return std::nullopt;
  } else if (reuse == PackageCheck::Unsigned) {
    return code(remove_package_files(*dir, package_name) ? kIntegrity : kDownload);
  } else if (reuse == PackageCheck::Differs) {
    if (!remove_entry(*dir, package_name)) return code(kDownload);
  } else {
    return code_of(reuse);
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
    platform::HttpRequest request = base_request;
    request.url = record.downloadUrl;
    const bool ranged = offset > 0;
    if (ranged) request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");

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
