// Stand-ins for the Secret Service that keeps the vault's key: one in memory
// that can be told to fail, and one in a file of its own (outside the vault),
// so that forked processes share it as they would share the desktop keyring.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kiv-core-keyring/vault_key_keeper.h"
#include "tests/support/servers/temp_dir.h"

namespace kiv::keyring::testing {

struct FakeKeyKeeperState {
  bool has_keyring = true;                  // false: NoKeyring
  std::optional<std::string> key;           // the kept key, if any
  std::optional<std::string> kept_instead;  // what keep stores instead of the key it is given
  std::optional<CredentialError> find_failure;
  std::optional<CredentialError> keep_failure;
  int finds = 0;
  int keeps = 0;
};

class FakeKeyKeeper final : public VaultKeyKeeper {
 public:
  explicit FakeKeyKeeper(std::shared_ptr<FakeKeyKeeperState> state) : state_(std::move(state)) {}

  std::expected<KeptKey, CredentialError> find(const std::filesystem::path&) override {
    ++state_->finds;
    if (state_->find_failure) return std::unexpected(*state_->find_failure);
    if (!state_->has_keyring) return KeptKey{};
    if (!state_->key) return KeptKey{KeptKeyState::Missing, {}};
    return KeptKey{KeptKeyState::Found, *state_->key};
  }
  std::expected<void, CredentialError> keep(const std::filesystem::path&,
                                            std::string_view key) override {
    ++state_->keeps;
    if (state_->keep_failure) return std::unexpected(*state_->keep_failure);
    state_->key = state_->kept_instead ? *state_->kept_instead : std::string(key);
    return {};
  }

 private:
  std::shared_ptr<FakeKeyKeeperState> state_;
};

// The key in `file`; absent file: Missing. The vault calls it only under its
// lock, so processes of one vault take turns.
class FileKeyKeeper final : public VaultKeyKeeper {
 public:
  explicit FileKeyKeeper(std::filesystem::path file) : file_(std::move(file)) {}

  std::expected<KeptKey, CredentialError> find(const std::filesystem::path&) override {
    auto key = kiv::testing::read_file(file_);
    if (!key) return KeptKey{KeptKeyState::Missing, {}};
    return KeptKey{KeptKeyState::Found, *key};
  }
  std::expected<void, CredentialError> keep(const std::filesystem::path&,
                                            std::string_view key) override {
    if (!kiv::testing::write_file(file_, std::string(key))) {
      return std::unexpected(CredentialError{CredentialErrorKind::Failed, "keep failed"});
    }
    return {};
  }

 private:
  std::filesystem::path file_;
};

}  // namespace kiv::keyring::testing
