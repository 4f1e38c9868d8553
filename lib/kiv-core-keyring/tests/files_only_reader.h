// What someone who holds only the files under a directory can read of the
// vault's secrets: the short script that opened every value of an older
// vault (the key derived from the "machine-id" beside it), tried with every
// file as that key file and with every file's bytes, raw or as hex, as the
// AES key itself.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "kiv-core-keyring/vault_cipher.h"
#include "kiv-core-keyring/vault_file.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::keyring::testing {

inline std::set<std::string> secrets_readable_from_files(const std::filesystem::path& dir) {
  std::vector<std::string> contents;
  for (const auto& file : std::filesystem::recursive_directory_iterator(dir)) {
    if (!file.is_regular_file()) continue;
    if (auto content = kiv::testing::read_file(file.path())) contents.push_back(*content);
  }
  std::vector<std::unique_ptr<VaultKey>> keys;
  auto add_key = [&](const std::string& bytes) {
    if (bytes.size() == kMachineIdSize) keys.push_back(std::make_unique<VaultKey>(bytes));
    if (bytes.size() == kVaultKeySize) keys.push_back(VaultKey::from_key_bytes(bytes));
  };
  for (const std::string& content : contents) {
    add_key(content);
    if (auto decoded = hex_decode(text::trim(content))) add_key(*decoded);
  }
  std::set<std::string> read;
  for (const std::string& content : contents) {
    auto entries = parse_vault_file(content);
    if (!entries) continue;
    for (const auto& [entry, value] : *entries) {
      if (!value || value->size() < 7) continue;
      auto raw = hex_decode(value->substr(7));
      if (!raw || raw->size() < kNonceSize + kTagSize) continue;
      std::vector<std::string> aads = {entry, entry.substr(0, entry.find('\x1f'))};
      for (const auto& key : keys) {
        for (const std::string& aad : aads) {
          if (auto secret = key->open(raw->substr(0, kNonceSize), aad, raw->substr(kNonceSize))) {
            read.insert(*secret);
          }
        }
      }
    }
  }
  return read;
}

}  // namespace kiv::keyring::testing
