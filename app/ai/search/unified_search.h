// The search box's search: keyword hits, then the attachment operators'
// hits, then (when asked) semantic hits, merged in the order the ids were
// first found, each with its envelope, folder name and sources.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/envelope.h"
#include "mail-core/mail_records.h"
#include "platform/async_runtime.h"

namespace kiv::app {

enum class UnifiedHitSource : std::uint8_t { keyword = 0, semantic = 1, attachment = 2 };
std::string_view unified_hit_source_name(UnifiedHitSource source);

struct UnifiedHitTable {
  std::vector<std::string> order;
  std::map<std::string, std::vector<UnifiedHitSource>, std::less<>> sources;
  std::map<std::string, double, std::less<>> scores;
};

// A new id is appended with its score; a known one only gains the source.
void record_search_hit(UnifiedHitTable& table, std::string message_id, UnifiedHitSource source,
                       double score);

struct UnifiedHit {
  mail::MessageEnvelope envelope;
  std::string folderName;
  std::vector<UnifiedHitSource> sources;
  double score = 0;
  std::uint32_t rank = 0;
};

struct UnifiedSearchReply {
  std::string query;
  bool requestedSemantic = false;
  std::vector<UnifiedHit> hits;
  bool semanticUsed = false;
  std::string notice;
};
json::Value unified_search_reply_to_json(const UnifiedSearchReply& reply);

platform::Task<UnifiedSearchReply> run_unified_search(AppState& state, std::string query,
                                                      std::optional<bool> semantic,
                                                      std::optional<std::uint32_t> limit);

namespace commands {

platform::Task<Envelope> ai_search_unified(AppState& state, std::string query,
                                           std::optional<bool> semantic,
                                           std::optional<std::uint32_t> limit);

}  // namespace commands
}  // namespace kiv::app
