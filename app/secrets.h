// The secret ports of the application state: the asynchronous `SecretStore`
// whose jobs run on the async runtime's blocking pool, the synchronous
// `BlockingSecretStore` of the AI back end, and the mail error a port
// failure becomes at the command boundary.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv-core-keyring/blocking_executor.h"
#include "kiv-core-keyring/credential_store.h"
#include "kiv-core-keyring/secret_store.h"
#include "mail-core/mail_error.h"
#include "platform/async_runtime.h"

namespace kiv::app {

// Hands the secret port's jobs to the runtime's blocking pool.
class RuntimeBlockingExecutor final : public keyring::BlockingExecutor {
 public:
  explicit RuntimeBlockingExecutor(platform::AsyncRuntime& runtime) : runtime_(runtime) {}
  void post_blocking(std::move_only_function<void()> job) override {
    runtime_.spawn_blocking(std::move(job));
  }

 private:
  platform::AsyncRuntime& runtime_;
};

// The synchronous twin of `SecretStore`: each call opens the credential
// store and makes one call under the service name. A failure keeps the
// store's kind but carries the port's fixed text ("credential unavailable;
// sign in again", "credential save failed", "credential removal failed"),
// which the AI back end shows; the store's reason goes to the log. Blocking:
// call it from the blocking pool.
class BlockingSecretStore {
 public:
  BlockingSecretStore(std::string service, keyring::CredentialStoreOpener open_store);
  explicit BlockingSecretStore(std::string service);

  const std::string& service() const { return service_; }

  std::expected<std::optional<std::string>, keyring::CredentialError> get(
      std::string_view account) const;
  std::expected<void, keyring::CredentialError> set(std::string_view account,
                                                    std::string_view secret) const;
  std::expected<void, keyring::CredentialError> remove(std::string_view account) const;

 private:
  std::string service_;
  keyring::CredentialStoreOpener open_store_;
};

// The port's failure as the mail error of the same kind and text.
mail::MailError secret_store_mail_error(const keyring::SecretStoreError& error);

// Once at start, on the blocking pool: moves the credential vault's key into
// the desktop keyring when it still lies beside the vault and a keyring can
// keep it, and says in the log when no keyring does.
void settle_credential_vault_at_start();

}  // namespace kiv::app
