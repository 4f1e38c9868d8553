/*
 * Sends the back end's HTTP requests and folds their failures into TransportError. request and
 * get_request share whole, which repeats attempts and returns a complete body. stream_request
 * instead runs stream_attempt under send_with_retry and hands out a ChunkReceiver once a 2xx head
 * has arrived. From then on a blocking-pool worker pushes body pieces into a bounded ChunkChannel
 * while the receiver pops them. Retries therefore end at a successful head, and a body that breaks
 * off later is reported, not fetched again.
 */
#include "mail-ai/account/transport.h"

// g++ 12 at -O2 reports the Asio awaitable frames of the coroutines here as
// freed by a mismatched operator delete; the frame's new and delete are
// Asio's own pair, so the report is false.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/json.h"
#include "base/text.h"
#include "mail-core/content/charset.h"

namespace kiv::ai {
namespace {

constexpr std::size_t kCleanTextChars = 300;
// 1,048,576 bytes, applied to the error body of a streamed request; the piece that would pass it
// is refused.
constexpr std::size_t kErrorBodyCap = 1 << 20;

// The pointer refers into the given object and is valid only as long as that object. A member
// holding JSON null still gives a non-null pointer, so callers check the type too.
const json::Value* transport_member(const json::Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(std::string(name));
  return found == object.end() ? nullptr : &*found;
}

// The charset parameter of a Content-Type value, unquoted; empty when none.
std::string content_type_charset(std::string_view value) {
  std::size_t pos = 0;
  while ((pos = value.find(';', pos)) != std::string_view::npos) {
    ++pos;
    // For the last parameter find gives npos, and the oversized count makes substr take the rest.
    // From text/plain; charset="GBK" this yields charset="GBK", and the steps below reduce it to
    // GBK.
    std::string_view param = text::trim(value.substr(pos, value.find(';', pos) - pos));
    if (text::starts_with_ignore_ascii_case(param, "charset=")) {
      std::string_view v = text::trim(param.substr(8));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return {};
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// A request without a flag can never be cancelled. The flag is not owned, so it must stay alive
// until the exchange and its retries are over.
bool cancelled(const platform::HttpRequest& request) {
  return request.cancel && request.cancel->load(std::memory_order_acquire);
}

// Shared by the worker that runs the exchange and the job that waits for its head, and kept alive
// by whichever finishes last. The mutex guards the outcome fields; the channel has a lock of its
// own.
struct StreamAttempt {
  std::mutex mutex;
  std::condition_variable changed;
  bool head = false;  // a 2xx head arrived: the body goes to the channel
  bool done = false;
  long status = 0;
  platform::HttpResponse response;  // an unsuccessful answer, body as text
  std::optional<platform::HttpError> failure;
  std::shared_ptr<ChunkChannel> channel = std::make_shared<ChunkChannel>();
};

// A copy of the outcome taken under the lock, so the coroutine can read it without locking.
struct AttemptResult {
  bool streaming = false;
  long status = 0;
  platform::HttpResponse response;
  std::optional<platform::HttpError> failure;
};

TransportError unsuccessful(const platform::HttpResponse& response) {
  std::optional<std::uint64_t> after;
  if (const std::string* v = response.header("Retry-After")) after = parse_retry_after(*v);
  return classify_status(static_cast<std::uint16_t>(response.status), after,
                         error_body_text(response));
}

}  // namespace

// " +120 " gives 120, while "-1", "1.5" and the HTTP date form give none. A control or non-ASCII
// byte refuses the whole value, even at the ends, because this scan runs before the trimming.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return std::nullopt;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // from_chars takes no plus sign, so one is removed here. With "++5" the second plus fails the
  // digit check below.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t seconds = 0;
  // Digits alone can still overflow: 18446744073709551616, one past the largest 64-bit value,
  // gives none.
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return seconds;
}

std::string clean_error_text(std::string_view input) {
  // Repairing the bytes first lets the loop step through whole characters.
  const std::string valid = text::utf8_lossy(input);
  std::string replaced;
  replaced.reserve(valid.size());
  std::size_t pos = 0;
  while (pos < valid.size()) {
    std::size_t start = pos;
    auto c = text::next_char(valid, pos);
    if (!c) break;
    // Covers the C0 controls, DEL and the C1 controls. A space takes the place of each, so "a\nb"
    // becomes "a b" and the words stay apart.
    if (*c < 0x20 || (*c >= 0x7f && *c <= 0x9f)) {
      replaced.push_back(' ');
    } else {
      replaced.append(valid, start, pos - start);
    }
  }
  std::string trimmed(text::trim(replaced));
  // Counts characters, not bytes, after trimming, so no multi-byte character is split. A text of
  // exactly 300 stays as it is; one of 301 becomes 300 plus the ellipsis.
  if (text::char_count(trimmed) <= kCleanTextChars) return trimmed;
  std::string cut(text::take_chars(trimmed, kCleanTextChars));
  cut += "\u2026";
  return cut;
}

// The order of the checks decides the result. A 401 is settled before the body is looked at, but a
// KIV_ code with a string message outranks all other statuses. A 503 with
// {"error":{"code":"KIV_X","message":"no"}} thus becomes a service error and is not retried, while
// a plain 503 is.
TransportError classify_status(std::uint16_t status, std::optional<std::uint64_t> retry_after,
                               std::string_view text) {
  if (status == 401) return TransportError::unauthorized();
  if (auto parsed = json::parse_strict(text)) {
    const json::Value* error = transport_member(*parsed, "error");
    if (error && error->is_object()) {
      const json::Value* code = transport_member(*error, "code");
      const json::Value* message = transport_member(*error, "message");
      if (code && code->is_string() && message && message->is_string()) {
        const std::string& c = code->get_ref<const std::string&>();
        if (c.size() >= 4 && c.starts_with("KIV_")) {
          return TransportError::service(c, clean_error_text(message->get<std::string>()));
        }
      }
    }
  }
  if (status == 403) return TransportError::unauthorized();
  if (status == 429) return TransportError::rate_limited(retry_after);
  return TransportError::http_status(status, clean_error_text(text));
}

TransportError map_client_error(const platform::HttpError& error) {
  if (error.timed_out) return TransportError::timeout();
  return TransportError::network(error.text);
}

// A 429 without a KIV_ code arrives as rate_limited, so the status case needs only 408 and the 5xx
// range.
bool is_retryable(const TransportError& error) {
  switch (error.kind) {
    case TransportError::Kind::rate_limited:
    case TransportError::Kind::timeout:
    case TransportError::Kind::network:
      return true;
    case TransportError::Kind::status:
      return error.status == 408 || error.status >= 500;
    case TransportError::Kind::unauthorized:
    case TransportError::Kind::service:
      return false;
  }
  return false;
}

// With a base of 500 ms, attempts 1, 2 and 3 give 500, 1000 and 2000 ms, and from attempt 7 on it
// stays at 32000 ms. The Retry-After seconds play no part here.
std::chrono::steady_clock::duration retry_pause(const RetryPolicy& policy, std::uint32_t attempt) {
  using Duration = std::chrono::steady_clock::duration;
  const std::uint32_t k = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 6);
  const auto longest =
      std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count();
  const auto base = policy.base_delay.count();
  if (base < 0) return Duration::zero();
  // Compared before shifting, because base << k could overflow; a pause too long for the clock's
  // duration becomes the longest one it can hold.
  if (base > (longest >> k)) return Duration::max();
  return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(base << k));
}

std::string error_body_text(const platform::HttpResponse& response) {
  const std::string* type = response.header("Content-Type");
  const std::string charset = type ? content_type_charset(*type) : std::string();
  if (charset.empty()) return mail::repair_utf8(std::string_view(response.body));
  return mail::decode_charset_view(response.body, charset);
}

platform::HttpRequest build_attempt(std::string_view method, const std::string& url,
                                    const HeaderList& headers, const json::Value* body) {
  platform::HttpRequest request;
  request.method = std::string(method);
  request.url = url;
  // Stays empty for a request without a body, so a Content-Type given by the caller is then passed
  // on untouched.
  std::optional<std::pair<std::string, std::string>> own;
  if (body) {
    request.body = json::write_ordered(*body);
    own = {"Content-Type", "application/json"};
    request.headers.push_back(*own);
  }
  for (const auto& h : headers) {
    // The very pair the transport set goes out once; any other repeat goes out.
    if (own && text::equals_ignore_ascii_case(h.first, own->first) && h.second == own->second) {
      continue;
    }
    request.headers.push_back(h);
  }
  return request;
}

bool ChunkChannel::push(ChunkItem item) {
  std::unique_lock lock(mutex_);
  // The wait also ends on dropped_, or a writer facing a full queue would hang once nobody pops
  // any more.
  changed_.wait(lock, [&] { return dropped_ || items_.size() < kCapacity; });
  if (dropped_) return false;
  items_.push_back(std::move(item));
  // Readers and writers wait on the same condition variable, so waking just one could wake the
  // wrong side.
  changed_.notify_all();
  return true;
}

void ChunkChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

// Closing does not discard queued items: none is returned only when the queue is empty as well.
// Dropping the receiver does not end a waiting pop; the writer's close does.
std::optional<ChunkItem> ChunkChannel::pop() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  ChunkItem item = std::move(items_.front());
  items_.pop_front();
  changed_.notify_all();
  return item;
}

