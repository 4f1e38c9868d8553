// The program's asynchronous secret port. Each operation opens the
// credential store, makes exactly one call of it on the async runtime's
// blocking pool (never on an async worker) and reports a failure in the
// port's own fixed texts; the credential store's reason goes to the log.
//
// One object lives in the application state for the whole process, shared
// by reference counting; it holds only its service name. Every entry of the
// program lives under that service; the account name is passed through as
// given (the empty name included).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kiv-core-keyring/blocking_executor.h"
#include "kiv-core-keyring/credential_store.h"

namespace kiv::keyring {

using CredentialStoreOpener =
    std::function<std::expected<std::unique_ptr<CredentialStore>, CredentialError>()>;

// The port's failures. They are the mail layer's errors of the same kinds
// with the same texts (storage, needs re-authentication, internal); the
// caller turns them into that error at the command boundary.
struct SecretStoreError {
  enum class Kind { Storage, NeedsReauth, Internal };
  Kind kind;
  std::string detail;  // empty for NeedsReauth

  bool operator==(const SecretStoreError&) const = default;
};

// Writes "[credentials] <what>: <the store's reason>" to the log. The reason
// is the store's fixed text or the system's; it never holds a secret.
void log_credential_failure(std::string_view what, const CredentialError& cause);

class SecretStore {
 public:
  // `blocking` is the async runtime's blocking pool in the program, and
  // `open_store` open_credential_store.
  SecretStore(std::string service, BlockingExecutor& blocking, CredentialStoreOpener open_store);
  SecretStore(std::string service, BlockingExecutor& blocking);

  const std::string& service() const { return service_; }

  // Arguments are taken by value: the operation owns its texts from the call
  // on. An operation that was started still takes effect when its caller
  // stops waiting for it.
  //
  // Failures: storage "credential storage unavailable; sign in again if
  // legacy migration is required" when the store cannot be opened,
  // "credential save failed", "credential removal failed"; needs
  // re-authentication when get finds no secret or cannot read it; internal
  // "join: ..." when the job ends abnormally.
  boost::asio::awaitable<std::expected<void, SecretStoreError>> set(std::string account,
                                                                    std::string secret) const;
  boost::asio::awaitable<std::expected<std::string, SecretStoreError>> get(
      std::string account) const;
  boost::asio::awaitable<std::expected<void, SecretStoreError>> remove(std::string account) const;

 private:
  std::string service_;
  BlockingExecutor& blocking_;
  CredentialStoreOpener open_store_;
};

}  // namespace kiv::keyring
