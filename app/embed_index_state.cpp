/*
 * Provides the shared index record and feeds its queue: an id is appended only if inserting it
 * into `queued` succeeds, so a, b, a adds a and b.
 */
#include "app/embed_index_state.h"

namespace kiv::app {

EmbedIndexState& embed_index_state() {
  static EmbedIndexState index;
  return index;
}

void queue_for_embedding(EmbedIndexState& index, const std::vector<std::string>& message_ids) {
  std::lock_guard queue_held(index.queue_mutex);
  std::lock_guard set_held(index.queued_mutex);
  for (const auto& id : message_ids)
    if (index.queued.insert(id).second) index.queue.push_back(id);
}

}  // namespace kiv::app
