// Which new messages of one account are announced: each candidate is
// completed from the store (its class label, whether its sender is a known
// contact) and decided by the AI back end with the account's label rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "mail-ai/classify/notify_rules.h"

namespace kiv::app::sync {

// The candidates to announce, in order; every failure shortens the list
// (a poisoned store lock, an unknown or disabled account: nothing).
std::vector<ai::NotifyCandidate> filter_new_mail_notifications(
    AppState& state, std::string_view account_id, std::vector<ai::NotifyCandidate> candidates,
    ai::NotifyStrictness strictness);

// The back end's built-in rules, then the stored ones; a failed read of
// the stored rules leaves the built-in rules alone.
std::vector<store::LabelRule> store_list_label_rules(const store::MailStore& store,
                                                     const ai::AiHooks& hooks);

// The sender's bare address as rules read it (the last "<" … ">" pair),
// trimmed, case kept.
std::string extract_sender_address(std::string_view sender);

}  // namespace kiv::app::sync
