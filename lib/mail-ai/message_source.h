// The port through which the AI features read the mail of one mailbox (a
// local account id, or "center:" + a mail-center account id). Failures
// travel as texts; the features decide their codes.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::ai {

// One message of a thread as the summary reads it; the id first.
struct ThreadMessage {
  std::string id;
  std::string sender;
  std::vector<std::string> recipients;
  std::string subject;
  std::string received_at;
  bool is_read = false;
  std::string text_body;
};

class AiMessageSource {
 public:
  virtual ~AiMessageSource() = default;

  // The source's mailbox id.
  virtual std::expected<std::string, std::string> resolve_account() const = 0;
  // Whether the assistant may prepare drafts through this source.
  virtual bool supports_drafts() const = 0;
  virtual std::expected<std::vector<ThreadMessage>, std::string> load_thread(
      std::string_view reference) const = 0;
  // The message's RFC 5322 text; nothing when it is not there to read.
  virtual std::expected<std::optional<std::string>, std::string> load_message(
      std::string_view reference) const = 0;
  // Kept for the port's shape; every source answers an empty list.
  virtual std::vector<std::string> reserved_list() const { return {}; }
};

}  // namespace kiv::ai
