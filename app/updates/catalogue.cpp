/*
 * Asks the update service which packages exist and turns the answer into one status for the
 * running build. check_update_catalogue drives the path: it settles the channel, reads a token if
 * the channel needs one, sends the request, maps the HTTP status, and hands the body to
 * read_catalogue and the list to select_update_package. Failures travel as short code strings,
 * while finding no package is an ordinary status. A build without a channel has its own identity,
 * host and path rules throughout. Nothing is kept between calls.
 */
#include "app/updates/catalogue.h"

#include <algorithm>
#include <charconv>

#include "app/build_info.h"
#include "app/secrets.h"
#include "app/updates/update_network.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace kiv::updates {
namespace {

// These texts are the error values that callers receive, and the tests compare them letter by
// letter.
constexpr std::string_view kInvalid = "invalid_metadata";
constexpr std::string_view kMismatch = "environment_mismatch";
constexpr std::string_view kCheckFailed = "check_failed";
constexpr std::string_view kAuthRequired = "update_auth_required";
// 1 MiB. A longer body ends the request with body_too_large, which is reported as
// invalid_metadata.
constexpr std::size_t kMaxCatalogue = 1'048'576;

std::unexpected<std::string> fail(std::string_view code) {
  return std::unexpected(std::string(code));
}

std::string_view host_of(std::string_view origin) {
  if (const auto p = origin.find("://"); p != std::string_view::npos) origin.remove_prefix(p + 3);
  return origin.substr(0, origin.find_first_of("/:"));
}

// True for empty text, so a caller that needs at least one character has to check that itself.
bool all_of(std::string_view s, bool (*pred)(char)) {
  return std::all_of(s.begin(), s.end(), pred);
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The package id of a build without channel: digits with an optional "+",
// fitting 64 bits, not 0.
bool valid_package_id(std::string_view id) {
  // from_chars does not take a leading plus, so one is removed first. A second plus then fails the
  // digit test.
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty() || !all_of(id, is_digit)) return false;
  std::uint64_t value = 0;
  // An id of 2^64 or more comes back as an error instead of wrapping around. Leading zeros are
  // harmless: "007" is 7, while "000" is 0 and refused.
  const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), value);
  return error == std::errc() && end == id.data() + id.size() && value != 0;
}

// The installer type this build hands to the system: a Debian package.
constexpr std::string_view kDevPackageSuffix = ".deb";

bool dev_staging_path_ok(std::string_view path) {
  constexpr std::string_view prefix = "/api/v1/download/versions/";
  if (!path.starts_with(prefix)) return false;
  path.remove_prefix(prefix.size());
  // The first "/file/" splits id from name. Neither part may hold another slash, since the id is
  // digits only and the name characters exclude it, so no further path segment gets through.
  const auto file = path.find("/file/");
  if (file == std::string_view::npos || !valid_package_id(path.substr(0, file))) return false;
  const std::string_view name = path.substr(file + 6);
  const std::string lead = "kiv-mail-dev-staging_";
  // 21 is the length of the lead. A "%" is not a name character, so percent-encoded names are
  // refused as well.
  return name.size() >= 21 && name.starts_with(lead) && name.ends_with(kDevPackageSuffix) &&
         all_of(name, is_name_char);
}

// Does not check the fields itself. A missing or mistyped one shows when read_catalogue calls
// finish on the outer reader, so the package must not be used before that.
Package read_package(json::RecordReader& r) {
  Package p;
  p.appKey = r.required<std::string>("appKey");
  p.platform = r.required<std::string>("platform");
  p.channel = r.required<std::string>("channel");
  p.environment = r.required<std::string>("environment");
  p.bundleId = r.required<std::string>("bundleId");
  p.productVersion = r.required<std::string>("productVersion");
  p.fileUrl = r.required<std::string>("fileUrl");
  p.fileSize = r.required<std::uint64_t>("fileSize");
  p.sha256Hash = r.required<std::string>("sha256Hash");
  p.releaseNotes = r.required<std::vector<std::string>>("releaseNotes");
  return p;
}

}  // namespace

std::optional<std::string> build_update_channel() {
  if (app::kAppChannel.empty()) return std::nullopt;
  return std::string(app::kAppChannel);
}

// No channel and the "dev" channel both expect packages marked "dev"; the app key and the
// environment keep them apart.
BuildIdentity build_identity(const std::optional<std::string>& channel) {
  if (!channel) return {"dev", "kiv-mail-dev-staging", "sandbox"};
  return {*channel, "kiv-mail", "production"};
}

std::string_view update_api_origin() { return KIV_API_ORIGIN; }
std::string_view update_test_api_origin() { return KIV_UPDATE_TEST_API_ORIGIN; }
std::string_view package_download_host() { return KIV_PACKAGE_DOWNLOAD_HOST; }

