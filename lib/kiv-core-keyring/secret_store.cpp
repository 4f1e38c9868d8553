/*
 * Turns the blocking calls of a credential store into coroutines that answer with the port's own
 * error type. set, get and remove pack copies of the service name, the opener and their arguments
 * into a job, and await_blocking brings the job's result back to the awaiting coroutine. Inside
 * the job, guarded wraps the whole body, open_credential_vault comes first, and the store call
 * follows on the store it returned. Failures that arrive as values pass through storage or
 * log_credential_failure, while exceptions end in guarded.
 */
#include "kiv-core-keyring/secret_store.h"

#include <openssl/crypto.h>

#include <utility>

#include "base/log.h"
#include "kiv-core-keyring/file_vault.h"

namespace kiv::keyring {
namespace {

using Error = SecretStoreError;

SecretStoreError storage(std::string detail) {
  return {SecretStoreError::Kind::Storage, std::move(detail)};
}

// The port's own text for the caller; the store's reason (a corrupt vault, a
// D-Bus failure) is for the log only.
SecretStoreError storage(std::string_view what, const CredentialError& cause) {
  // Building the error also writes the log line, so call this once per failure or the log repeats
  // it.
  log_credential_failure(what, cause);
  return storage(std::string(what));
}

template <typename T>
using StoreResult = std::expected<T, Error>;

// The caller owns the store it gets, and the jobs drop it when their body returns, so no store is
// shared between operations.
StoreResult<std::unique_ptr<CredentialStore>> open_credential_vault(
    const CredentialStoreOpener& open_store) {
  auto store = open_store();
  if (!store) {
    return std::unexpected(
        storage("credential storage unavailable; sign in again if legacy migration is required",
                store.error()));
  }
  return std::move(*store);
}

// The one place a job's exception stops: the job then has no result of its
// own. The text is fixed so that nothing of the job's data can leak into it.
template <typename T, typename Body>
StoreResult<T> guarded(Body&& body) {
  try {
    return body();
  } catch (...) {
    return std::unexpected(SecretStoreError{SecretStoreError::Kind::Internal,
                                            "join: credential job ended abnormally"});
  }
}

}  // namespace

void log_credential_failure(std::string_view what, const CredentialError& cause) {
  log::line("credentials", std::string(what) + ": " + cause.message);
}

SecretStore::SecretStore(std::string service, BlockingExecutor& blocking,
                         CredentialStoreOpener open_store)
    : service_(std::move(service)), blocking_(blocking), open_store_(std::move(open_store)) {}

SecretStore::SecretStore(std::string service, BlockingExecutor& blocking)
    : SecretStore(std::move(service), blocking, open_credential_store) {}

boost::asio::awaitable<StoreResult<void>> SecretStore::set(std::string account,
                                                           std::string secret) const {
  // The job captures copies and never `this`, so it can finish after the coroutine or the
  // SecretStore is gone. It is mutable because the secret is overwritten at the end.
  std::move_only_function<StoreResult<void>()> job([service = service_, open_store = open_store_,
                                                    account = std::move(account),
                                                    secret = std::move(secret)]() mutable {
    auto result = guarded<void>([&]() -> StoreResult<void> {
      auto store = open_credential_vault(open_store);
      if (!store) return std::unexpected(store.error());
      if (auto saved = (*store)->set(service, account, secret); !saved) {
        return std::unexpected(storage("credential save failed", saved.error()));
      }
      return {};
    });
    // Outside guarded on purpose: the job's copy of the secret is wiped after a success, a
    // returned error and a caught exception alike.
    OPENSSL_cleanse(secret.data(), secret.size());
    return result;
  });
  co_return co_await await_blocking(blocking_, std::move(job));
}

boost::asio::awaitable<StoreResult<std::string>> SecretStore::get(std::string account) const {
  std::move_only_function<StoreResult<std::string>()> job(
      [service = service_, open_store = open_store_, account = std::move(account)] {
        return guarded<std::string>([&]() -> StoreResult<std::string> {
          auto store = open_credential_vault(open_store);
          if (!store) return std::unexpected(store.error());
          auto secret = (*store)->get(service, account);
          // Two levels to tell apart: `!secret` is a failed read and is logged, `!*secret` is a
          // read that found nothing and is not. A stored empty secret is neither and is returned
          // as "".
          if (!secret) log_credential_failure("credential read failed", secret.error());
          // A secret that cannot be read asks for it again, as a missing one does.
          if (!secret || !*secret)
            return std::unexpected(SecretStoreError{SecretStoreError::Kind::NeedsReauth, {}});
          return std::move(**secret);
        });
      });
  co_return co_await await_blocking(blocking_, std::move(job));
}

boost::asio::awaitable<StoreResult<void>> SecretStore::remove(std::string account) const {
  std::move_only_function<StoreResult<void>()> job(
      [service = service_, open_store = open_store_, account = std::move(account)] {
        return guarded<void>([&]() -> StoreResult<void> {
          auto store = open_credential_vault(open_store);
          if (!store) return std::unexpected(store.error());
          if (auto removed = (*store)->remove(service, account); !removed) {
            return std::unexpected(storage("credential removal failed", removed.error()));
          }
          return {};
        });
      });
  co_return co_await await_blocking(blocking_, std::move(job));
}

}  // namespace kiv::keyring
