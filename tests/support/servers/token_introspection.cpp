/*
 * Answers over HTTP whether a posted token is known and, if so, to which user it belongs. start()
 * registers the handler, binds a loopback port and then serves from a thread of its own. grant()
 * and asked() run on the caller's side while the handler uses the same map and list, so one mutex
 * guards both.
 */
#include "tests/support/servers/token_introspection.h"

#include <httplib.h>

#include <chrono>

#include "base/json.h"

namespace kiv::testing {

TokenIntrospectionServer::TokenIntrospectionServer()
    : server_(std::make_unique<httplib::Server>()) {}

TokenIntrospectionServer::~TokenIntrospectionServer() {
  // Stopping comes first, since the thread ends only when listening does. When start() fails to
  // bind there is no thread to join.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::expected<std::unique_ptr<TokenIntrospectionServer>, std::string>
TokenIntrospectionServer::start() {
  std::unique_ptr<TokenIntrospectionServer> self(new TokenIntrospectionServer());
  // The handler keeps this plain pointer; it stays valid when the unique_ptr is moved, and the
  // destructor joins the thread before the members go.
  auto* raw = self.get();
  raw->server_->Post(
      "/introspect", [raw](const httplib::Request& request, httplib::Response& response) {
        // A request without the parameter is recorded as an empty token.
        std::string token = request.has_param("token") ? request.get_param_value("token") : "";
        json::Value answer = json::Value::object();
        {
          std::lock_guard held(raw->mutex_);
          raw->asked_.push_back(token);
          auto found = raw->users_by_token_.find(token);
          answer["active"] = found != raw->users_by_token_.end();
          if (found != raw->users_by_token_.end()) answer["email"] = found->second;
        }
        response.set_content(json::write_ordered(answer), "application/json");
      });
  // Binding before the thread starts lets port_ be set before anything is served.
  const int port = raw->server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return std::unexpected(std::string("introspection server: no loopback port"));
  raw->port_ = static_cast<std::uint16_t>(port);
  raw->thread_ = std::thread([raw] { raw->server_->listen_after_bind(); });
  // Waits at most 500 times 10 ms, about five seconds, so callers get a server that is already
  // running.
  for (int i = 0; i < 500 && !raw->server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!raw->server_->is_running())
    return std::unexpected(std::string("introspection server did not start"));
  return self;
}

void TokenIntrospectionServer::grant(std::string token, std::string user) {
  std::lock_guard held(mutex_);
  users_by_token_[std::move(token)] = std::move(user);
}

std::string TokenIntrospectionServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/introspect";
}

std::vector<std::string> TokenIntrospectionServer::asked() const {
  std::lock_guard held(mutex_);
  return asked_;
}

}  // namespace kiv::testing
