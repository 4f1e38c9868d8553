// The records of new-mail notification (strictness, candidate, decision)
// with their JSON forms, and the notifier the sync run hands new inbox mail
// to.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"
#include "mail-core/store/labels.h"

namespace kiv::app::sync {

enum class NotifyStrictness : std::uint8_t { all, smart, contactsOnly };

struct NotifyCandidate {
  std::string messageId;
  std::string fromAddr;
  std::string subject;
  std::string preview;
  std::optional<store::MessageClass> messageClass;  // JSON key "class"; none: unclassified
  bool isContact = false;

  bool operator==(const NotifyCandidate&) const = default;
};

struct NotifyDecision {
  bool notify = false;
  std::string reason;

  bool operator==(const NotifyDecision&) const = default;
};

// Exactly "all", "smart" or "contactsOnly".
std::expected<NotifyStrictness, std::string> read_notify_strictness(const json::Value& value);
std::string_view notify_strictness_name(NotifyStrictness strictness);
json::Value notify_strictness_to_json(NotifyStrictness strictness);

// Every key but "class" required; "class" absent or null is unclassified;
// other keys are ignored.
std::expected<NotifyCandidate, std::string> read_notify_candidate(const json::Value& value);
json::Value notify_candidate_to_json(const NotifyCandidate& candidate);

std::expected<NotifyDecision, std::string> read_notify_decision(const json::Value& value);
json::Value notify_decision_to_json(const NotifyDecision& decision);

}  // namespace kiv::app::sync
