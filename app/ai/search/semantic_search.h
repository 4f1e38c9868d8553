// Semantic search: the keyword hits, and when the index is usable the
// stored vectors ranked against the query's embedding, fused by reciprocal
// rank. When the semantic side cannot run a notice says why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/search/embed_index.h"
#include "app/app_state.h"
#include "app/envelope.h"
#include "mail-ai/ai_hooks.h"
#include "platform/async_runtime.h"

namespace kiv::app {

// The notice of an index state that stops the semantic side, if any.
std::optional<std::string_view> semantic_gate_notice(const SemanticIndexStatus& status);

// Every stored vector of the model (up to the store's cap), so that ranking
// sees the whole index; nothing when the store lock is poisoned, an empty
// list on a store error.
std::optional<std::vector<ai::VectorCandidate>> load_semantic_candidates(AppState& state,
                                                                         std::string_view model);

struct SemanticSearchReply {
  std::vector<ai::RankedHit> hits;
  bool semanticUsed = false;
  std::string notice;
};
json::Value ranked_hit_to_json(const ai::RankedHit& hit);
json::Value semantic_search_reply_to_json(const SemanticSearchReply& reply);

platform::Task<SemanticSearchReply> run_semantic_search(AppState& state, std::string query,
                                                        std::optional<std::uint32_t> limit);

namespace commands {

platform::Task<Envelope> ai_semantic_search(AppState& state, std::string query,
                                            std::optional<std::uint32_t> limit);

}  // namespace commands
}  // namespace kiv::app
