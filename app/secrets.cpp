/*
 * Gives the AI back end synchronous access to stored credentials and settles the vault key at
 * start. Each get, set or remove opens the store anew, makes one call under the service name, and
 * sends a failure of either step through port_failure. The object keeps only the service name and
 * the opener, so no open store is carried from one call to the next.
 */
#include "app/secrets.h"

#include "base/log.h"
#include "kiv-core-keyring/file_vault.h"

namespace kiv::app {
namespace {

constexpr std::string_view kReadFailed = "credential unavailable; sign in again";
constexpr std::string_view kSaveFailed = "credential save failed";
constexpr std::string_view kRemoveFailed = "credential removal failed";

// Logs the cause before dropping its message: the caller receives only the kind and the fixed
// text, so the log is the one place here where the store's reason survives.
keyring::CredentialError port_failure(std::string_view text, keyring::CredentialError cause) {
  keyring::log_credential_failure(text, cause);
  return {cause.kind, std::string(text)};
}

}  // namespace

BlockingSecretStore::BlockingSecretStore(std::string service,
                                         keyring::CredentialStoreOpener open_store)
    : service_(std::move(service)), open_store_(std::move(open_store)) {}

BlockingSecretStore::BlockingSecretStore(std::string service)
    : BlockingSecretStore(std::move(service), keyring::open_credential_store) {}

std::expected<std::optional<std::string>, keyring::CredentialError> BlockingSecretStore::get(
    std::string_view account) const {
  auto store = open_store_();
  if (!store) return std::unexpected(port_failure(kReadFailed, std::move(store.error())));
  auto got = (*store)->get(service_, account);
  if (!got) return std::unexpected(port_failure(kReadFailed, std::move(got.error())));
  // An empty optional from the store is passed on as a success, so callers must tell "no value"
  // from an error.
  return got;
}

std::expected<void, keyring::CredentialError> BlockingSecretStore::set(
    std::string_view account, std::string_view secret) const {
  auto store = open_store_();
  if (!store) return std::unexpected(port_failure(kSaveFailed, std::move(store.error())));
  auto done = (*store)->set(service_, account, secret);
  if (!done) return std::unexpected(port_failure(kSaveFailed, std::move(done.error())));
  return {};
}

std::expected<void, keyring::CredentialError> BlockingSecretStore::remove(
    std::string_view account) const {
  auto store = open_store_();
  if (!store) return std::unexpected(port_failure(kRemoveFailed, std::move(store.error())));
  auto done = (*store)->remove(service_, account);
  if (!done) return std::unexpected(port_failure(kRemoveFailed, std::move(done.error())));
  return {};
}

// NeedsReauth drops the detail, while the other kinds carry it along. Internal leaves the switch
// and shares the final return.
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

// A failure is only logged and nothing is returned, so the caller can't react to it. The key file
// case is tested before the move, so at most one line is written; a key that is kept elsewhere and
// did not move logs nothing.
void settle_credential_vault_at_start() {
  auto settled = keyring::settle_credential_vault_key();
  if (!settled) {
    keyring::log_credential_failure("the credential vault's key is not settled", settled.error());
  } else if (settled->place == keyring::VaultKeyPlace::KeyFile) {
    log::line("credentials",
              "no Secret Service keeps the vault key: stored passwords, tokens and keys are "
              "protected by file permissions only");
  } else if (settled->moved) {
    log::line("credentials", "the vault key moved from its key file into the Secret Service");
  }
}

}  // namespace kiv::app
