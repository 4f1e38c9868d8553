// The state of the semantic index: the counts every semantic path consults
// before any vector work, the process-wide record of embedding work, and
// the four commands that report on them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/embed_index_state.h"
#include "app/envelope.h"

namespace kiv::app {

inline constexpr std::string_view kRebuildClosedMessage =
    "语义索引重建已随 AI 内核统一（方案 C）关闭";

enum class SemanticIndexState : std::uint8_t { noEndpoint, empty, partial, ready, staleModel };
std::string_view semantic_index_state_name(SemanticIndexState state);

struct SemanticIndexStatus {
  std::optional<std::string> model;
  SemanticIndexState state = SemanticIndexState::noEndpoint;
  std::uint32_t indexed = 0;
  std::uint32_t total = 0;
  std::vector<std::string> otherModels;

  bool operator==(const SemanticIndexStatus&) const = default;
};
json::Value semantic_index_status_to_json(const SemanticIndexStatus& status);

// Asks the AI back end for the model before taking the store lock; never
// fails (a failing count is 0, a poisoned lock is `noEndpoint`).
SemanticIndexStatus read_semantic_index_counts(AppState& state);

struct RebuildStatus {
  std::uint32_t jobId = 0;
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  bool running = false;
  bool cancelled = false;
  std::string lastError;
};
RebuildStatus snapshot_rebuild_progress(EmbedIndexState& index);
json::Value rebuild_status_to_json(const RebuildStatus& status);

namespace commands {

Envelope ai_semantic_status(AppState& state);
Envelope ai_rebuild_index(AppState& state);
Envelope ai_rebuild_cancel();
Envelope ai_rebuild_progress();

}  // namespace commands
}  // namespace kiv::app
