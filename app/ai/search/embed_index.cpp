/*
 * Works out how usable the semantic index is by comparing the rows of messages with the vectors
 * stored for the current model. The rebuild half reads a process-wide record: the progress and
 * cancel commands both answer with a fresh snapshot of it, and the rebuild command itself refuses
 * without touching any state. Failures while counting end up as zeros or empty lists, so the
 * status command has no failure reply.
 */
#include "app/ai/search/embed_index.h"

#include <algorithm>
#include <utility>

#include "mail-core/store/mail_store.h"

namespace kiv::app {
namespace {

// A count query's value; any failure (or a count below 1) is 0.
std::uint32_t count_rows(const store::MailStore& store, std::string_view sql,
                         std::optional<std::string_view> param) {
  auto stmt = store::prepare(store, sql);
  if (!stmt) return 0;
  if (param) stmt->bind_text(1, *param);
  auto row = store::first_row(*stmt, [](store::Statement& s) { return s.integer(0); });
  // The outer test catches a failed step, the inner one a query that gave no row.
  if (!row || !*row || **row < 1) return 0;
  // Capped before the narrowing cast: a count of 4294967296 becomes 4294967295, where a bare cast
  // would wrap to 0.
  return static_cast<std::uint32_t>(std::min<std::int64_t>(**row, UINT32_MAX));
}

// Every model name present, in the grouping query's order; nothing on any
// failure.
std::vector<std::string> present_models(const store::MailStore& store) {
  auto stmt = store::prepare(store, "SELECT model, COUNT(*) FROM ai_vectors GROUP BY model");
  if (!stmt) return {};
  auto rows = store::collect_rows(*stmt, [](store::Statement& s) {
    (void)s.integer(1);
    return s.text(0);
  });
  if (!rows) return {};
  return std::move(*rows);
}

}  // namespace

std::string_view semantic_index_state_name(SemanticIndexState state) {
  switch (state) {
    case SemanticIndexState::noEndpoint:
      return "noEndpoint";
    case SemanticIndexState::empty:
      return "empty";
    case SemanticIndexState::partial:
      return "partial";
    case SemanticIndexState::ready:
      return "ready";
    case SemanticIndexState::staleModel:
      return "staleModel";
  }
  return "noEndpoint";
}

json::Value semantic_index_status_to_json(const SemanticIndexStatus& status) {
  json::Value v = json::Value::object();
  v["model"] = status.model ? json::Value(*status.model) : json::Value(nullptr);
  v["state"] = semantic_index_state_name(status.state);
  v["indexed"] = status.indexed;
  v["total"] = status.total;
  v["otherModels"] = status.otherModels;
  return v;
}

SemanticIndexStatus read_semantic_index_counts(AppState& state) {
  SemanticIndexStatus status;
  status.model = state.ai_hooks->default_none_hook();
  std::vector<std::string> names;
  {
    auto store = state.store.lock();
    // Here the model may already be set while the state is still noEndpoint, so callers must go by
    // the state and not by the model alone.
    if (!store) return status;
    status.total = count_rows(**store, "SELECT COUNT(*) FROM messages", std::nullopt);
    if (status.model) {
      status.indexed =
          count_rows(**store, "SELECT COUNT(*) FROM ai_vectors WHERE model=?1", *status.model);
    }
    names = present_models(**store);
  }
  // Without a current model every stored model counts as another one, and the state keeps its
  // default, noEndpoint.
  if (!status.model) {
    status.otherModels = std::move(names);
    return status;
  }
  std::erase(names, *status.model);
  status.otherModels = std::move(names);
  // With 100 messages, 40 vectors give partial and 100 give ready. With no vectors for this model,
  // the names left after the erase decide: none means empty, some means staleModel.
  if (status.indexed > 0) {
    status.state =
        status.indexed < status.total ? SemanticIndexState::partial : SemanticIndexState::ready;
  } else {
    status.state =
        status.otherModels.empty() ? SemanticIndexState::empty : SemanticIndexState::staleModel;
  }
  return status;
}

// The values are read one after another and the two mutexes are held in turn, so fields of one
// snapshot can stem from slightly different moments.
RebuildStatus snapshot_rebuild_progress(EmbedIndexState& index) {
  RebuildStatus status;
  status.jobId = index.jobId.load();
  status.done = index.done.load();
  status.total = index.total.load();
  status.running = index.running.load();
  {
    std::lock_guard held(index.cancel_mutex);
    // The flag may be null, which reads as not cancelled; the mutex spans both the null test and
    // the load.
    status.cancelled = index.cancel && index.cancel->load();
  }
  {
    std::lock_guard held(index.last_error_mutex);
    status.lastError = index.lastError;
  }
  return status;
}

json::Value rebuild_status_to_json(const RebuildStatus& status) {
  json::Value v = json::Value::object();
  v["jobId"] = status.jobId;
  v["done"] = status.done;
  v["total"] = status.total;
  v["running"] = status.running;
  v["cancelled"] = status.cancelled;
  v["lastError"] = status.lastError;
  return v;
}

namespace commands {

Envelope ai_semantic_status(AppState& state) {
  return Envelope::success(semantic_index_status_to_json(read_semantic_index_counts(state)));
}

Envelope ai_rebuild_index(AppState& state) {
  (void)state;
  return Envelope::failure(AppError(ai::kAiNotAvailable, kRebuildClosedMessage));
}

Envelope ai_rebuild_cancel() {
  EmbedIndexState& index = embed_index_state();
  {
    // This scope must close before the snapshot below, which locks the same mutex again.
    std::lock_guard held(index.cancel_mutex);
    if (index.cancel) index.cancel->store(true);
  }
  return Envelope::success(rebuild_status_to_json(snapshot_rebuild_progress(index)));
}

Envelope ai_rebuild_progress() {
  return Envelope::success(rebuild_status_to_json(snapshot_rebuild_progress(embed_index_state())));
}

}  // namespace commands
}  // namespace kiv::app