std::expected<std::vector<Package>, std::string> read_catalogue(std::string_view body) {
  // A key given twice is refused at every depth, skipped keys included.
  auto doc = json::parse_document(body, {.duplicates = json::Duplicates::refuse});
  if (!doc || !doc->root().is_object()) return fail(kInvalid);
  json::RecordReader top(*doc, "Catalogue");
  auto packages = top.required_record(
      "data", "CatalogueData",
      [](json::RecordReader& data) {
        // An empty optional marks a wrong shape, here an array or null where a record belongs, and
        // ends as invalid_metadata.
        if (!data.value().is_object()) return std::optional<std::vector<Package>>();
        auto list = data.required_list(
            "packages", "Package",
            [](json::RecordReader& p) {
              return p.value().is_object() ? std::optional<Package>(read_package(p)) : std::nullopt;
            },
            json::Unknown::ignore);
        std::vector<Package> out;
        // One malformed entry voids the whole list. Skipping it would make a damaged catalogue
        // look like a shorter, valid one.
        for (auto& p : list) {
          if (!p) return std::optional<std::vector<Package>>();
          out.push_back(std::move(*p));
        }
        return std::optional<std::vector<Package>>(std::move(out));
      },
      json::Unknown::ignore);
  if (!top.finish(json::Unknown::ignore) || !packages) return fail(kInvalid);
  return std::move(*packages);
}

// The first pre-release part names the channel: 2.0.0-rc.1 is "rc", 0.4.0-beta.1 is "beta", and a
// version without one is "stable".
std::string version_channel(const semver::Version& version) {
  if (version.pre.empty()) return "stable";
  return version.pre.front();
}

bool check_package_url(const std::optional<std::string>& channel, const url::WebUrl& u) {
  // A host written as a bare number, such as 2130706433, is parsed as an IP address and stops
  // here.
  if (u.host_kind != url::HostKind::Domain) return false;
  if (!channel) {
    return u.host == host_of(update_test_api_origin()) && !u.query && dev_staging_path_ok(u.path);
  }
  if (*channel == "dev") {
    constexpr std::string_view prefix = "/api/v1/desktop-updates/kiv-mail/dev/versions/";
    return u.host == host_of(update_api_origin()) && !u.query && u.path.starts_with(prefix) &&
           u.path.ends_with(kDevPackageSuffix);
  }
  // Every other channel may use any path and query, but the host must match one of the two
  // exactly; subdomains do not count.
  return u.host == host_of(update_api_origin()) || u.host == package_download_host();
}

// The first failing check decides the code, so moving one changes what callers see. The running
// version comes before the list: a build that cannot be placed in a channel gets an error even
// when the list is empty.
std::expected<UpdateStatus, std::string> select_update_package(
    const std::vector<Package>& packages, std::string_view running_version,
    std::string_view platform_key, const std::optional<std::string>& channel,
    std::uint64_t max_package_bytes) {
  const BuildIdentity id = build_identity(channel);
  const auto running = semver::parse(running_version);
  if (!running) return fail(kInvalid);
  if (version_channel(*running) != id.expected_channel) return fail(kMismatch);
  const Package* chosen = nullptr;
  for (const auto& p : packages) {
    if (p.appKey != id.app_key || p.platform != platform_key || p.channel != id.expected_channel) {
      continue;
    }
    // Two matches are refused, because picking one would let the order of the list decide.
    if (chosen) return fail(kInvalid);
    chosen = &p;
  }
  if (!chosen) return new_update_status(running_version, UpdateStage::Unavailable);
  const Package& p = *chosen;
  // Version and URL are parsed before the environment is compared, so a malformed entry is
  // reported as such even if it also belongs elsewhere.
  const auto version = semver::parse(p.productVersion);
  if (!version) return fail(kInvalid);
  const auto u = url::parse(p.fileUrl);
  if (!u) return fail(kInvalid);
  if (p.environment != id.expected_environment) return fail(kMismatch);
  if (p.bundleId != kBundleId) return fail(kMismatch);
  if (version_channel(*version) != id.expected_channel) return fail(kMismatch);
  if (u->scheme != "https") return fail(kInvalid);
  if (!check_package_url(channel, *u)) return fail(kInvalid);
  // A URL without a port and one with :443 are equal here; :8443 is refused.
  if (u->port_or_default() != 443) return fail(kInvalid);
  if (!u->username.empty()) return fail(kInvalid);
  if (!u->password.empty()) return fail(kInvalid);
  // Tests for presence, not content: "a.deb#" has an empty fragment and is still refused.
  if (u->fragment) return fail(kInvalid);
  if (p.fileSize == 0) return fail(kInvalid);
  // The catalogue's word alone must not commit the disk to any size.
  if (p.fileSize > max_package_bytes) return fail(kInvalid);
  if (p.sha256Hash.size() != 64 || !all_of(p.sha256Hash, is_hex)) return fail(kInvalid);

  // Only a strictly higher version is offered. The details are filled in either way: running 0.5.0
  // against a package 0.4.0 gives Current with 0.4.0 as the latest version.
  const bool newer = semver::compare(*version, *running) > 0;
  UpdateStatus s =
      new_update_status(running_version, newer ? UpdateStage::Available : UpdateStage::Current);
  s.latestVersion = p.productVersion;
  s.releaseNotes = p.releaseNotes;
  // Takes the parsed form, so the URL that is stored is the one that was checked.
  s.downloadUrl = u->href();
  s.totalBytes = p.fileSize;
  s.packageSize = p.fileSize;
  s.packageSha256 = p.sha256Hash;
  return s;
}

