// The encrypted credential file vault, the credential store the program
// uses. One private directory under the application data directory:
//
//   kiv/credentials/credentials.lock  carries the cross-process lock, never written
//   kiv/credentials/machine-id        32 hex digits: the per-installation key input
//   kiv/credentials/credentials.enc   {"entries": {service U+001F account: sealed or null}}
//
// Every operation locks the directory (flock on "credentials.lock"), reads
// the whole file, changes it in memory, rewrites it atomically and unlocks;
// nothing is cached between operations. A pair the file has no record of is
// looked up once in the fallback (the platform keyring); what it answers,
// secret or absence, is recorded, and the fallback is never written to.
//
// The directory is 0700 and owned by the user (anything else is refused),
// every file is 0600, and every file is opened relative to the directory's
// descriptor without following links.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "kiv-core-keyring/credential_store.h"

namespace kiv::keyring {

class CredentialVault final : public CredentialStore {
 public:
  // `root` must be absolute; `fallback` is the platform keyring in the
  // program (tests pass their own).
  CredentialVault(std::filesystem::path root, std::unique_ptr<CredentialStore> fallback);

  std::expected<void, CredentialError> set(std::string_view service, std::string_view account,
                                           std::string_view secret) override;
  std::expected<std::optional<std::string>, CredentialError> get(std::string_view service,
                                                                 std::string_view account) override;
  std::expected<void, CredentialError> remove(std::string_view service,
                                              std::string_view account) override;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::unique_ptr<CredentialStore> fallback_;
};

// The only way the program obtains a credential store: a vault under the
// application data directory with the platform keyring as its fallback.
// Reads the environment only and touches no file.
std::expected<std::unique_ptr<CredentialStore>, CredentialError> open_credential_store();

}  // namespace kiv::keyring