void ChunkChannel::drop_receiver() {
  std::lock_guard lock(mutex_);
  dropped_ = true;
  items_.clear();
  changed_.notify_all();
}

bool ChunkChannel::receiver_dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

// A moved-from receiver has a null channel and must not end the stream its successor reads.
ChunkReceiver::~ChunkReceiver() {
  if (channel_) channel_->drop_receiver();
}

platform::Task<std::optional<ChunkItem>> ChunkReceiver::next() {
  // The job holds its own share of the channel, so a pop still waiting on the pool outlives the
  // receiver.
  std::shared_ptr<ChunkChannel> channel = channel_;
  auto pop = [channel] { return channel->pop(); };
  co_return co_await runtime_->blocking(std::move(pop));
}

std::expected<std::shared_ptr<AiHttpTransport>, std::string> AiHttpTransport::create(
    platform::AsyncRuntime& runtime, TransportTimeouts timeouts, RetryPolicy retry,
    platform::HttpClientOptions client_options) {
  // The two limits replace whatever the given options held for them.
  client_options.connect_timeout = timeouts.connect;
  client_options.read_timeout = timeouts.read;
  auto client = platform::HttpClient::create(std::move(client_options));
  if (!client) return std::unexpected(std::move(client.error()));
  return std::make_shared<AiHttpTransport>(runtime, std::move(*client), retry);
}

