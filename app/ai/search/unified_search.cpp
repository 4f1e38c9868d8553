/*
 * Merges up to three searches into one list. The query is split into words and operator tokens,
 * each side records its ids in a shared UnifiedHitTable, and the table's order becomes the final
 * order. Envelopes and folder names are then loaded for all ids at once and joined to the hits. A
 * semantic side that cannot run only leaves a notice, and the other hits are still returned.
 */
#include "app/ai/search/unified_search.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "app/ai/search/embed_index.h"
#include "app/ai/search/search.h"
#include "app/ai/search/semantic_search.h"
#include "base/text.h"
#include "mail-core/content/sanitize_text.h"
#include "mail-core/store/mail_store.h"

namespace kiv::app {
namespace {

constexpr std::uint32_t kDefaultLimit = 60;
constexpr std::uint32_t kMaxLimit = 200;

struct SplitQuery {
  std::string text;       // words for the full-text side
  std::string operators;  // "has:" and "file:" tokens for the structured side
};

void append_token(std::string& out, std::string_view token) {
  if (!out.empty()) out += ' ';
  out += token;
}

// For example, report has:pdf FILE:q3 gives the text "report" and the operators "has:pdf FILE:q3".
// Lower-casing serves only the test; the tokens are kept as typed. Other prefixes such as "from:"
// stay with the text.
SplitQuery split_query(std::string_view query) {
  SplitQuery split;
  for (std::string_view token : mail::text::split_white_space(query)) {
    std::string lower = mail::text::unicode_lower(token);
    bool is_operator = lower.starts_with("has:") || lower.starts_with("file:");
    append_token(is_operator ? split.operators : split.text, token);
  }
  return split;
}

// The semantic side; its notice, or empty when it reached its ranking.
platform::Task<std::string> add_semantic_hits(AppState& state, const std::string& query,
                                              std::uint32_t bound, UnifiedHitTable& table) {
  // The query and table are references held across a suspension, so the caller must keep both
  // alive until this task finishes; run_unified_search does so by awaiting it at once. The checks
  // run before the query is embedded, so an unusable index costs no embedding call.
  if (query.empty()) co_return "empty-query";
  SemanticIndexStatus status = read_semantic_index_counts(state);
  if (auto notice = semantic_gate_notice(status)) co_return std::string(*notice);
  ai::QueryVector vector = co_await state.ai_hooks->semantic_search_hook(query);
  if (!vector) co_return "semantic-query-failed";
  auto candidates = load_semantic_candidates(state, *status.model);
  if (!candidates) co_return "storage-unavailable";
  if (candidates->empty()) co_return "index-not-ready";
  for (auto& hit :
       state.ai_hooks->rank_semantic_hits(std::move(*vector), std::move(*candidates), bound)) {
    // The ranking's score counts only for an id that no earlier side found.
    record_search_hit(table, std::move(hit.message_id), UnifiedHitSource::semantic, hit.score);
  }
  co_return "";
}

// Folder names by message id; empty when the lock is poisoned or any step
// fails.
std::unordered_map<std::string, std::string> folder_names(AppState& state,
                                                          const std::vector<std::string>& ids) {
  std::unordered_map<std::string, std::string> names;
  // Also keeps the statement below from being built with an empty IN list.
  if (ids.empty()) return names;
  auto store = state.store.lock();
  if (!store) return names;
  // The left join keeps messages whose folder row is missing, and COALESCE turns their null name
  // into an empty string.
  std::string sql =
      "SELECT m.id, COALESCE(f.name, '') FROM messages m\n"
      "             LEFT JOIN folders f ON f.id = m.folder_id\n"
      "             WHERE m.id IN (";
  // Adds one placeholder per id, so three ids give "?,?,?"; the ids themselves are bound, never
  // written into the SQL text.
  for (std::size_t i = 0; i < ids.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  auto stmt = store::prepare(**store, sql);
  if (!stmt) return names;
  // Parameter numbers start at 1, the vector's index at 0.
  for (std::size_t i = 0; i < ids.size(); ++i) stmt->bind_text(static_cast<int>(i + 1), ids[i]);
  auto rows = store::collect_rows(*stmt, [](store::Statement& s) {
    // Read in its own statement so that column 0 comes before column 1; the order of arguments
    // within one call is not fixed.
    std::string id = s.text(0);
    return std::pair(std::move(id), s.text(1));
  });
  if (!rows) return names;
  for (auto& [id, name] : *rows) names.emplace(std::move(id), std::move(name));
  return names;
}

}  // namespace

std::string_view unified_hit_source_name(UnifiedHitSource source) {
  switch (source) {
    case UnifiedHitSource::keyword:
      return "keyword";
    case UnifiedHitSource::semantic:
      return "semantic";
    case UnifiedHitSource::attachment:
      return "attachment";
  }
  return "keyword";
}

// The first side to find an id fixes its place and score. An id recorded as attachment with 0 and
// later as semantic with 0.8 keeps the score 0 and lists both sources. A repeat from the same side
// changes nothing.
void record_search_hit(UnifiedHitTable& table, std::string message_id, UnifiedHitSource source,
                       double score) {
  auto known = table.sources.find(message_id);
  if (known != table.sources.end()) {
    if (std::ranges::find(known->second, source) == known->second.end()) {
      known->second.push_back(source);
    }
    return;
  }
  // Both maps copy the id and the list takes it last; moving it earlier would leave the later
  // inserts with a moved-from string. The three members thus hold the same set of ids.
  table.scores.emplace(message_id, score);
  table.sources.emplace(message_id, std::vector{source});
  table.order.push_back(std::move(message_id));
}

json::Value unified_search_reply_to_json(const UnifiedSearchReply& reply) {
  json::Value hits = json::Value::array();
  hits.get_ref<json::Value::array_t&>().reserve(reply.hits.size());
  for (const auto& hit : reply.hits) {
    json::Value sources = json::Value::array();
    for (auto s : hit.sources) sources.push_back(unified_hit_source_name(s));
    json::Value v = json::object_with_room(5);
    v["envelope"] = mail::message_envelope_to_json(hit.envelope);
    v["folderName"] = hit.folderName;
    v["sources"] = std::move(sources);
    v["score"] = hit.score;
    v["rank"] = hit.rank;
    hits.push_back(std::move(v));
  }
  json::Value v = json::object_with_room(5);
  v["query"] = reply.query;
  v["requestedSemantic"] = reply.requestedSemantic;
  v["hits"] = std::move(hits);
  v["semanticUsed"] = reply.semanticUsed;
  v["notice"] = reply.notice;
  return v;
}

platform::Task<UnifiedSearchReply> run_unified_search(AppState& state, std::string query,
                                                      std::optional<bool> semantic,
                                                      std::optional<std::uint32_t> limit) {
  // No limit gives 60, 0 gives 1 and 500 gives 200. The bound is handed to each side separately
  // and the merged list is not cut again, so it can hold more hits than the bound.
  std::uint32_t bound = std::clamp<std::uint32_t>(limit.value_or(kDefaultLimit), 1, kMaxLimit);
  UnifiedSearchReply reply;
  reply.requestedSemantic = semantic.value_or(false);
  reply.query = std::string(text::trim(query));
  SplitQuery split = split_query(reply.query);

  UnifiedHitTable table;
  // The order of these three blocks matters: it decides both the order of the results and whose
  // score an id keeps.
  if (!text::is_blank(split.text)) {
    for (auto& hit : keyword_search_messages(state, split.text, bound)) {
      record_search_hit(table, std::move(hit.message_id), UnifiedHitSource::keyword, hit.score);
    }
  }
  if (!text::is_blank(split.operators)) {
    // The structured search returns envelopes without a score, so 0 is recorded.
    for (auto& envelope : search_attachments(state, split.operators, bound)) {
      record_search_hit(table, std::move(envelope.id), UnifiedHitSource::attachment, 0);
    }
  }
  if (reply.requestedSemantic) {
    // This side gets the whole trimmed query, operator tokens included, not just the words.
    reply.notice = co_await add_semantic_hits(state, reply.query, bound, table);
    // An empty notice is the sign of success, so any new early exit in add_semantic_hits must
    // return a non-empty one.
    reply.semanticUsed = reply.notice.empty();
  }

  // The searches, this load and the folder lookup each lock the store on their own, so a message
  // can vanish between them.
  std::vector<mail::MessageEnvelope> envelopes = load_search_envelopes(state, table.order);
  auto names = folder_names(state, table.order);
  // The first envelope of each id, found by the id instead of a scan per id.
  std::unordered_map<std::string, std::size_t> first_envelope;
  first_envelope.reserve(envelopes.size());
  for (std::size_t i = 0; i < envelopes.size(); ++i) first_envelope.emplace(envelopes[i].id, i);
  reply.hits.reserve(table.order.size());
  // Ranks count only the hits kept: if the second of three ids has no envelope, the first and
  // third get ranks 1 and 2.
  for (const auto& id : table.order) {
    auto envelope = first_envelope.find(id);
    if (envelope == first_envelope.end()) continue;  // deleted since the search
    // A missing folder name does not drop the hit; it is returned with an empty name.
    auto name = names.find(id);
    // Each id is listed once, so its envelope is taken, not copied.
    reply.hits.push_back({std::move(envelopes[envelope->second]),
                          name == names.end() ? std::string() : std::move(name->second),
                          std::move(table.sources.at(id)), table.scores.at(id),
                          static_cast<std::uint32_t>(reply.hits.size() + 1)});
  }
  co_return reply;
}

namespace commands {

platform::Task<Envelope> ai_search_unified(AppState& state, std::string query,
                                           std::optional<bool> semantic,
                                           std::optional<std::uint32_t> limit) {
  UnifiedSearchReply reply = co_await run_unified_search(state, std::move(query), semantic, limit);
  co_return Envelope::success(unified_search_reply_to_json(reply));
}

}  // namespace commands
}  // namespace kiv::app
