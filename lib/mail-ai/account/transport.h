// The HTTP port of the AI back end: its own calls to the account service
// and the managed AI service (not the core's model requests). Every
// operation retries by one fixed policy and turns every unsuccessful
// outcome into one `TransportError`; a 2xx body is never looked into.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_value.h"
#include "platform/async_runtime.h"
#include "platform/http_client.h"

namespace kiv::ai {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct TransportError {
  enum class Kind : std::uint8_t { unauthorized, rate_limited, timeout, network, status, service };
  Kind kind = Kind::network;
  std::optional<std::uint64_t> retry_after;  // rate_limited
  std::string message;                       // network, service
  std::uint16_t status = 0;                  // status
  std::string body;                          // status, cleaned
  std::string code;                          // service

  static TransportError unauthorized() { return of(Kind::unauthorized); }
  static TransportError rate_limited(std::optional<std::uint64_t> after) {
    TransportError e = of(Kind::rate_limited);
    e.retry_after = after;
    return e;
  }
  static TransportError timeout() { return of(Kind::timeout); }
  static TransportError network(std::string message) {
    TransportError e = of(Kind::network);
    e.message = std::move(message);
    return e;
  }
  static TransportError http_status(std::uint16_t status, std::string body) {
    TransportError e = of(Kind::status);
    e.status = status;
    e.body = std::move(body);
    return e;
  }
  static TransportError service(std::string code, std::string message) {
    TransportError e = of(Kind::service);
    e.code = std::move(code);
    e.message = std::move(message);
    return e;
  }
  static TransportError of(Kind kind) {
    TransportError e;
    e.kind = kind;
    return e;
  }

  bool operator==(const TransportError&) const = default;
};

struct TransportTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds read{20'000};
};

struct RetryPolicy {
  std::chrono::milliseconds base_delay{500};
  std::uint32_t max_attempts = 3;
};

// The pause between attempts; the runtime's timer unless a test counts them.
using Sleeper = std::function<platform::Task<void>(std::chrono::steady_clock::duration)>;

// Seconds of a "Retry-After" value in delta-seconds form; none otherwise.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);
// Control characters become spaces, the ends are trimmed, and a text longer
// than 300 characters is cut to 300 plus "…".
std::string clean_error_text(std::string_view text);
// An unsuccessful status with its Retry-After and body text.
TransportError classify_status(std::uint16_t status, std::optional<std::uint64_t> retry_after,
                               std::string_view text);
// A failure of the HTTP client.
TransportError map_client_error(const platform::HttpError& error);
// Whether a failed attempt may be tried again.
bool is_retryable(const TransportError& error);
// The pause after `attempt` (from 1): base × 2^min(attempt − 1, 6).
std::chrono::steady_clock::duration retry_pause(const RetryPolicy& policy, std::uint32_t attempt);

// The body of an unsuccessful answer as text, by the charset its
// Content-Type names (UTF-8 when none).
std::string error_body_text(const platform::HttpResponse& response);

// Runs `attempt` until it succeeds, fails for good or has used the policy's
// attempts, sleeping between attempts.
template <class T>
platform::Task<std::expected<T, TransportError>> send_with_retry(
    std::function<platform::Task<std::expected<T, TransportError>>()> attempt,
    const RetryPolicy& policy, const Sleeper& sleep) {
  std::uint32_t number = 1;
  while (true) {
    auto result = co_await attempt();
    if (result || number >= policy.max_attempts || !is_retryable(result.error())) co_return result;
    co_await sleep(retry_pause(policy, number));
    ++number;
  }
}

// One item of a streamed answer: a chunk, or the one error that ends it.
using ChunkItem = std::variant<std::string, TransportError>;

// The bounded channel between a streamed answer's reader and its receiver.
class ChunkChannel {
 public:
  static constexpr std::size_t kCapacity = 16;
  // Blocks while 16 items wait; false once the receiver is gone.
  bool push(ChunkItem item);
  void close();
  // Blocks until an item or the end; none at the end.
  std::optional<ChunkItem> pop();
  void drop_receiver();
  bool receiver_dropped() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ChunkItem> items_;
  bool closed_ = false;
  bool dropped_ = false;
};

class ChunkReceiver {
 public:
  ChunkReceiver(std::shared_ptr<ChunkChannel> channel, platform::AsyncRuntime& runtime)
      : channel_(std::move(channel)), runtime_(&runtime) {}
  ChunkReceiver(ChunkReceiver&&) noexcept = default;
  ChunkReceiver& operator=(ChunkReceiver&&) noexcept = default;
  ~ChunkReceiver();

  // The next item, none after the last.
  platform::Task<std::optional<ChunkItem>> next();

 private:
  std::shared_ptr<ChunkChannel> channel_;
  platform::AsyncRuntime* runtime_;
};

class AiHttpTransport {
 public:
  // Refused (start-up stops) when the client cannot be built with
  // redirects off and both limits.
  static std::expected<std::shared_ptr<AiHttpTransport>, std::string> create(
      platform::AsyncRuntime& runtime, TransportTimeouts timeouts, RetryPolicy retry,
      platform::HttpClientOptions client_options = {});

  platform::Task<std::expected<ChunkReceiver, TransportError>> stream_request(
      std::string url, HeaderList headers, json::Value body) const;
  // `cancel`, when given and it turns true, stops the exchange at its next
  // step (the connection closes) and ends it without a further attempt.
  platform::Task<std::expected<std::string, TransportError>> request(
      std::string url, HeaderList headers, json::Value body,
      const std::atomic<bool>* cancel = nullptr) const;
  platform::Task<std::expected<std::string, TransportError>> get_request(std::string url,
                                                                         HeaderList headers) const;

  const RetryPolicy& retry() const { return retry_; }
  void set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }
  platform::AsyncRuntime& runtime() const { return *runtime_; }

  AiHttpTransport(platform::AsyncRuntime& runtime, std::shared_ptr<platform::HttpClient> client,
                  RetryPolicy retry);

 private:
  platform::Task<std::expected<std::string, TransportError>> whole(
      platform::HttpRequest request) const;

  platform::AsyncRuntime* runtime_;
  std::shared_ptr<platform::HttpClient> client_;
  RetryPolicy retry_;
  Sleeper sleeper_;
};

// The request an attempt sends: for a POST the JSON body and one
// "Content-Type: application/json" unless the caller gave that very pair;
// then the caller's headers in order.
platform::HttpRequest build_attempt(std::string_view method, const std::string& url,
                                    const HeaderList& headers, const json::Value* body);

}  // namespace kiv::ai
