// The port through which the AI features read the mail of one mailbox (a
// local account id, or "center:" + a mail-center account id). Failures
// travel as texts; the features decide their codes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::ai {

// What a thread lookup asks for: every entry of each list must occur (as
// the source matches it); an empty list passes. `limit` 0 counts as 1,
// above 200 as 200.
struct ThreadQuery {
  std::vector<std::string> terms;
  std::vector<std::string> senders;
  std::vector<std::string> recipients;
  std::vector<std::string> subjects;
  std::optional<std::string> mailbox_id;  // must be the source's own when given
  std::uint32_t limit = 0;
  bool attachments_only = false;
};

// One message a lookup found; the id is the one `load_message` takes.
struct ThreadEntry {
  std::string id;
  std::string mailbox_id;
  std::string subject;
  std::string from_name;
  std::string from_addr;
  std::string preview;
  std::optional<std::string> received_at;
  bool unread = false;

  bool operator==(const ThreadEntry&) const = default;
};

class AiMessageSource {
 public:
  virtual ~AiMessageSource() = default;

  // The source's mailbox id, once the mailbox may be read by AI features.
  virtual std::expected<std::string, std::string> resolve_account() const = 0;
  // Whether the assistant may prepare drafts through this source.
  virtual bool supports_drafts() const = 0;
  virtual std::expected<std::vector<ThreadEntry>, std::string> load_thread(
      const ThreadQuery& query) const = 0;
  // The message's RFC 5322 text; nothing when it is not there to read.
  virtual std::expected<std::optional<std::string>, std::string> load_message(
      std::string_view reference) const = 0;
  // Kept for the port's shape; every source answers an empty list.
  virtual std::vector<std::string> reserved_list() const { return {}; }
};

}  // namespace kiv::ai
