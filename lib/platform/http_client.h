// One HTTP request over libcurl (HTTP/1.1 and HTTP/2, TLS with the system
// trust store and host-name checks always on). Redirects are never
// followed, no "Expect: 100-continue" is sent; the answer body is read with
// a size limit, so an endless body cannot grow memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv::platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Names and values with CR, LF or NUL are refused (kind setup) before
  // anything is sent; an empty value goes out as an empty header.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent with any method when not empty; a POST always sends it.
  std::string body;
  // When set and it turns true, the transfer stops at its next step (within
  // about a second even while nothing arrives); the call then ends with
  // `cancelled` set.
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpOptions {
  // "http://host:port" of a CONNECT proxy; none: no proxy at all (the
  // environment's proxy variables are not read either, unless
  // `environment_proxy` says so).
  std::optional<std::string> proxy;
  // Without `proxy`: use the environment's http_proxy, https_proxy,
  // all_proxy and no_proxy, except for a loopback host, which is always
  // reached directly.
  bool environment_proxy = false;
  bool https_only = true;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{45'000};  // sending to the end of the body
  std::size_t max_body = 1'048'576;
  // False: the body of an answer whose status lies outside 200-299 is not
  // read; the answer comes back at once with its status and an empty body.
  bool read_error_body = true;
  // Trust only this CA instead of the system store (tests).
  std::optional<std::filesystem::path> ca_file;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // The final response's header fields in the order received, names as
  // sent, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first field of that name (ASCII case ignored).
  const std::string* header(std::string_view name) const;
};

struct HttpError {
  enum class Kind {
    setup,             // the client could not be configured (for example the proxy URL)
    no_answer,         // nothing came back: connection, TLS, time limit before the status
    body_too_large,    // the body went past max_body
    body_interrupted,  // the status came, the body broke off
  };
  Kind kind;
  std::string text;
  long status = 0;  // known for the two body kinds
  // A time limit ran out (connect, whole exchange or a read that waited too long).
  bool timed_out = false;
  // The request's cancel flag stopped it.
  bool cancelled = false;
  // No connection ever got the request: it failed before one was ready
  // (refused, name lookup, proxy, TLS handshake, connect time limit) or
  // before the transfer started. Otherwise some or all of the request may
  // have reached the server.
  bool never_connected = false;
  // The TLS handshake failed or the peer's certificate was not trusted.
  bool tls_failed = false;
};

std::expected<HttpResponse, HttpError> http_request(const HttpRequest& request,
                                                    const HttpOptions& options);

// `http_request` over kept libcurl handles, each with its live connection:
// a request takes an idle handle (libcurl reuses its connection when the
// request goes to the same host, port, proxy and TLS settings and the
// connection is still alive) or a new one, and gives it back afterwards.
// The owner keys one of these on whatever must never share a connection
// (an origin with its credentials, say). Safe from several threads at once:
// concurrent requests each have a handle of their own; at most `max_idle`
// are kept.
class KeptHttpConnections {
 public:
  explicit KeptHttpConnections(std::size_t max_idle = 4);
  KeptHttpConnections(const KeptHttpConnections&) = delete;
  KeptHttpConnections& operator=(const KeptHttpConnections&) = delete;
  ~KeptHttpConnections();

  // The same checks, limits, answers and error texts as `http_request`.
  std::expected<HttpResponse, HttpError> request(const HttpRequest& request,
                                                 const HttpOptions& options);

 private:
  struct Handle;
  const std::size_t max_idle_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by `mutex_`
};

// A client that keeps its connections (HTTP/2 over TLS where the server
// offers it) for the requests of its one owner. Safe to use from several
// threads at once; every call blocks its thread.
struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // The longest wait for any one read: the status line and header fields
  // as much as each piece of the body. No limit on the whole exchange.
  std::chrono::milliseconds read_timeout{20'000};
  std::size_t max_body = 16 * 1024 * 1024;
  bool https_only = true;
  // The environment's proxy variables, except for loopback hosts.
  bool environment_proxy = true;
  std::optional<std::filesystem::path> ca_file;
  // Each request from its start to the end of the body, besides the read
  // limit; none: no such limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries: the connection for
  // HOST:PORT goes to the other address while the URL, the Host field and
  // the certificate check keep HOST (tests reach built-in origins so).
  std::vector<std::string> connect_to;
};

class HttpClient {
 public:
  // Called once, when the final answer's status and header fields are in.
  using HeadCallback =
      std::function<void(long status, const std::vector<std::pair<std::string, std::string>>&)>;
  // Each piece of the body as the connection delivers it; false stops the
  // transfer (the call then ends with `body_interrupted`).
  using BodyCallback = std::function<bool(std::string_view)>;

  // Refused when libcurl cannot be set up with redirects off and both
  // limits: there is no fallback client.
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(HttpClientOptions options);

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Without `on_body` the body is collected into the response (up to
  // max_body); with it, the response's body stays empty.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request,
                                              const HeadCallback& on_head = {},
                                              const BodyCallback& on_body = {}) const;

  const HttpClientOptions& options() const { return options_; }

  struct Shared;

 private:
  HttpClient(HttpClientOptions options, std::unique_ptr<Shared> shared);
  HttpClientOptions options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace kiv::platform