AiHttpTransport::AiHttpTransport(platform::AsyncRuntime& runtime,
                                 std::shared_ptr<platform::HttpClient> client, RetryPolicy retry)
    : runtime_(&runtime),
      client_(std::move(client)),
      retry_(retry),
      sleeper_([](std::chrono::steady_clock::duration d) {
        return platform::AsyncRuntime::sleep_for(d);
      }) {}

// Reads retry_ and sleeper_ after suspensions, so the transport must outlive the task.
platform::Task<std::expected<std::string, TransportError>> AiHttpTransport::whole(
    platform::HttpRequest request) const {
  std::shared_ptr<platform::HttpClient> client = client_;
  std::uint32_t number = 1;
  while (true) {
    // Copies the request, since later attempts and the cancel checks still need it.
    auto send = [client, request] { return client->send(request); };
    auto sent = co_await runtime_->blocking(std::move(send));
    TransportError error;
    if (sent && is_success(sent->status)) co_return std::move(sent->body);
    if (sent) {
      error = unsuccessful(*sent);
    } else if (sent.error().status != 0) {
      if (is_success(sent.error().status)) {
        // The status said yes and the body broke off: not retried.
        co_return std::unexpected(sent.error().kind == platform::HttpError::Kind::body_too_large
                                      ? TransportError::network("body too large")
                                      : map_client_error(sent.error()));
      }
      // An unsuccessful status whose body broke off is judged by the status alone, without text or
      // headers: a 503 is tried again, a 404 is not.
      platform::HttpResponse head;
      head.status = sent.error().status;
      error = unsuccessful(head);
    } else {
      error = map_client_error(sent.error());
    }
    if (cancelled(request) || number >= retry_.max_attempts || !is_retryable(error)) {
      co_return std::unexpected(error);
    }
    co_await sleeper_(retry_pause(retry_, number));
    // The flag may have turned during the pause, which is not cut short; without this check one
    // more attempt would go out.
    if (cancelled(request)) co_return std::unexpected(TransportError::network("cancelled"));
    ++number;
  }
}

