// The process-wide record of embedding work: the semantic index's job
// counters and the queue of messages waiting for an embedding. It sits low
// so that the sync pass can queue new mail without reaching up into the AI
// commands (ai/search/embed_index.h) that report on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kiv::app {

// One per process, created on first use and never reset. Nothing here runs
// embedding jobs; a job would own the counters and the cancel flag.
struct EmbedIndexState {
  std::atomic<std::uint32_t> jobId{0};
  std::atomic<std::uint32_t> done{0};
  std::atomic<std::uint32_t> total{0};
  std::atomic<bool> running{false};
  std::mutex cancel_mutex;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::mutex last_error_mutex;
  std::string lastError;
  // Message ids waiting for an embedding; the set keeps each queued once.
  // Take the queue mutex first.
  std::mutex queue_mutex;
  std::deque<std::string> queue;
  std::mutex queued_mutex;
  std::set<std::string> queued;
};
EmbedIndexState& embed_index_state();

// Puts new messages in line for an embedding, in the given order, each id
// at most once over the life of the process.
void queue_for_embedding(EmbedIndexState& index, const std::vector<std::string>& message_ids);

}  // namespace kiv::app
