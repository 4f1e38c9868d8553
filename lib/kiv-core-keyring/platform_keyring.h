// The platform keyring: each secret is one item of the desktop's Secret
// Service (libsecret; GNOME Keyring or KWallet serve it), in the default
// collection, with the attributes "service" and "account" and the label
// account + "." + service. The vault reads it only to take over secrets that
// were stored here before the vault existed.
//
// The same Secret Service keeps the vault's own key (SecretServiceKeyKeeper).
#pragma once

#include "kiv-core-keyring/credential_store.h"
#include "kiv-core-keyring/vault_key_keeper.h"

namespace kiv::keyring {

// Stateless; concurrent calls rely on the Secret Service. A missing item is
// told apart from a failure by libsecret's result (no value and no error),
// never by the wording of an error.
class PlatformKeyring final : public CredentialStore {
 public:
  std::expected<void, CredentialError> set(std::string_view service, std::string_view account,
                                           std::string_view secret) override;
  std::expected<std::optional<std::string>, CredentialError> get(std::string_view service,
                                                                 std::string_view account) override;
  std::expected<void, CredentialError> remove(std::string_view service,
                                              std::string_view account) override;
};

// The vault's key as an item of schema "org.kiv.Mail.VaultKey" with the
// attribute "vault" (the vault directory) and the label "KIV Mail credential
// vault key", its secret the key in lowercase hex. A new key is kept only in
// the default collection, and never when that is the session collection
// (which ends with the login session) or locked: the answer is then
// NoKeyring, so the program never makes the desktop prompt to create or
// unlock a keyring for a key it does not have yet. Reading a kept key from a
// locked collection unlocks it, which may prompt.
class SecretServiceKeyKeeper final : public VaultKeyKeeper {
 public:
  std::expected<KeptKey, CredentialError> find(const std::filesystem::path& root) override;
  std::expected<void, CredentialError> keep(const std::filesystem::path& root,
                                            std::string_view key) override;
};

}  // namespace kiv::keyring
