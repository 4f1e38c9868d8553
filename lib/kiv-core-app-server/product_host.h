// How the session runtime reaches the host: the provider transport
// ("product/transport@send") and the tool dispatch ("product/tool@dispatch").
// Both go through `call_host`; both collapse every failed exchange into
// `Unanswered` (the turn runner tells a cancelled turn by its cancel flag).
//
// The runtime holds the two interfaces; `ProductHost` implements both over
// the process's HostRpc and CallbackRegistry, and tests may put fakes in
// their place.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "base/json_value.h"
#include "kiv-core-app-server/contract_records.h"
#include "kiv-core-app-server/host_rpc.h"
#include "kiv-core-app-server/product_failure.h"

namespace kiv::core {

// One send of one provider request.
struct TransportRequest {
  std::string origin;
  std::string product;
  std::string environment;
  std::string principal;
  std::string operation;  // "tool_session" or "single"
  std::string resource;
  std::string session_id;
  uint64_t epoch = 0;
  AuthorizationKind authorization = AuthorizationKind::managed;
  std::string idempotency_key;  // the same for every attempt of one request
  std::string wire_path;
  json::Value body;
  std::map<std::string, std::string> headers;
  ResponseMode response_mode = ResponseMode::json;
  uint64_t timeout_ms = 0;
  uint32_t attempt = 1;
};

struct TransportComplete {
  WireResponse response;  // any status; judged by the turn runner
};
struct TransportPendingUnknown {
  std::string request_ref;
};
struct TransportRejected {
  ProviderFailure failure;
};
struct Unanswered {};

using TransportReply =
    std::variant<TransportComplete, TransportPendingUnknown, TransportRejected, Unanswered>;

struct ToolDispatchRequest {
  ProductScope scope;
  std::string session_id;
  std::string call_id;
  std::string tool;
  std::string dispatch_id;
  json::Value arguments;
  uint64_t timeout_ms = 0;
};

struct ToolSucceeded {
  json::Value result;  // null when the host sent none
};
struct ToolFailed {
  std::string reason;  // "domain tool failed" when the host gave no string
};
struct ToolDenied {};

using ToolDispatchResult = std::variant<ToolSucceeded, ToolFailed, ToolDenied, Unanswered>;

class ProviderTransport {
 public:
  virtual ~ProviderTransport() = default;
  // Blocks for at most the request's timeout.
  virtual TransportReply send(const TransportRequest& request, const CancelFlag& cancel) = 0;
};

class ToolDispatcher {
 public:
  virtual ~ToolDispatcher() = default;
  virtual ToolDispatchResult dispatch(const ToolDispatchRequest& request,
                                      const CancelFlag& cancel) = 0;
};

// "<idempotency key>:attempt:<attempt>".
std::string transport_reference(const TransportRequest& request);

// The params of the two requests, members in ascending key order.
json::Value transport_params(const TransportRequest& request);
json::Value tool_dispatch_params(const ToolDispatchRequest& request);

// How the host's result is read.
TransportReply classify_transport_result(const json::Value& result);
ToolDispatchResult classify_tool_result(const json::Value& result);

TransportReply send_via_host_transport(HostRpc& rpc, CallbackRegistry& registry,
                                       const TransportRequest& request, const CancelFlag& cancel);
ToolDispatchResult dispatch_host_tool(HostRpc& rpc, CallbackRegistry& registry,
                                      const ToolDispatchRequest& request, const CancelFlag& cancel);

class ProductHost final : public ProviderTransport, public ToolDispatcher {
 public:
  ProductHost(std::shared_ptr<HostRpc> rpc, std::shared_ptr<CallbackRegistry> registry)
      : rpc_(std::move(rpc)), registry_(std::move(registry)) {}

  TransportReply send(const TransportRequest& request, const CancelFlag& cancel) override {
    return send_via_host_transport(*rpc_, *registry_, request, cancel);
  }
  ToolDispatchResult dispatch(const ToolDispatchRequest& request,
                              const CancelFlag& cancel) override {
    return dispatch_host_tool(*rpc_, *registry_, request, cancel);
  }

 private:
  std::shared_ptr<HostRpc> rpc_;
  std::shared_ptr<CallbackRegistry> registry_;
};

}  // namespace kiv::core
