// An OAuth 2.0 token-introspection endpoint on 127.0.0.1 (plain HTTP) for
// Dovecot's oauth2 passdb: POST "token=<access token>" answers
// {"active":true,"email":<user>} for a token it was told of, else
// {"active":false}. It runs on a thread of its own until destroyed.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace kiv::testing {

class TokenIntrospectionServer {
 public:
  static std::expected<std::unique_ptr<TokenIntrospectionServer>, std::string> start();
  ~TokenIntrospectionServer();
  TokenIntrospectionServer(const TokenIntrospectionServer&) = delete;
  TokenIntrospectionServer& operator=(const TokenIntrospectionServer&) = delete;

  // `token` stands for `user` from now on.
  void grant(std::string token, std::string user);
  // Where Dovecot posts, e.g. "http://127.0.0.1:4711/introspect".
  std::string url() const;
  // Every token asked about, in order.
  std::vector<std::string> asked() const;

 private:
  TokenIntrospectionServer();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> users_by_token_;
  std::vector<std::string> asked_;
};

}  // namespace kiv::testing
