/*
 * Reads, writes and removes secrets under one service name, and translates secret-store errors
 * into mail errors. Each operation opens the credential store through the stored opener, makes its
 * single call and lets the store go. No handle is kept between calls, so a failed opening affects
 * only the call that met it.
 */
#include "app/accounts/secrets.h"

#include "kiv-core-keyring/file_vault.h"

namespace kiv::app {

BlockingSecretStore::BlockingSecretStore(std::string service,
                                         keyring::CredentialStoreOpener open_store)
    : service_(std::move(service)), open_store_(std::move(open_store)) {}

// Uses the default opener; the other constructor lets a caller supply a different store.
BlockingSecretStore::BlockingSecretStore(std::string service)
    : BlockingSecretStore(std::move(service), keyring::open_credential_store) {}

std::expected<std::optional<std::string>, keyring::CredentialError> BlockingSecretStore::get(
    std::string_view account) const {
  auto store = open_store_();
  if (!store) return std::unexpected(std::move(store.error()));
  return (*store)->get(service_, account);
}

std::expected<void, keyring::CredentialError> BlockingSecretStore::set(
    std::string_view account, std::string_view secret) const {
  auto store = open_store_();
  if (!store) return std::unexpected(std::move(store.error()));
  return (*store)->set(service_, account, secret);
}

std::expected<void, keyring::CredentialError> BlockingSecretStore::remove(
    std::string_view account) const {
  auto store = open_store_();
  if (!store) return std::unexpected(std::move(store.error()));
  return (*store)->remove(service_, account);
}

// A reauthentication error drops its detail text, while the other kinds carry theirs along. The
// internal kind leaves the switch and shares the final return with any value outside the
// enumeration.
mail::MailError secret_store_mail_error(const keyring::SecretStoreError& error) {
  switch (error.kind) {
    case keyring::SecretStoreError::Kind::Storage:
      return mail::MailError::storage(error.detail);
    case keyring::SecretStoreError::Kind::NeedsReauth:
      return mail::MailError::needs_reauth();
    case keyring::SecretStoreError::Kind::Internal:
      break;
  }
  return mail::MailError::internal(error.detail);
}

}  // namespace kiv::app
