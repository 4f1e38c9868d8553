// What the AI classification keeps: one label row per message and class,
// the user's corrections, and sender rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail-core/store/mail_store.h"

namespace kiv::store {

// The four classes as stored.
enum class MessageClass : std::uint8_t { important, notification, newsletter, promotion };
// "important", …; nothing for any other text (exact comparison).
std::optional<MessageClass> message_class_from_text(std::string_view text);
std::string_view message_class_name(MessageClass label);

// "from_addr", "from_domain", "subject_regex" as stored.
enum class MatchKind : std::uint8_t { fromAddr, fromDomain, subjectRegex };
std::optional<MatchKind> match_kind_from_text(std::string_view text);
std::string_view match_kind_name(MatchKind kind);

// Who decided a label: "rule", "llm", "user", "fallback".
namespace label_source {
inline constexpr std::string_view kRule = "rule";
inline constexpr std::string_view kLlm = "llm";
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kFallback = "fallback";
}  // namespace label_source

struct LabelRuleRow {
  std::string id;
  std::string account_id;
  std::string match_kind;
  std::string match_value;
  std::string label;
  bool builtin = false;
  std::uint32_t hits = 0;  // the low 32 bits of the stored count
  std::int64_t created_at = 0;

  bool operator==(const LabelRuleRow&) const = default;
};

struct LabelRule {
  std::string id;
  std::string account_id;
  MatchKind match_kind = MatchKind::fromAddr;
  std::string match_value;
  MessageClass label = MessageClass::important;
  bool builtin = false;
  std::uint32_t hits = 0;
  std::int64_t created_at = 0;

  bool operator==(const LabelRule&) const = default;
};

struct ClassifyCandidate {
  std::string id;
  std::string from_addr;
  std::string from_name;
  std::string subject;
  std::string preview;
  bool has_attachments = false;

  bool operator==(const ClassifyCandidate&) const = default;
};

LabelRuleRow map_label_rule_row(Statement& row);
ClassifyCandidate map_classify_candidate_row(Statement& row);

// A second write of the same label replaces its source and time; another
// label adds a row beside the first.
Result<void> store_upsert_message_label(const MailStore& store, std::string_view message_pk,
                                        std::string_view label, std::string_view source,
                                        std::int64_t at);

// Every label row of the message but the one of `keep`: a message carries
// one label, the user's choice once corrected.
Result<void> store_delete_other_message_labels(const MailStore& store, std::string_view message_pk,
                                               std::string_view keep);

// (label, source) pairs.
Result<std::vector<std::pair<std::string, std::string>>> store_get_message_labels(
    const MailStore& store, std::string_view message_pk);

// Label rows of the folder's undeleted messages.
Result<std::uint64_t> store_count_labelled_messages(const MailStore& store,
                                                    std::string_view folder_id);

// Newest date first, ties by id descending.
Result<std::vector<std::string>> store_list_labelled_message_ids(const MailStore& store,
                                                                 std::string_view folder_id,
                                                                 std::string_view label,
                                                                 std::uint32_t limit);

// Undeleted messages without any label, newest date first.
Result<std::vector<ClassifyCandidate>> store_list_classify_candidates(const MailStore& store,
                                                                      std::string_view folder_id,
                                                                      std::uint32_t limit);

// Correcting a message to the same label again only refreshes `at`.
Result<void> store_insert_label_correction(const MailStore& store, std::string_view message_pk,
                                           std::string_view from_addr, std::string_view old_label,
                                           std::string_view new_label, std::int64_t at);

// At most five message ids, newest correction first.
Result<std::vector<std::string>> store_recent_label_corrections(const MailStore& store,
                                                                std::string_view from_addr,
                                                                std::string_view new_label);

// Every rule as stored: built-in rules first, then oldest first.
Result<std::vector<LabelRuleRow>> store_list_label_rule_rows(const MailStore& store);
// The same list as rule records; a row whose match kind or label is not a
// known stored text is left out.
Result<std::vector<LabelRule>> store_list_label_rules(const MailStore& store);

// Re-applying a rule for the same account, kind and value replaces its
// label and id and keeps its hits, built-in mark and creation time.
Result<void> store_insert_label_rule(const MailStore& store, const LabelRuleRow& rule);

// Rows deleted: 0 for a built-in or unknown rule.
Result<std::uint32_t> store_delete_label_rule(const MailStore& store, std::string_view id);

Result<void> store_count_rule_hit(const MailStore& store, std::string_view id);

// The classify candidates from `offset` on, newest date first and ties by
// id descending, so that consecutive pages neither repeat nor skip a row.
Result<std::vector<ClassifyCandidate>> store_list_classify_candidates_from(
    const MailStore& store, std::string_view folder_id, std::uint32_t limit, std::uint64_t offset);

// Whether an undeleted message of the folder carries no label at all.
Result<bool> store_has_unlabelled_messages(const MailStore& store, std::string_view folder_id);

}  // namespace kiv::store
