// The encrypted credential file vault, the credential store the program
// uses. One private directory under the application data directory:
//
//   kiv/credentials/credentials.lock  carries the cross-process lock, never written
//   kiv/credentials/machine-id        32 hex digits: the key input, only while no keyring keeps the
//   key kiv/credentials/credentials.enc   {"entries": {service U+001F account: sealed or null}}
//
// Where the desktop's Secret Service can keep it, the vault's key is 32
// random bytes there (vault_key_keeper.h), and no file beside the vault opens
// it. A vault whose key still lies in "machine-id" moves it at the first
// operation that needs the key: every value re-sealed under the kept key,
// the file rewritten, then "machine-id" removed. A move that stopped half way
// is finished the next time (a value that opens under the kept key is left
// as it is). Without a keyring the vault keeps its key file, and a vault
// whose key is in the keyring does not open without it.
//
// Every operation locks the directory (flock on "credentials.lock"), reads
// the whole file, changes it in memory, rewrites it atomically and unlocks;
// nothing is cached between operations. A pair the file has no record of is
// looked up once in the fallback (the platform keyring); what it answers,
// secret or absence, is recorded, and the fallback is never written to. A
// fallback that cannot be reached at all counts as absent, unrecorded.
//
// The directory is 0700 and owned by the user (anything else is refused),
// every file is 0600, and every file is opened relative to the directory's
// descriptor without following links.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "kiv-core-keyring/credential_store.h"
#include "kiv-core-keyring/vault_key_keeper.h"

namespace kiv::keyring {

enum class VaultKeyPlace {
  Keyring,  // the Secret Service keeps the key (or will, when the first value is sealed)
  KeyFile,  // "machine-id" beside the vault: the files' permissions are the only protection
};

struct VaultKeyState {
  VaultKeyPlace place;
  bool moved = false;  // this call moved the key out of "machine-id"
};

class CredentialVault final : public CredentialStore {
 public:
  // `root` must be absolute; `fallback` is the platform keyring in the
  // program (tests pass their own). Without `key_keeper` the key always lies
  // in "machine-id".
  CredentialVault(std::filesystem::path root, std::unique_ptr<CredentialStore> fallback,
                  std::unique_ptr<VaultKeyKeeper> key_keeper = nullptr);

  std::expected<void, CredentialError> set(std::string_view service, std::string_view account,
                                           std::string_view secret) override;
  std::expected<std::optional<std::string>, CredentialError> get(std::string_view service,
                                                                 std::string_view account) override;
  std::expected<void, CredentialError> remove(std::string_view service,
                                              std::string_view account) override;

  // Where the key is kept, moving it into the keyring when it still lies in
  // "machine-id" and a keyring can keep it. Makes no key.
  std::expected<VaultKeyState, CredentialError> settle_key();

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::unique_ptr<CredentialStore> fallback_;
  std::unique_ptr<VaultKeyKeeper> key_keeper_;
};

// The only way the program obtains a credential store: a vault under the
// application data directory with the platform keyring as its fallback and
// the Secret Service keeping its key. Reads the environment only and touches
// no file.
std::expected<std::unique_ptr<CredentialStore>, CredentialError> open_credential_store();

// settle_key of the store open_credential_store hands out; once at start.
std::expected<VaultKeyState, CredentialError> settle_credential_vault_key();

}  // namespace kiv::keyring
