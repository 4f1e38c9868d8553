// The platform keyring: each secret is one item of the desktop's Secret
// Service (libsecret; GNOME Keyring or KWallet serve it), in the default
// collection, with the attributes "service" and "account" and the label
// account + "." + service. The vault reads it only to take over secrets that
// were stored here before the vault existed.
#pragma once

#include "kiv-core-keyring/credential_store.h"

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

}  // namespace kiv::keyring
