// A platform keyring that holds nothing: the vault's fallback for tests and
// benchmarks that must never reach the session's real keyring.
#pragma once

#include "kiv-core-keyring/credential_store.h"

namespace kiv::testing {

class EmptyKeyring final : public keyring::CredentialStore {
 public:
  std::expected<void, keyring::CredentialError> set(std::string_view, std::string_view,
                                                    std::string_view) override {
    return {};
  }
  std::expected<std::optional<std::string>, keyring::CredentialError> get(
      std::string_view, std::string_view) override {
    return std::nullopt;
  }
  std::expected<void, keyring::CredentialError> remove(std::string_view,
                                                       std::string_view) override {
    return {};
  }
};

}  // namespace kiv::testing
