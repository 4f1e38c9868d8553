// A catalogue and a package for the update fake, and the fake started with
// a certificate for the built-in update hosts.
#pragma once

#include <memory>
#include <string>

#include "app/updates/catalogue.h"
#include "base/digest.h"
#include "base/json_value.h"
#include "tests/support/servers/update_fake.h"

namespace kiv::testing {

inline std::string api_host() { return std::string(updates::update_api_origin().substr(8)); }
inline std::string download_host() { return std::string(updates::package_download_host()); }

// Size and hash are taken from `bytes`, so the entry fits that package. A test that passes its own
// `sha` can announce a hash that does not.
inline std::string catalogue_json(const std::string& version, const std::string& file_url,
                                  const std::string& bytes, const std::string& sha = {}) {
  json::Value pkg = json::Value::object();
  pkg["appKey"] = "kiv-mail";
  pkg["platform"] = "linux-amd64";
  pkg["channel"] = "stable";
  pkg["environment"] = "production";
  pkg["bundleId"] = "com.zembrik.mail";
  pkg["productVersion"] = version;
  pkg["fileUrl"] = file_url;
  pkg["fileSize"] = bytes.size();
  pkg["sha256Hash"] = sha.empty() ? digest::sha256_hex(bytes) : sha;
  pkg["releaseNotes"] = json::Value::array({"Faster search", "<b>not markup</b>"});
  // Gives {"data":{"packages":[pkg]}}, a list with this one entry.
  json::Value doc = {{"data", {{"packages", json::Value::array({pkg})}}}};
  return doc.dump();
}

// The package's bytes: a recognisable pattern of `size` bytes.
inline std::string package_bytes(std::size_t size) {
  std::string out(size, '\0');
  // Adding i / 251 keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte 256
  // is (1792 + 7 / 7) & 0xFF = 1. Shifted or swapped blocks therefore show up.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return out;
}

// Members are destroyed in reverse order, so the fake goes before the CA it was started with.
struct StartedFake {
  std::unique_ptr<OwnedTestCa> ca;
  std::unique_ptr<UpdateFake> fake;
};

// A failed step leaves its pointer null instead of reporting an error, so callers must check
// `fake`; when it is set, `ca` is set too.
inline StartedFake start_update_fake() {
  StartedFake out;
  auto ca = OwnedTestCa::create("kiv-upd-ca",
                                UpdateFake::subject_alt_names({api_host(), download_host()}));
  if (!ca) return out;
  out.ca = std::make_unique<OwnedTestCa>(std::move(*ca));
  auto fake = UpdateFake::start(*out.ca);
  if (fake) out.fake = std::move(*fake);
  return out;
}

}  // namespace kiv::testing
