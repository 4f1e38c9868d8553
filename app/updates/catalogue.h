// The update check proper: the catalogue of the build's update channel,
// read strictly, and the choice of the one package meant for this build.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/updates/package_trust.h"
#include "app/updates/update_service.h"
#include "base/semver.h"
#include "base/web_url.h"
#include "kiv-core-keyring/secret_store.h"

namespace kiv::updates {

// The build's update channel ("stable" in the release build).
std::optional<std::string> build_update_channel();
inline constexpr std::string_view kPlatformKey = "linux-amd64";
inline constexpr std::string_view kBundleId = "com.zembrik.mail";

// What the catalogue is compared with, all following from the channel.
struct BuildIdentity {
  std::string expected_channel;      // the channel, or "dev" without one
  std::string app_key;               // "kiv-mail", or "kiv-mail-dev-staging"
  std::string expected_environment;  // "production", or "sandbox"
};
BuildIdentity build_identity(const std::optional<std::string>& channel);

// The built-in origins ("https://host") and the package host.
std::string_view update_api_origin();
std::string_view update_test_api_origin();
std::string_view package_download_host();

struct Package {
  std::string appKey;
  std::string platform;
  std::string channel;
  std::string environment;
  std::string bundleId;
  std::string productVersion;
  std::string fileUrl;
  std::uint64_t fileSize = 0;
  std::string sha256Hash;
  std::vector<std::string> releaseNotes;
};

// {"data":{"packages":[Package...]}}: unknown keys skipped, every listed key
// required, duplicates and wrong types refused. Error: "invalid_metadata".
std::expected<std::vector<Package>, std::string> read_catalogue(std::string_view body);

// "stable" without a pre-release part, else its text up to the first ".".
std::string version_channel(const semver::Version& version);

bool check_package_url(const std::optional<std::string>& channel, const url::WebUrl& url);

// A package larger than `max_package_bytes` is refused ("invalid_metadata").
std::expected<UpdateStatus, std::string> select_update_package(
    const std::vector<Package>& packages, std::string_view running_version,
    std::string_view platform_key, const std::optional<std::string>& channel,
    std::uint64_t max_package_bytes = package_trust().max_package_bytes);

inline constexpr std::string_view kDevFeedService = "com.zembrik.mail.dev.updates";
inline constexpr std::string_view kDevFeedAccount = "read-only-feed";

// Nothing for every channel but "dev"; for "dev" the stored token
// (untrimmed) or "update_auth_required" when it is missing, blank, holds a
// control character or cannot be read. Blocking.
std::expected<std::optional<std::string>, std::string> read_dev_feed_token(
    const std::optional<std::string>& channel, keyring::CredentialStoreOpener open_store = nullptr);

// The catalogue's URL for the channel.
std::string catalogue_url(const std::optional<std::string>& channel);

// The whole check, blocking (run it on the blocking pool): a status in stage
// "available", "current" or "unavailable", or one of "check_failed",
// "invalid_metadata", "environment_mismatch", "update_auth_required".
// `cancel` stops the request.
std::expected<UpdateStatus, std::string> check_update_catalogue(
    std::string_view running_version, const std::atomic<bool>* cancel = nullptr);

}  // namespace kiv::updates
