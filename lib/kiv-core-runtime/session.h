// A session: what every product call of one model operation shares (scope,
// origin, provider settings, authorization, tools with compiled schemas,
// limits, host handles), the builder that checks and assembles it, and the
// table of open sessions with its epoch fence.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kiv-core-app-server/contract_records.h"
#include "kiv-core-app-server/host_rpc.h"
#include "kiv-core-app-server/product_failure.h"
#include "kiv-core-app-server/product_host.h"
#include "kiv-core-app-server/product_pack.h"
#include "kiv-core-runtime/token_estimator.h"
#include "kiv-core-tools/tool_registry.h"

namespace kiv::runtime {

struct SessionPorts {
  std::shared_ptr<core::ProviderTransport> transport;
  std::shared_ptr<core::ToolDispatcher> tool_dispatcher;
  std::shared_ptr<const TokenEstimator> token_estimator;
  std::shared_ptr<core::CancelFlag> cancelled;
};

struct ProductSession {
  std::string session_id;
  core::ProductScope scope;
  std::string origin;
  core::ProductPack pack;
  std::vector<core::ProductToolDeclaration> tools;
  core::WireConfig provider;
  tools::ToolRegistry registry;
  SessionPorts ports;
  core::EffectiveLimits limits;
  core::ProductProfile profile = core::ProductProfile::mail;
  core::AuthorizationKind authorization = core::AuthorizationKind::managed;

  bool cancelled() const { return ports.cancelled->load(); }
  void cancel() const { ports.cancelled->store(true); }
  // 1 for the first provider request of the session; never reset.
  std::uint64_t next_request_number();

 private:
  std::mutex sequence_lock_;
  std::uint64_t request_sequence_ = 0;
};

using SharedSession = std::shared_ptr<ProductSession>;

// Whether the origin is an http(s) URL given as its own canonical origin
// (lower-case host, no default port, no user, path, query or fragment),
// optionally followed by any number of "/".
bool is_canonical_origin(std::string_view origin);

// Every check of a new session, then the registry, the id and the pack.
// Refusals: OutsideScope, ToolNotGranted, PackRejected.
std::expected<SharedSession, core::ProductFailure> build_session(core::SessionOpenParams params,
                                                                 core::ProductProfile profile,
                                                                 SessionPorts ports,
                                                                 core::EffectiveLimits limits);

// ["product","environment","principal","resource"] as compact JSON.
std::string scope_key(const core::ProductScope& scope);

class SessionTable {
 public:
  // Registers the session, superseding the open sessions of its scope with
  // a lower epoch (their flags set, their callbacks forgotten). StaleEpoch
  // when a higher epoch was accepted for the scope before.
  std::expected<std::string, core::ProductFailure> register_session(
      SharedSession session, core::CallbackRegistry& callbacks);

  // Closes the session when its id and whole scope match.
  bool close_session(std::string_view session_id, const core::ProductScope& scope,
                     core::CallbackRegistry& callbacks);

  // The open, uncancelled session with this id and exactly this scope.
  SharedSession find_call_session(std::string_view session_id, const core::ProductScope& scope);

  // Runs `record` under the table's lock when the session is open, not
  // cancelled and has this epoch.
  bool with_open_session(std::string_view session_id, std::uint64_t epoch,
                         const std::function<void()>& record);

  std::size_t open_count();

 private:
  void drop_locked(const SharedSession& session, core::CallbackRegistry& callbacks);

  std::mutex lock_;
  std::unordered_map<std::string, SharedSession> open_;
  std::unordered_map<std::string, std::uint64_t> latest_epochs_;
};

}  // namespace kiv::runtime
