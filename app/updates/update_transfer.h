// The package download: a package directory of its own, a valid package
// reused, a partial file continued with a range request or started afresh,
// the size watched while receiving, size and SHA-256 verified, then the
// verified file renamed into place and handed to the service.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/updates/update_network.h"
#include "app/updates/update_service.h"

namespace kiv::updates {

// The one installer type this build hands to the system.
inline constexpr std::string_view kPackageExtension = "deb";
inline constexpr std::string_view kPartialName = "package.part";

// None when `path` names a regular file (never through a link) whose length
// is the record's `packageSize` and whose SHA-256 is its `packageSha256`
// (letter case ignored); "integrity_failed" when it is missing, a directory
// or a link, or differs; "download_failed" when it cannot be opened or read.
// The facts, the length and the digest come from one descriptor. Blocking.
std::optional<std::string> verify_update_package(const std::filesystem::path& path,
                                                 const UpdateStatus& record);

// The package directory: the data directory's "com.zembrik.mail/updates/<sha>".
std::optional<std::filesystem::path> package_directory(std::string_view sha256);

// Removes the package directories of every digest but `keep` (all of them
// when it is empty): downloads of packages the service no longer offers.
void remove_superseded_packages(std::string_view keep);

// The whole download, blocking (the guarded run puts it on the blocking
// pool). Writes to the service only through `lease`. None: "ready" and
// `prepared` filled; else the code.
std::optional<std::string> download_update_package(UpdateService& service,
                                                   std::string_view running_version,
                                                   TransferLease& lease);

}  // namespace kiv::updates
