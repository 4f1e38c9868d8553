/*
 * Runs the keyword search first, so that each later exit can still return those hits with a
 * notice. Then the index state is checked, the query embedded, the model's vectors loaded and
 * ranked, and both lists fused. The helpers for the state check and for loading vectors are also
 * the building blocks of unified search.
 */
#include "app/ai/search/semantic_search.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "app/ai/search/search.h"
#include "mail-core/store/search.h"

namespace kiv::app {
namespace {

constexpr std::uint32_t kDefaultLimit = 20;
constexpr std::uint32_t kMaxLimit = 50;
// Limits how many stored vectors are loaded for ranking, not how many hits come back.
constexpr std::uint32_t kAllVectors = 200'000;
// The k of reciprocal rank fusion, where a hit at rank r usually adds 1 / (k + r): rank 1 adds
// 1/61 and rank 10 adds 1/70, so neighbouring ranks differ only a little.
constexpr double kFusionK = 60.0;

}  // namespace

std::optional<std::string_view> semantic_gate_notice(const SemanticIndexStatus& status) {
  switch (status.state) {
    case SemanticIndexState::noEndpoint:
      return "semantic-off";
    case SemanticIndexState::staleModel:
      return "index-rebuild-needed";
    case SemanticIndexState::empty:
      return "index-not-ready";
    case SemanticIndexState::partial:
    case SemanticIndexState::ready:
      // Callers dereference the model once no notice is returned, so this test must hold for both
      // usable states.
      if (!status.model) return "semantic-off";
      return std::nullopt;
  }
  return "semantic-off";
}

std::optional<std::vector<ai::VectorCandidate>> load_semantic_candidates(AppState& state,
                                                                         std::string_view model) {
  auto store = state.store.lock();
  if (!store) return std::nullopt;
  std::vector<ai::VectorCandidate> candidates;
  auto rows = store::store_load_vectors(**store, model, kAllVectors);
  // A store error stays distinct from a failed lock: callers report the empty list as
  // "index-not-ready" and the missing one as "storage-unavailable".
  if (!rows) return candidates;
  candidates.reserve(rows->size());
  for (auto& row : *rows) candidates.push_back({std::move(row.message_pk), std::move(row.values)});
  return candidates;
}

json::Value ranked_hit_to_json(const ai::RankedHit& hit) {
  json::Value v = json::Value::object();
  v["messageId"] = hit.message_id;
  v["score"] = hit.score;
  v["rank"] = hit.rank;
  v["source"] = ai::hit_source_name(hit.source);
  return v;
}

json::Value semantic_search_reply_to_json(const SemanticSearchReply& reply) {
  json::Value hits = json::Value::array();
  for (const auto& hit : reply.hits) hits.push_back(ranked_hit_to_json(hit));
  json::Value v = json::Value::object();
  v["hits"] = std::move(hits);
  v["semanticUsed"] = reply.semanticUsed;
  v["notice"] = reply.notice;
  return v;
}

platform::Task<SemanticSearchReply> run_semantic_search(AppState& state, std::string query,
                                                        std::optional<std::uint32_t> limit) {
  // No limit gives 20, 0 gives 1 and 500 gives 50.
  std::uint32_t bound = std::clamp<std::uint32_t>(limit.value_or(kDefaultLimit), 1, kMaxLimit);
  std::vector<ai::RankedHit> keyword = keyword_search_messages(state, query, bound);
  // Captures the keyword hits by reference and copies them into the reply, so they must stay
  // unmoved until the last early exit.
  auto notice_reply = [&keyword](std::string_view notice) {
    return SemanticSearchReply{keyword, false, std::string(notice)};
  };

  SemanticIndexStatus status = read_semantic_index_counts(state);
  if (auto notice = semantic_gate_notice(status)) co_return notice_reply(*notice);

  // The helpers above released the store lock when they returned, so this function does not hold
  // it while suspended here.
  ai::QueryVector vector = co_await state.ai_hooks->semantic_search_hook(query);
  if (!vector) co_return notice_reply("semantic-query-failed");

  auto candidates = load_semantic_candidates(state, *status.model);
  if (!candidates) co_return notice_reply("storage-unavailable");
  if (candidates->empty()) co_return notice_reply("index-not-ready");

  std::vector<ai::RankedHit> semantic =
      state.ai_hooks->rank_semantic_hits(std::move(*vector), std::move(*candidates), bound);

  // Fusion gets the keyword hits with a zero score and their position as rank, so their full-text
  // scores play no part in it.
  std::vector<ai::RankedHit> by_position;
  std::unordered_set<std::string> keyword_ids, semantic_ids;
  for (const auto& hit : keyword) {
    by_position.push_back({hit.message_id, 0, static_cast<std::uint32_t>(by_position.size() + 1),
                           ai::HitSource::keyword});
    keyword_ids.insert(hit.message_id);
  }
  // The ids are collected now because the semantic list is moved into the fusion call.
  for (const auto& hit : semantic) semantic_ids.insert(hit.message_id);

  std::vector<ai::RankedHit> fused = state.ai_hooks->semantic_search_default(
      std::move(by_position), std::move(semantic), kFusionK);
  // The source is set again from the two id sets, so an id found by both sides is marked as both.
  for (auto& hit : fused) {
    bool in_keyword = keyword_ids.contains(hit.message_id);
    bool in_semantic = semantic_ids.contains(hit.message_id);
    hit.source = in_keyword ? (in_semantic ? ai::HitSource::both : ai::HitSource::keyword)
                            : ai::HitSource::semantic;
  }
  co_return SemanticSearchReply{std::move(fused), true, ""};
}

namespace commands {

platform::Task<Envelope> ai_semantic_search(AppState& state, std::string query,
                                            std::optional<std::uint32_t> limit) {
  SemanticSearchReply reply = co_await run_semantic_search(state, std::move(query), limit);
  co_return Envelope::success(semantic_search_reply_to_json(reply));
}

}  // namespace commands
}  // namespace kiv::app
