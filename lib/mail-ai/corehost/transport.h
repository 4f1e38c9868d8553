// The provider exchange the core asks for with "product/transport@send".
// The core builds the request; the host pins the origin, admits only the
// provider paths and two core headers, adds the credentials, performs one
// POST and answers with the status and whole body, or with a rejected or
// uncertain outcome. Every outcome is journalled before it is answered.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "mail-ai/corehost/config.h"
#include "mail-ai/corehost/connection.h"
#include "mail-ai/corehost/dispatch.h"
#include "mail-ai/corehost/journal.h"

namespace kiv::ai {

// A one-message channel from a transport worker to the waiting dispatcher.
class ReplyChannel {
 public:
  void send(json::Value reply);
  void close();  // the sender is gone
  // The message, or nullopt after `limit` (`closed` tells a closed channel).
  std::optional<json::Value> wait_for(std::chrono::milliseconds limit, bool& closed);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<json::Value> message_;
  bool closed_ = false;
};

struct TransportRequest {
  FactRecord fact;  // already journalled as dispatched
  std::shared_ptr<ReplyChannel> reply;
  CoreHostConfig host_config;
  std::shared_ptr<ExecutionJournal> journal;
  std::string path;
  std::string response_mode;
  std::string body;
  std::string idempotency_key;
  json::Value pending_reply;
  std::shared_ptr<GuardedText> transport_slot;
  // Where an exchange that never reached the provider is noted.
  std::shared_ptr<UnsentExchanges> unsent;
  // Set by the waiting dispatcher when the core is gone: the exchange stops.
  std::shared_ptr<std::atomic<bool>> abort;
  std::uint64_t attempt = 1;
  std::uint64_t timeout_ms = 300'000;
  HeaderMap core_headers;
  // Bytes the answer frame adds around the reply (id, callback): a reply
  // that would not fit the core's frame limit is not confirmed.
  std::size_t frame_overhead = 0;
};

// Runs one exchange; sends exactly one reply and records the outcome once.
void transport_send(TransportRequest request);

// origin (trailing "/" removed) + "/" + base path (outer "/" removed) + "/" + path.
std::string join_provider_url(std::string_view origin, std::string_view base_path,
                              std::string_view path);

// scheme://host[:port] of a URL, the port only when it is not the scheme's
// default, the host in lower case; nothing when it does not parse or has no host.
std::optional<std::string> pinned_origin_of(std::string_view url);

// The admission checks of a provider path, response mode and core headers.
bool provider_request_admitted(std::string_view path, std::string_view response_mode,
                               const HeaderMap& core_headers);

// The managed service's Idempotency-Key for a core key: a UUID-shaped
// SHA-1 of "kiv-managed-idempotency-v1", a zero byte and the key.
std::string managed_idempotency_key(std::string_view key);

}  // namespace kiv::ai
