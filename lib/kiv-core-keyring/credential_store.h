// The credential store: secrets addressed by (service, account), kept out of
// the mail database. Two implementations: the encrypted file vault
// (file_vault.h), which the program uses, and the platform keyring
// (platform_keyring.h), which the vault takes older secrets over from.
//
// Every operation blocks (file locks, disk writes, keyring calls over D-Bus):
// run them on the async runtime's blocking pool, never on the main thread or
// an async worker.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::keyring {

enum class CredentialErrorKind {
  Unavailable,  // the platform keyring cannot address the pair at all
  Failed,       // every other failure
};

// The message never contains a secret; callers outside this library replace
// it with their own fixed texts.
struct CredentialError {
  CredentialErrorKind kind;
  std::string message;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  virtual std::expected<void, CredentialError> set(std::string_view service,
                                                   std::string_view account,
                                                   std::string_view secret) = 0;
  // nullopt: no secret for the pair, which is not an error.
  virtual std::expected<std::optional<std::string>, CredentialError> get(
      std::string_view service, std::string_view account) = 0;
  // Removing a pair that holds nothing succeeds.
  virtual std::expected<void, CredentialError> remove(std::string_view service,
                                                      std::string_view account) = 0;
};

}  // namespace kiv::keyring