// No token means the channel needs none; a needed but unusable token is an error. Without an
// opener the default store is used.
std::expected<std::optional<std::string>, std::string> read_dev_feed_token(
    const std::optional<std::string>& channel, keyring::CredentialStoreOpener open_store) {
  if (!channel || *channel != "dev") return std::optional<std::string>();
  app::BlockingSecretStore store =
      open_store ? app::BlockingSecretStore(std::string(kDevFeedService), std::move(open_store))
                 : app::BlockingSecretStore(std::string(kDevFeedService));
  auto token = store.get(kDevFeedAccount);
  // The order matters, as each test makes the next dereference valid. A failed store, a missing
  // entry and a blank one all give the same code.
  if (!token || !*token || text::is_blank(**token)) return fail(kAuthRequired);
  // A control character could not travel in a header field unchanged.
  for (unsigned char c : **token) {
    // The loop variable is unsigned on purpose: where char is signed, bytes from 0x80 up would be
    // negative and fall below 0x20.
    if (c < 0x20 || c == 0x7F) return fail(kAuthRequired);
  }
  return std::move(*token);
}

std::string catalogue_url(const std::optional<std::string>& channel) {
  if (!channel) {
    return std::string(update_test_api_origin()) + "/api/v1/download/channels/dev/packages";
  }
  if (*channel == "dev") {
    return std::string(update_api_origin()) + "/api/v1/desktop-updates/kiv-mail/dev/packages";
  }
  if (*channel == "stable") return std::string(update_api_origin()) + "/api/v1/download/packages";
  return std::string(update_api_origin()) + "/api/v1/download/channels/" + *channel + "/packages";
}

std::expected<UpdateStatus, std::string> check_update_catalogue(std::string_view running_version,
                                                                const std::atomic<bool>* cancel) {
  const auto channel = build_update_channel();
  auto client = make_update_client(update_network_settings().catalogue_limit, kMaxCatalogue);
  if (!client) return fail(kCheckFailed);
  auto token = read_dev_feed_token(channel);
  // The code is passed on as it is, so a missing token stays distinct from a failed check.
  if (!token) return std::unexpected(token.error());
  platform::HttpRequest request;
  request.url = catalogue_url(channel);
  request.headers = update_headers(running_version, *token);
  request.cancel = cancel;
  auto response = (*client)->send(request);
  if (!response) {
    // Why a check failed, for the log: curl's text names at most the host;
    // the token travels in a header and never reaches it.
    const auto& why = response.error();
    log::line("updates", std::string("the catalogue check failed") +
                             (why.timed_out ? " (a time limit ran out)" : "") +
                             (why.never_connected ? " (no connection was made)" : "") + ": " +
                             why.text);
    // The status decides first: a 404 or an error status whose body broke
    // off or ran long is still that status.
    const long status = why.status;
    if (status == 404) return new_update_status(running_version, UpdateStage::Unavailable);
    if (status >= 400 && status <= 599) return fail(kCheckFailed);
    // Reached only when the status itself reported no error, so the overlong body is the fault of
    // the catalogue.
    if (why.kind == platform::HttpError::Kind::body_too_large) return fail(kInvalid);
    return fail(kCheckFailed);
  }
  if (response->status == 404) return new_update_status(running_version, UpdateStage::Unavailable);
  // Statuses outside this range go on to the parser, and the body decides.
  if (response->status >= 400 && response->status <= 599) return fail(kCheckFailed);
  auto packages = read_catalogue(response->body);
  if (!packages) return std::unexpected(packages.error());
  return select_update_package(*packages, running_version, kPlatformKey, channel);
}

}  // namespace kiv::updates
