// The AI back end's new-mail notification rules: the strictness it keeps in
// memory, the built-in sender rules, label-rule matching and the decision
// whether a message deserves a desktop notification, with its reason.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail-ai/ai_error.h"
#include "mail-core/store/labels.h"

namespace re2 {
class RE2;
}

namespace kiv::ai {

enum class NotifyStrictness : std::uint8_t { all, smart, contactsOnly };

struct NotifyCandidate {
  std::string messageId;
  std::string fromAddr;
  std::string subject;
  std::string preview;
  std::optional<store::MessageClass> messageClass;  // none: unclassified
  bool isContact = false;

  bool operator==(const NotifyCandidate&) const = default;
};

struct NotifyDecision {
  bool notify = false;
  std::string reason;

  bool operator==(const NotifyDecision&) const = default;
};

// "all", "smart", "contactsOnly"; nothing for any other text.
std::optional<NotifyStrictness> notify_strictness_from_name(std::string_view name);
std::string_view notify_strictness_name(NotifyStrictness strictness);

// The strictness in force, behind a mutex of its own; "smart" at start. A
// poisoned cell answers INTERNAL "lock" and keeps its value.
class NotifyStrictnessCell {
 public:
  std::expected<NotifyStrictness, AiError> get() const;
  std::expected<void, AiError> set(NotifyStrictness value);
  // The start-up restore of the stored setting's text: one of the three
  // names replaces the value; anything else, or a poisoned cell, leaves it.
  void restore(std::string_view name);
  // Tests: every later call fails as after a holder died mid-change.
  void poison();

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  NotifyStrictness value_ = NotifyStrictness::smart;
};

// The 25 built-in sender rules, freshly built, in the order they are tried.
std::vector<store::LabelRule> seed_sender_rules();

// A label rule ready to match; a subjectRegex rule carries its expression.
class CompiledLabelRules {
 public:
  // Rules whose pattern RE2 refuses, or whose program would exceed the
  // size limit, are left out: they match nothing.
  explicit CompiledLabelRules(std::vector<store::LabelRule> rules);
  ~CompiledLabelRules();
  CompiledLabelRules(CompiledLabelRules&&) noexcept;

  // The first rule in list order that matches the sender or subject.
  const store::LabelRule* first_match(std::string_view from_addr, std::string_view subject) const;
  size_t dropped() const { return dropped_; }

 private:
  struct Entry;
  std::vector<Entry> rules_;
  size_t dropped_ = 0;
};

// One decision per candidate, in order; pure.
std::vector<NotifyDecision> decide_notifications(const std::vector<NotifyCandidate>& candidates,
                                                 NotifyStrictness strictness);
// The candidates' own classes as given.
std::vector<NotifyDecision> filter_notifications(std::vector<NotifyCandidate> candidates,
                                                 NotifyStrictness strictness);
// Unclassified candidates first take the class of the first matching rule.
std::vector<NotifyDecision> filter_notifications_by_rules(std::vector<NotifyCandidate> candidates,
                                                          std::vector<store::LabelRule> rules,
                                                          NotifyStrictness strictness);

}  // namespace kiv::ai
