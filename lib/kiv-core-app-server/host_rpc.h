// The core's own requests to the host ("product/transport@send",
// "product/tool@dispatch"): the shared state that joins a waiting caller to
// the RPC loop, the blocking `call_host` with its deadline and cancel flag,
// the "callback" object every such request carries and the host echoes, and
// the registry of callbacks the loop has written.
//
// A caller (a product-call worker thread):
//   json::Value params = ...;                        // with params["callback"]
//   params["callback"] = make_host_callback(session_id, epoch, reference);
//   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
//   auto result = call_host(rpc, "product/tool@dispatch", std::move(params), cancel, deadline);
//   forget_callbacks(registry, reference);           // whatever the result
//
// The loop takes `take_outbound()` once, forwards each queued Request,
// writes it only when `is_pending(id)` and the session check pass, and hands
// replies back through `take_pending(id)`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "base/json_value.h"
#include "kiv-core-app-server/channel.h"
#include "kiv-core-app-server/envelope.h"

namespace kiv::core {

// Set when the session is closed, cancelled or superseded; read without a lock.
using CancelFlag = std::atomic<bool>;

struct HostError {
  int64_t code = 0;
  std::string message;
};

// The loop's answer to a waiting call: the reply's "result" as received
// (null when absent), or its error's code and message.
using HostReply = std::variant<json::Value, HostError>;

inline constexpr uint64_t kFirstHostRequestId = 1000000001;

class HostRpc {
 public:
  HostRpc();
  HostRpc(const HostRpc&) = delete;
  HostRpc& operator=(const HostRpc&) = delete;

  // The receiving end of the outbound requests, once ("host rpc outbound").
  std::optional<Receiver<Request>> take_outbound();

  // Pending calls ("host rpc pending"), never held with another lock.
  bool is_pending(uint64_t id);
  std::optional<Sender<HostReply>> take_pending(uint64_t id);

 private:
  friend std::expected<json::Value, std::string> call_host(HostRpc&, std::string_view, json::Value,
                                                           const CancelFlag&,
                                                           std::chrono::steady_clock::time_point);
  void add_pending(uint64_t id, Sender<HostReply> reply);
  void remove_pending(uint64_t id);

  Sender<Request> outbound_;
  std::mutex outbound_lock_;
  std::optional<Receiver<Request>> outbound_slot_;
  std::mutex pending_lock_;
  std::unordered_map<uint64_t, Sender<HostReply>> pending_;
  std::atomic<uint64_t> next_id_{kFirstHostRequestId};
};

// Request id -> the callback written with that request.
class CallbackRegistry {
 public:
  void record(uint64_t id, json::Value callback);
  // Removes and returns the entry when it equals the echoed callback (JSON
  // value equality: member order aside, integers never equal fractions).
  bool take_matching(uint64_t id, const json::Value& echoed);
  // Removes every entry whose "reference" member is this string.
  void forget_reference(std::string_view reference);
  // Removes every entry whose "session_id" member is this string (a session
  // closed, cancelled or superseded).
  void forget_session(std::string_view session_id);
  size_t size();

 private:
  void forget_where(std::string_view member, std::string_view value);

  std::mutex lock_;
  std::unordered_map<uint64_t, json::Value> entries_;
};

// Sends one request to the host and waits for its reply: the reply's result,
// or one of "IDE host request channel is closed", "turn cancelled while
// waiting for the IDE host", "IDE host response deadline exceeded", "IDE host
// response channel closed", "IDE host error <code>: <message>". The cancel
// flag is looked at before every wait of at most 200 milliseconds.
std::expected<json::Value, std::string> call_host(HostRpc& rpc, std::string_view method,
                                                  json::Value params, const CancelFlag& cancel,
                                                  std::chrono::steady_clock::time_point deadline);

// {"epoch", "reference", "session_id"}.
json::Value make_host_callback(std::string_view session_id, uint64_t epoch,
                               std::string_view reference);

void forget_callbacks(CallbackRegistry& registry, std::string_view reference);

// JSON value equality as the reply routing needs it: same type and value at
// every depth, objects as sets of members, an integer never equal to a
// number written with a fraction or an exponent.
bool json_values_equal(const json::Value& a, const json::Value& b);

}  // namespace kiv::core
