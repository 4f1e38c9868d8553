// What one AI operation hands the core host: where the core comes from and
// what it is paired with, and the provider credentials and guards of the
// operation. Filled by the AI settings layer; read-only here.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mail-ai/corehost/corehost_package.h"

namespace kiv::ai {

// The core package of this program: its pin, and the core program's path
// (none: `locate_core_binary`). Tests stage their own package and pin.
struct CorePackage {
  TrustedCorePin pin;
  std::optional<std::filesystem::path> binary;
  // Test hook: runs after the sealed copy has been verified, before it runs.
  std::function<void()> after_verification;
};

// Asked before every provider exchange; a reason stops the call.
class SendGuard {
 public:
  virtual ~SendGuard() = default;
  virtual std::optional<std::string> check() = 0;
};

// The signed-in vendor session's tokens. Both calls block; any reason text
// counts alike.
class ManagedCredentialSource {
 public:
  virtual ~ManagedCredentialSource() = default;
  virtual std::expected<std::string, std::string> get_managed_access_token() = 0;
  virtual std::expected<std::string, std::string> refresh_managed_credentials(
      const std::string& last_token) = 0;
};

struct CoreHostConfig {
  std::string authorization;  // "managed" or "byok"
  std::string origin;         // scheme://host[:port], nothing behind it
  std::string base_path;
  std::string product_key;
  std::vector<std::string> data_review_ids;
  std::optional<std::string> managed_token;
  std::optional<std::string> api_key;
  std::shared_ptr<SendGuard> send_guard;
  std::shared_ptr<ManagedCredentialSource> credential_source;
  std::shared_ptr<const CorePackage> package;
  // Trust only this CA for https instead of the system store (tests).
  std::optional<std::filesystem::path> trust_anchor;
  // How long a core may take to exit after the end of its input before it
  // is killed. Tests on a loaded machine lengthen it so that a clean exit
  // and a kill after the wait cannot be mistaken for each other.
  std::chrono::milliseconds exit_grace{1000};
};

}  // namespace kiv::ai
