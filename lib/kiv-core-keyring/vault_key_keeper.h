// Where the vault's key is kept when the desktop's Secret Service can keep
// it: one item per vault directory holding 32 random bytes, so that no file
// beside the vault opens it. The vault asks under its own lock, so one
// operation at a time looks a vault's key up or makes it.
//
// Blocking (D-Bus calls, and an unlock prompt when the keyring is locked).
#pragma once

#include <openssl/crypto.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kiv-core-keyring/credential_store.h"

namespace kiv::keyring {

enum class KeptKeyState {
  NoKeyring,  // no Secret Service answers, or it has no lasting, unlocked collection to keep a key
              // in
  Missing,    // the keyring answers and can keep a key, but holds none for this vault
  Found,      // `key` holds the vault's key
};

struct KeptKey {
  KeptKeyState state = KeptKeyState::NoKeyring;
  std::string key;  // kVaultKeySize bytes when Found, else empty

  ~KeptKey() { OPENSSL_cleanse(key.data(), key.size()); }
};

class VaultKeyKeeper {
 public:
  virtual ~VaultKeyKeeper() = default;

  virtual std::expected<KeptKey, CredentialError> find(const std::filesystem::path& root) = 0;
  // Keeps `key` as the key of the vault at `root`, replacing any kept before.
  virtual std::expected<void, CredentialError> keep(const std::filesystem::path& root,
                                                    std::string_view key) = 0;
};

}  // namespace kiv::keyring
