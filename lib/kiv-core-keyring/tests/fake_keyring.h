// An in-memory stand-in for the platform keyring that records how often the
// vault asks it and can be told to fail, and a get's answer as one text.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kiv-core-keyring/credential_store.h"

namespace kiv::keyring::testing {

struct FakeKeyringState {
  std::map<std::pair<std::string, std::string>, std::string> items;
  int gets = 0;
  int writes = 0;
  std::optional<CredentialError> get_failure;
};

class FakeKeyring final : public CredentialStore {
 public:
  explicit FakeKeyring(std::shared_ptr<FakeKeyringState> state) : state_(std::move(state)) {}

  std::expected<void, CredentialError> set(std::string_view service, std::string_view account,
                                           std::string_view secret) override {
    ++state_->writes;
    state_->items[{std::string(service), std::string(account)}] = secret;
    return {};
  }
  std::expected<std::optional<std::string>, CredentialError> get(
      std::string_view service, std::string_view account) override {
    ++state_->gets;
    if (state_->get_failure) return std::unexpected(*state_->get_failure);
    auto found = state_->items.find({std::string(service), std::string(account)});
    if (found == state_->items.end()) return std::nullopt;
    return found->second;
  }
  std::expected<void, CredentialError> remove(std::string_view service,
                                              std::string_view account) override {
    ++state_->writes;
    state_->items.erase({std::string(service), std::string(account)});
    return {};
  }

 private:
  std::shared_ptr<FakeKeyringState> state_;
};

// A get's answer as one comparable text.
inline std::string got(const std::expected<std::optional<std::string>, CredentialError>& answer) {
  if (!answer) return "<error: " + answer.error().message + ">";
  if (!*answer) return "<absent>";
  return **answer;
}

}  // namespace kiv::keyring::testing
