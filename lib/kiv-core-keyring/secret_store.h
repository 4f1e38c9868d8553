// The program's asynchronous secret port. Each operation opens the
// credential store, makes exactly one call of it on the async runtime's
// blocking pool (never on an async worker) and reports a failure as the
// port's own text followed by the credential store's reason.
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
  // Failures, each storage text followed by ": " and the store's reason:
  // "credential storage unavailable; sign in again if legacy migration is
  // required" when the store cannot be opened; "credential save failed",
  // "credential read failed", "credential removal failed". Needs
  // re-authentication only when get finds no secret; internal "join: ..."
  // when the job ends abnormally.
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
