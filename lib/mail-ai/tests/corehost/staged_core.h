// A core program with a manifest and pin made for its own bytes: what the
// core host's tests and benchmarks start in place of the shipped package.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "base/digest.h"
#include "base/json.h"
#include "mail-ai/corehost/config.h"
#include "mail-ai/corehost/corehost_package.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::ai::testing {

// Writes the manifest beside `binary`, pinned to its bytes and to the pack
// digest `pack_sha256`, and answers the package that trusts exactly that pair.
inline std::expected<std::shared_ptr<CorePackage>, std::string> pin_core_package(
    const std::filesystem::path& binary, std::string pack_sha256) {
  auto bytes = kiv::testing::read_file(binary);
  if (!bytes) return std::unexpected(bytes.error());
  auto package = std::make_shared<CorePackage>();
  TrustedCorePin& pin = package->pin;
  pin = {"abcdef0",
         std::string(kCoreBinaryName),
         bytes->size(),
         digest::sha256_hex(*bytes),
         "product-stdio/v2",
         "mail",
         "mail",
         "kiv.mail.bootstrap",
         "7",
         std::move(pack_sha256),
         "product-stdio/v2",
         "product-host-tools/v2"};
  const json::Value manifest{
      {"core_commit", pin.core_commit},
      {"binary",
       {{"name", pin.binary_name}, {"bytes", pin.binary_bytes}, {"sha256", pin.binary_sha256}}},
      {"binding",
       {{"contract", pin.binding_contract},
        {"profile", pin.binding_profile},
        {"pack",
         {{"profile", pin.pack_profile},
          {"pack_id", pin.pack_id},
          {"version", pin.pack_version},
          {"content_sha256", pin.pack_content_sha256},
          {"core_contract", pin.pack_core_contract},
          {"tool_contract", pin.pack_tool_contract}}}}}};
  auto written = kiv::testing::write_file(binary.parent_path() / std::string(kCoreManifestName),
                                          json::write_sorted_compact(manifest));
  if (!written) return std::unexpected(written.error());
  package->binary = binary;
  return package;
}

}  // namespace kiv::ai::testing
