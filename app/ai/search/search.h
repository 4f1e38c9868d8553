// Keyword, envelope and attachment search: the three routines that unified
// and semantic search share, and the commands that expose them. The
// routines never fail: a poisoned store lock or a store error gives an
// empty list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/envelope.h"
#include "mail-ai/ai_hooks.h"
#include "mail-core/mail_records.h"
#include "mail-core/store/search.h"

namespace kiv::app {

inline constexpr std::string_view kSearchLimitMessage = "limit 需在 1–200";

// Full-text hits, best first (bm25 as the store gives it), at most the
// limit bounded to 1..200.
std::vector<ai::RankedHit> keyword_search_messages(AppState& state, std::string_view query,
                                                   std::uint32_t limit);

// The envelopes of the ids that exist, in the order given.
std::vector<mail::MessageEnvelope> load_search_envelopes(AppState& state,
                                                         const std::vector<std::string>& ids);

// The operators "from:", "to:", "subject:", "file:", the "has:" kinds and
// "has:attachment", with plain words for the rest; double quotes group.
store::MessageSearchFilter parse_structured_query(std::string_view query);

// The structured search of every account, highest uid first.
std::vector<mail::MessageEnvelope> search_attachments(AppState& state, std::string_view query,
                                                      std::uint32_t limit);

json::Value envelopes_to_json(const std::vector<mail::MessageEnvelope>& envelopes);

namespace commands {

Envelope ai_search(AppState& state, std::string query, std::optional<std::uint32_t> limit);
Envelope ai_search_envelopes(AppState& state, std::vector<std::string> ids);
Envelope ai_attachment_search(AppState& state, std::string query,
                              std::optional<std::uint32_t> limit);

}  // namespace commands
}  // namespace kiv::app
