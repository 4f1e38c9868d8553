// In-process stand-ins for the host: a scripted provider transport and tool
// dispatcher that record what the runtime sent them.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kiv-core-app-server/product_host.h"
#include "kiv-core-runtime/session.h"

namespace kiv::runtime::testing {

// Answers from a queue and keeps a copy of each request for the test to inspect. Nothing here is
// locked, so only one thread at a time may use it. The cancel flag is ignored; a test that wants a
// cancelled outcome has to script it.
class ScriptedTransport final : public core::ProviderTransport {
 public:
  // Each send takes the next reply; with none left it answers Unanswered.
  std::deque<core::TransportReply> replies;
  std::vector<core::TransportRequest> sent;
  // Runs before each reply is taken (to cancel a session mid-call, say).
  std::function<void(const core::TransportRequest&)> on_send;

  core::TransportReply send(const core::TransportRequest& request,
                            const core::CancelFlag&) override {
    sent.push_back(request);
    // The request is already recorded and the queue not yet looked at, so the hook can read the
    // request in sent and may still add the reply to be taken.
    if (on_send) on_send(request);
    if (replies.empty()) return core::Unanswered{};
    auto reply = std::move(replies.front());
    replies.pop_front();
    return reply;
  }
};

// The tool side of the same scheme: record the request, run the hook, then take the next result,
// or answer Unanswered when none is left.
class ScriptedDispatcher final : public core::ToolDispatcher {
 public:
  std::deque<core::ToolDispatchResult> results;
  std::vector<core::ToolDispatchRequest> sent;
  std::function<void(const core::ToolDispatchRequest&)> on_dispatch;

  core::ToolDispatchResult dispatch(const core::ToolDispatchRequest& request,
                                    const core::CancelFlag&) override {
    sent.push_back(request);
    if (on_dispatch) on_dispatch(request);
    if (results.empty()) return core::Unanswered{};
    auto result = std::move(results.front());
    results.pop_front();
    return result;
  }
};

inline core::TransportReply complete(std::uint16_t status, std::string body,
                                     core::ResponseMode mode = core::ResponseMode::json) {
  return core::TransportComplete{core::WireResponse{status, mode, std::move(body)}};
}

// An OpenAI-compatible chat completion with text, optional tool calls and usage.
std::string chat_reply(const std::string& text, const std::string& tool_calls_json = "",
                       int prompt = 10, int completion = 5);

// Only the epoch varies, so scopes made here compete with each other in a session table.
inline core::ProductScope mail_scope(std::uint64_t epoch = 1) {
  return core::ProductScope{"mail", "prod", "user-1", "mailbox-1", epoch};
}

// Sessions opened from one fixture share its transport and dispatcher, so their requests land in
// the same lists.
struct SessionFixture {
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<ScriptedDispatcher> dispatcher = std::make_shared<ScriptedDispatcher>();

  SessionPorts ports() const {
    // The cancel flag is new on each call, so sessions can be cancelled one by one.
    return SessionPorts{transport, dispatcher, std::make_shared<CharWordEstimator>(),
                        std::make_shared<core::CancelFlag>(false)};
  }
  // Valid params for the mail profile with no tools; tests change the field they care about.
  core::SessionOpenParams params(core::WireProtocol protocol = core::WireProtocol::openai_chat,
                                 core::ResponseMode mode = core::ResponseMode::json) const {
    core::SessionOpenParams p;
    p.scope = mail_scope();
    p.origin = "https://api.example.com";
    p.provider = core::WireConfig{protocol, "test-model", mode};
    p.authorization = core::AuthorizationKind::byok;
    return p;
  }
  SharedSession open(core::SessionOpenParams p, core::EffectiveLimits limits = {}) const {
    auto session = build_session(std::move(p), core::ProductProfile::mail, ports(), limits);
    // A refusal becomes a null pointer and its reason is lost; tests that check the reason call
    // build_session themselves.
    return session ? *session : nullptr;
  }
};

}  // namespace kiv::runtime::testing