platform::Task<std::expected<std::string, TransportError>> AiHttpTransport::request(
    std::string url, HeaderList headers, json::Value body, const std::atomic<bool>* cancel) const {
  platform::HttpRequest request = build_attempt("POST", url, headers, &body);
  request.cancel = cancel;
  co_return co_await whole(std::move(request));
}

platform::Task<std::expected<std::string, TransportError>> AiHttpTransport::get_request(
    std::string url, HeaderList headers) const {
  co_return co_await whole(build_attempt("GET", url, headers, nullptr));
}

namespace {

// Makes one attempt with two pool jobs: one runs the exchange to its end, the other waits until
// there is a head to stream or a final failure.
platform::Task<std::expected<std::shared_ptr<ChunkChannel>, TransportError>> stream_attempt(
    platform::AsyncRuntime& runtime, std::shared_ptr<platform::HttpClient> client,
    platform::HttpRequest request) {
  auto attempt = std::make_shared<StreamAttempt>();
  runtime.spawn_blocking([attempt, client, request] {
    auto on_head = [attempt](long status, const HeaderList& headers) {
      std::lock_guard lock(attempt->mutex);
      attempt->status = status;
      attempt->response.status = status;
      attempt->response.headers = headers;
      // Only a 2xx head wakes the waiter early. For other statuses it waits for done, because the
      // error body is needed for classification.
      if (is_success(status)) {
        attempt->head = true;
        attempt->changed.notify_all();
      }
    };
    auto on_body = [attempt](std::string_view piece) {
      // Pushes without holding the attempt's mutex: a full channel blocks here, and the waiter
      // needs that mutex before a receiver can exist to drain it. The blocking also holds the
      // download to the receiver's pace.
      if (is_success(attempt->status)) return attempt->channel->push(std::string(piece));
      std::lock_guard lock(attempt->mutex);
      if (attempt->response.body.size() + piece.size() > kErrorBodyCap) return false;
      attempt->response.body.append(piece);
      return true;
    };
    auto sent = client->send(request, on_head, on_body);
    std::lock_guard lock(attempt->mutex);
    if (attempt->head) {
      if (!sent && !attempt->channel->receiver_dropped()) {
        attempt->channel->push(map_client_error(sent.error()));
      }
      attempt->channel->close();
    } else if (!sent) {
      attempt->failure = sent.error();
      // An error body that broke off is read as no text.
      if (sent.error().status != 0) attempt->response.body.clear();
    }
    attempt->done = true;
    attempt->changed.notify_all();
  });
  auto wait = [attempt] {
    std::unique_lock lock(attempt->mutex);
    attempt->changed.wait(lock, [&] { return attempt->head || attempt->done; });
    return AttemptResult{attempt->head, attempt->status, attempt->response, attempt->failure};
  };
  auto result = co_await runtime.blocking(std::move(wait));
  if (result.streaming) co_return attempt->channel;
  // Without a status no answer came, so the client's failure counts. With an unsuccessful status
  // that status decides, and the headers kept from on_head can still supply Retry-After.
  if (result.failure && result.status == 0) {
    co_return std::unexpected(map_client_error(*result.failure));
  }
  co_return std::unexpected(unsuccessful(result.response));
}

}  // namespace

platform::Task<std::expected<ChunkReceiver, TransportError>> AiHttpTransport::stream_request(
    std::string url, HeaderList headers, json::Value body) const {
  platform::HttpRequest request = build_attempt("POST", url, headers, &body);
  platform::AsyncRuntime& runtime = *runtime_;
  std::shared_ptr<platform::HttpClient> client = client_;
  // The std::function type is spelled out because send_with_retry deduces its T from it, which a
  // bare lambda would not allow. Each call starts a fresh attempt with its own channel.
  std::function<platform::Task<std::expected<std::shared_ptr<ChunkChannel>, TransportError>>()>
      attempt = [&runtime, client, request] { return stream_attempt(runtime, client, request); };
  auto channel = co_await send_with_retry(std::move(attempt), retry_, sleeper_);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  // Later failures reach the caller as an item from next. Destroying the receiver makes the
  // worker's next push return false.
  co_return ChunkReceiver(std::move(*channel), runtime);
}

}  // namespace kiv::ai
