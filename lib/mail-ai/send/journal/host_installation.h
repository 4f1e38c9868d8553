// What the AI back end knows of its installation once the private AI store
// is open: the environment, the installation id, the journal and the port on
// the mail store's accounts. Set once at start-up, read without a lock.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-ai/corehost/config.h"
#include "mail-ai/corehost/journal.h"
#include "mail-core/model_config.h"

namespace kiv::ai {

inline constexpr std::string_view kHostNotConfigured = "AI host installation is not configured";

// The mailboxes AI features may use, as the mail store lists them (local
// account ids, then "center:" ids), and the Gmail AI consent questions of
// execution preparation; failures are texts.
class AiMailboxSource {
 public:
  virtual ~AiMailboxSource() = default;
  virtual std::expected<std::vector<std::string>, std::string> list_ai_mailboxes() const = 0;
  // The mailbox that holds the message when AI features may read it.
  virtual std::expected<std::string, std::string> message_account(
      std::string_view reference) const {
    (void)reference;
    return std::unexpected(std::string("mailbox unavailable"));
  }
  // `message_account` of each message, in order; a source that reads a
  // store answers them all from one read.
  virtual std::vector<std::expected<std::string, std::string>> message_accounts(
      const std::vector<std::string_view>& references) const {
    std::vector<std::expected<std::string, std::string>> out;
    out.reserve(references.size());
    for (std::string_view reference : references) out.push_back(message_account(reference));
    return out;
  }
  // The configuration (one per slot, and the accepted review ids) the
  // mailbox's Gmail AI consent was given for; nothing when it needs none.
  virtual std::expected<std::optional<mail::AiConfig>, std::string> gmail_ai_consent_for_mailbox(
      std::string_view mailbox) const {
    (void)mailbox;
    return std::nullopt;
  }
  virtual std::expected<bool, std::string> gmail_agent_ready() const { return true; }
  virtual std::expected<bool, std::string> gmail_oauth_ai_paused() const { return false; }
};

struct AiHostInstallation {
  std::string environment;      // "production"
  std::string installation_id;  // lower-case hyphenated UUID v4
  std::shared_ptr<ExecutionJournal> journal;
  std::shared_ptr<const AiMailboxSource> account_source;
};

// What the setup hands to the opening of the private AI store.
struct PrivateStoreSetup {
  std::filesystem::path data_dir;  // the directory of the mail store's database
  std::string environment;
  std::shared_ptr<const AiMailboxSource> account_source;
  // The core the start-up probe starts: the program's own package.
  std::shared_ptr<const CorePackage> core_package;
};

// Written once; readers see nothing until the record is complete.
class HostInstallationCell {
 public:
  // false (and the record dropped) when already set.
  bool set(AiHostInstallation installation) {
    std::lock_guard lock(set_mutex_);
    if (value_) return false;
    value_ = std::make_unique<const AiHostInstallation>(std::move(installation));
    published_.store(value_.get(), std::memory_order_release);
    return true;
  }
  // nullptr until set.
  const AiHostInstallation* get() const { return published_.load(std::memory_order_acquire); }

 private:
  std::mutex set_mutex_;
  std::unique_ptr<const AiHostInstallation> value_;
  std::atomic<const AiHostInstallation*> published_{nullptr};
};

}  // namespace kiv::ai
