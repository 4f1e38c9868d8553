/*
 * Sends HTTP requests through libcurl in three ways: a fresh handle per call, a small stock of
 * handles reused with their live connections, and a client whose handles share connections, DNS
 * answers and TLS sessions. Each way passes the request through apply_request for the common
 * options, adds its own callbacks, performs the transfer and then turns the result into a response
 * or an error. A callback can only tell curl to stop, so it records the reason in a Sink or
 * Transfer, which is read after the transfer. What curl holds by pointer must outlive
 * curl_easy_perform.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/text.h"

namespace kiv::platform {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State of a one-shot transfer, filled by write_body and read by perform_request. The two flags
// tell apart stops that curl reports alike, as a write error.
struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
  CURL* curl = nullptr;
  bool read_error_body = true;
  bool error_body_skipped = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // The status line comes before the body, so the status is already known at the first chunk.
  if (!sink->read_error_body) {
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      sink->error_body_skipped = true;
      return 0;  // stops the transfer; the status is all the caller wants
    }
  }
  // The limit itself is allowed: with a limit of 100 and 60 bytes held, a chunk of 40 fits and one
  // of 41 stops the transfer.
  if (sink->body.size() + n > sink->limit) {
    sink->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  sink->body.append(data, n);
  return n;
}

// A line break would end the header early and start one of the caller's
// making (a token from an OAuth server, say); libcurl sends what it gets.
bool header_safe(std::string_view text) {
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Header fields of the last response only: an interim 1xx answer or a
// proxy's CONNECT answer starts its own status line.
size_t collect_header(char* data, size_t size, size_t count, void* user) {
  // libcurl hands over one complete header line per call, so no line has to be pieced together
  // here.
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    headers->clear();
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const auto colon = line.find(':');
  // The blank line that ends the head, and lines without a name, are skipped. They still return n,
  // because a different count would abort the transfer.
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // "Content-Type:  text/html \r\n" is stored as "Content-Type" and "text/html". Repeated fields
  // stay separate entries in the order they arrived.
  headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

// localhost, 127.0.0.0/8 and ::1: never through a proxy from the environment.
bool is_loopback_url(const std::string& url) {
  // Uses curl's own URL parser, so the host judged here is the one curl will connect to. A URL
  // that does not parse counts as not loopback.
  CURLU* parsed = curl_url();
  if (!parsed) return false;
  bool loopback = false;
  char* host = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    const std::string_view h(host);
    // curl returns an IPv6 host with its brackets, hence "[::1]". The view points into host, so
    // the comparison must come before curl_free.
    loopback =
        text::equals_ignore_ascii_case(h, "localhost") || h.starts_with("127.") || h == "[::1]";
    curl_free(host);
  }
  curl_url_cleanup(parsed);
  return loopback;
}

// TLS failures: the handshake, the peer's certificate, the trust anchors.
bool is_tls_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// The one-shot request's cancel flag, asked at every progress step.
int cancel_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  // A nonzero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
  // perform_request turns into "cancelled".
  return cancel->load(std::memory_order_acquire) ? 1 : 0;
}

void global_init() {
  static std::once_flag once;
  // Threads that make their first request together wait here until one of them has finished the
  // initialisation.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What every request of either client sets: its header fields, the URL and
// protocols, redirects off, peer and host checks, the connect limit, the
// proxy, the CA and the method with its body.
struct RequestSetup {
  bool https_only = true;
  std::chrono::milliseconds connect_timeout{};
  // "http://host:port" of a CONNECT proxy; none: the environment's or none.
  const std::optional<std::string>* proxy = nullptr;
  // Counts only when no explicit proxy is given.
  bool environment_proxy = false;
  const std::optional<std::filesystem::path>* ca_file = nullptr;
  // Set once a connection is ready for the request, just before it goes.
  bool* request_started = nullptr;
};

// A connection was made or reused and the request is about to be written
// on it; before this nothing of the request has left.
int note_request_start(void* user, char*, char*, int, int) {
  *static_cast<bool*>(user) = true;
  // Another return value would make curl abort the request.
  return CURL_PREREQFUNC_OK;
}

using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// For failures before the transfer begins: never_connected tells the caller that nothing of the
// request was sent.
HttpError setup_failure(std::string text) {
  HttpError error{HttpError::Kind::setup, std::move(text)};
  error.never_connected = true;
  return error;
}

// The header list must live until the transfer ends.
std::expected<HeaderList, HttpError> apply_request(CURL* c, const HttpRequest& request,
                                                   const RequestSetup& setup) {
  HeaderList headers;
  auto append = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    // A failed append leaves the old list intact and still owned by headers, which frees it.
    if (!next) return false;
    (void)headers.release();
    // The new head already contains the old list, so the old pointer had to be released first;
    // resetting over it would free nodes still in use.
    headers.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    // Names are checked as well as values, since both go into the header line unescaped.
    if (!header_safe(name) || !header_safe(value)) {
      return std::unexpected(setup_failure("HTTP header contains a line break or NUL"));
    }
    // curl reads "Name:" as "remove the header"; "Name;" sends it empty.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!append(line)) return std::unexpected(setup_failure("HTTP client unavailable"));
  }
  // A server that never answers "100 Continue" would hold the body back:
  // the header curl would add itself is removed.
  if (!append("Expect:")) return std::unexpected(setup_failure("HTTP client unavailable"));
  // Naming the protocols also shuts out the other schemes curl may support, such as file.
  const char* protocols = setup.https_only ? "https" : "http,https";
  // The chain stops at the first refused option, and the outcome is checked once near the end.
  // NOSIGNAL keeps curl from using signals for timeouts, which would disturb other threads; TLS
  // 1.2 is the lowest version accepted.
  bool ok = curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_VERBOSE, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(setup.connect_timeout.count())) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  // An empty proxy string turns off the environment's proxy variables too;
  // leaving it unset lets curl read them.
  const bool given_proxy = setup.proxy && setup.proxy->has_value();
  const bool from_environment =
      !given_proxy && setup.environment_proxy && !is_loopback_url(request.url);
  // A local string is enough, because curl copies string options such as the proxy and the URL.
  const std::string proxy = given_proxy ? **setup.proxy : std::string();
  if (!from_environment) ok = ok && curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK;
  // Asks for a CONNECT tunnel for plain http URLs too, which curl would otherwise send to the
  // proxy as ordinary proxy requests.
  if (given_proxy) ok = ok && curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L) == CURLE_OK;
  if (setup.request_started) {
    ok = ok && curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, note_request_start) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_PREREQDATA, setup.request_started) == CURLE_OK;
  }
  // Without a file, curl keeps its default trust anchors.
  if (setup.ca_file && *setup.ca_file) {
    ok = ok && curl_easy_setopt(c, CURLOPT_CAINFO, (*setup.ca_file)->c_str()) == CURLE_OK;
  }
  // A body goes with any method (a PATCH, or a GET that carries one); curl
  // sends POSTFIELDS as POST unless the method is named.
  const bool with_body = request.method == "POST" || !request.body.empty();
  if (with_body) {
    // curl does not copy POSTFIELDS, so request.body must stay unchanged until the transfer ends.
    // The explicit size lets the body contain NUL bytes, and makes an empty POST send a length of
    // 0.
    ok = ok && curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                          static_cast<curl_off_t>(request.body.size())) == CURLE_OK;
  }
  // POST and a GET without a body need no override. A GET with a body must be named, or it would
  // go out as POST; a DELETE or PATCH is named with or without a body.
  if (request.method != "POST" && (request.method != "GET" || with_body)) {
    ok = ok && curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
  }
  if (!ok) return std::unexpected(setup_failure("HTTP client configuration refused"));
  return headers;
}

// One request of `http_request` on `c`, a new handle or a kept one that
// `curl_easy_reset` has cleared; the pointers it sets (the sink, the
// header list, the cancel flag) live only until it returns.
std::expected<HttpResponse, HttpError> perform_request(CURL* c, const HttpRequest& request,
                                                       const HttpOptions& options) {
  auto setup_error = [](std::string text) {
    return std::unexpected(setup_failure(std::move(text)));
  };
  // The sink and the other locals below are handed to curl by address, so they must stay in this
  // scope until the transfer is over.
  Sink sink;
  sink.limit = options.max_body;
  sink.curl = c;
  sink.read_error_body = options.read_error_body;
  std::vector<std::pair<std::string, std::string>> response_headers;
  RequestSetup setup;
  setup.https_only = options.https_only;
  setup.connect_timeout = options.connect_timeout;
  setup.proxy = &options.proxy;
  setup.environment_proxy = options.environment_proxy;
  setup.ca_file = &options.ca_file;
  bool request_started = false;
  setup.request_started = &request_started;
  // Holds the list that curl reads during the transfer, so it must not be narrowed to a smaller
  // scope.
  auto headers = apply_request(c, request, setup);
  if (!headers) return std::unexpected(std::move(headers.error()));
  bool ok = curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                             static_cast<long>(options.total_timeout.count())) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERDATA, &response_headers) == CURLE_OK;
  if (request.cancel) {
    // curl calls no progress function unless NOPROGRESS is turned off. The const_cast only
    // satisfies the untyped pointer option; cancel_progress just reads the flag.
    ok = ok && curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, cancel_progress) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_XFERINFODATA,
                          const_cast<std::atomic<bool>*>(request.cancel)) == CURLE_OK;
  }
  if (!ok) return setup_error("HTTP client configuration refused");

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Tested before rc, because the deliberate stop leaves a write error there. A 404 with its body
  // skipped is thus a normal response with status 404, its headers and an empty body.
  if (sink.error_body_skipped) {
    return HttpResponse{status, std::string(), std::move(response_headers)};
  }
  if (sink.too_large) {
    return std::unexpected(HttpError{HttpError::Kind::body_too_large, "body too large", status});
  }
  if (rc != CURLE_OK) {
    const bool timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    // Status 0 means that no status line arrived. A connection lost after "200" was received gives
    // body_interrupted with status 200 instead.
    HttpError e{status == 0 ? HttpError::Kind::no_answer : HttpError::Kind::body_interrupted,
                curl_easy_strerror(rc), status, timed_out};
    e.never_connected = !request_started;
    e.tls_failed = is_tls_failure(rc);
    // The code and the flag must both agree before the failure is called a cancellation.
    if (rc == CURLE_ABORTED_BY_CALLBACK && request.cancel && request.cancel->load()) {
      e.text = "cancelled";
      e.cancelled = true;
    }
    return std::unexpected(std::move(e));
  }
  return HttpResponse{status, std::move(sink.body), std::move(response_headers)};
}

}  // namespace

std::expected<HttpResponse, HttpError> http_request(const HttpRequest& request,
                                                    const HttpOptions& options) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(setup_failure("HTTP client unavailable"));
  // The handle ends with this call and takes its connection along; KeptHttpConnections is the
  // variant that keeps it.
  return perform_request(curl.get(), request, options);
}

// Owns one curl handle; destroying it also closes the connections that handle has kept.
struct KeptHttpConnections::Handle {
  std::unique_ptr<CURL, CurlDeleter> curl;
};

// max_idle limits the handles kept between requests, not the number of requests that may run at
// once.
KeptHttpConnections::KeptHttpConnections(std::size_t max_idle) : max_idle_(max_idle) {}

KeptHttpConnections::~KeptHttpConnections() = default;

std::expected<HttpResponse, HttpError> KeptHttpConnections::request(const HttpRequest& request,
                                                                    const HttpOptions& options) {
  global_init();
  std::unique_ptr<Handle> handle;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      // Takes the handle returned last. Once out of the list it belongs to this request alone, so
      // the transfer can run without the mutex.
      handle = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!handle) {
    handle = std::make_unique<Handle>();
    handle->curl.reset(curl_easy_init());
    if (!handle->curl) return std::unexpected(setup_failure("HTTP client unavailable"));
  }
  auto response = perform_request(handle->curl.get(), request, options);
  // Every option back to its default: the kept handle points at nothing of
  // this request (its sink, header list and cancel flag are gone), while
  // its live connection stays for the next one.
  curl_easy_reset(handle->curl.get());
  std::lock_guard lock(mutex_);
  // With max_idle 2 and three requests in flight, the last to finish finds the list full and its
  // handle is destroyed. The lock was declared after the handle, so it is released before that
  // cleanup runs.
  if (idle_.size() < max_idle_) idle_.push_back(std::move(handle));
  return response;
}

struct ShareDeleter {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};

struct HttpClient::Shared {
  std::unique_ptr<CURLSH, ShareDeleter> share;
  // One mutex for each kind of shared data, indexed by curl's own enumeration, so a DNS lookup
  // does not wait for the TLS session cache.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

namespace {

// curl calls this pair around its accesses to the share, with the Shared registered as user data.
// The access mode is ignored, so readers exclude each other too.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// State of one HttpClient::send, shared by its header, body and progress callbacks. They run
// inside curl_easy_perform on the sending thread, so only the cancel flag is atomic.
struct Transfer {
  const HttpClient::HeadCallback* on_head = nullptr;
  const HttpClient::BodyCallback* on_body = nullptr;
  CURL* curl = nullptr;
  std::vector<std::pair<std::string, std::string>> headers;
  // Lets the head callback run at most once: before the first body chunk, or after a successful
  // transfer that had no body.
  bool head_sent = false;
  std::string body;
  // Counted apart from body, which stays empty when a body callback takes the chunks.
  std::size_t received = 0;
  std::size_t limit = 0;
  bool too_large = false;
  bool stopped = false;
  // The read limit: the time of the last byte that moved either way.
  std::chrono::steady_clock::duration read_timeout{};
  std::chrono::steady_clock::time_point last_activity{};
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool idle_timeout = false;
  const std::atomic<bool>* cancel = nullptr;
  bool cancelled = false;
};

size_t transfer_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_activity = std::chrono::steady_clock::now();
  return collect_header(data, size, count, &t->headers);
}

size_t transfer_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = std::chrono::steady_clock::now();
  // The first body chunk proves the final head complete; calling on_head from the header callback
  // could report an interim answer.
  if (!t->head_sent) {
    t->head_sent = true;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (t->on_head && *t->on_head) (*t->on_head)(status, t->headers);
  }
  // A chunk that would cross the limit is not delivered even in part: with a limit of 1,000 and
  // 900 received, a chunk of 200 passes nothing on.
  if (t->received + n > t->limit) {
    t->too_large = true;
    return 0;
  }
  if (t->cancel && t->cancel->load(std::memory_order_acquire)) {
    t->cancelled = true;
    return 0;
  }
  t->received += n;
  if (t->on_body && *t->on_body) {
    // The view points into curl's buffer and holds only during the call; a receiver that needs the
    // bytes later must copy them. Returning false ends the transfer.
    if (!(*t->on_body)(std::string_view(data, n))) {
      t->stopped = true;
      return 0;
    }
    return n;
  }
  t->body.append(data, n);
  return n;
}

// curl keeps calling this while nothing moves, which is what lets a silent connection be noticed
// at all.
int transfer_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel && t->cancel->load(std::memory_order_acquire)) {
    t->cancelled = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  // Upload progress counts too, so a long request body does not run into the read limit while it
  // is still being sent.
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_activity = now;
    return 0;
  }
  // With a limit of 30 s and the last byte at 10 s, a call at exactly 40 s goes on and the first
  // one after that aborts.
  if (now - t->last_activity > t->read_timeout) {
    t->idle_timeout = true;
    return 1;
  }
  return 0;
}

// The failure's own text, then the detail libcurl wrote, unless it says
// the same.
std::string failure_text(CURLcode rc, const char* detail) {
  std::string text = curl_easy_strerror(rc);
  const std::string_view more(detail);
  // The detail is added only when it says more: "Timeout was reached" may gain ": " and curl's
  // account of which limit ran out.
  if (!more.empty() && text.find(more) == std::string::npos) {
    text.append(": ").append(more);
  }
  return text;
}

}  // namespace

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(
    HttpClientOptions options) {
  global_init();
  // curl keeps the raw address of this object for the lock callbacks. Handing the unique_ptr to
  // the client later leaves that address unchanged.
  auto shared = std::make_unique<Shared>();
  shared->share.reset(curl_share_init());
  if (!shared->share) return std::unexpected(std::string("HTTP client unavailable"));
  CURLSH* sh = shared->share.get();
  // Sharing these three lets each send use a new easy handle and still find a live connection, a
  // resolved name or a TLS session left by an earlier one.
  bool ok = curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, share_lock) == CURLSHE_OK &&
            curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, share_unlock) == CURLSHE_OK &&
            curl_share_setopt(sh, CURLSHOPT_USERDATA, shared.get()) == CURLSHE_OK &&
            curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
            curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
            curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) return std::unexpected(std::string("HTTP client: connection pool refused"));
  // curl reads a connect limit of 0 as its own default, and a read limit of 0 would abort at the
  // first progress call without new bytes.
  if (options.connect_timeout.count() <= 0 || options.read_timeout.count() <= 0) {
    return std::unexpected(std::string("HTTP client: time limits must be positive"));
  }
  // One handle with every setting proves they all take before any request.
  std::unique_ptr<CURL, CurlDeleter> probe(curl_easy_init());
  if (!probe) return std::unexpected(std::string("HTTP client unavailable"));
  ok = curl_easy_setopt(probe.get(), CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
       curl_easy_setopt(probe.get(), CURLOPT_CONNECTTIMEOUT_MS,
                        static_cast<long>(options.connect_timeout.count())) == CURLE_OK &&
       curl_easy_setopt(probe.get(), CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
       curl_easy_setopt(probe.get(), CURLOPT_XFERINFOFUNCTION, transfer_progress) == CURLE_OK &&
       curl_easy_setopt(probe.get(), CURLOPT_SHARE, sh) == CURLE_OK;
  if (!ok) return std::unexpected(std::string("HTTP client: redirect or time limits refused"));
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options), std::move(shared)));
}

HttpClient::HttpClient(HttpClientOptions options, std::unique_ptr<Shared> shared)
    : options_(std::move(options)), shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request,
                                                        const HeadCallback& on_head,
                                                        const BodyCallback& on_body) const {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  auto setup_error = [](std::string text) {
    return std::unexpected(setup_failure(std::move(text)));
  };
  if (!curl) return setup_error("HTTP client unavailable");
  CURL* c = curl.get();
  Transfer t;
  t.on_head = &on_head;
  t.on_body = &on_body;
  t.curl = c;
  t.limit = options_.max_body;
  t.read_timeout = options_.read_timeout;
  // The idle clock starts before the connection is made, so time spent connecting counts against
  // the read limit as well.
  t.last_activity = std::chrono::steady_clock::now();
  RequestSetup setup;
  setup.https_only = options_.https_only;
  setup.connect_timeout = options_.connect_timeout;
  // setup.proxy stays null here, so this client goes through the environment's proxy or through
  // none.
  setup.environment_proxy = options_.environment_proxy;
  setup.ca_file = &options_.ca_file;
  bool request_started = false;
  setup.request_started = &request_started;
  auto headers = apply_request(c, request, setup);
  if (!headers) return std::unexpected(std::move(headers.error()));
  t.cancel = request.cancel;
  // Starts out empty, so failure_text adds nothing when curl fails without writing a detail.
  char detail[CURL_ERROR_SIZE] = {0};
  bool ok = curl_easy_setopt(c, CURLOPT_SHARE, shared_->share.get()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, transfer_progress) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, transfer_body) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, transfer_header) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERDATA, &t) == CURLE_OK;
  // Bounds the transfer as a whole. Without it, one that keeps moving bytes may run for any length
  // of time.
  if (options_.total_timeout) {
    ok = ok && curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                                static_cast<long>(options_.total_timeout->count())) == CURLE_OK;
  }
  // Declared at function level because curl reads the list while connecting. The release and reset
  // follow the same ownership rule as in apply_request.
  HeaderList connect_to;
  for (const auto& entry : options_.connect_to) {
    curl_slist* next = curl_slist_append(connect_to.get(), entry.c_str());
    if (!next) return std::unexpected(setup_failure("HTTP client unavailable"));
    (void)connect_to.release();
    connect_to.reset(next);
  }
  if (connect_to) ok = ok && curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get()) == CURLE_OK;
  if (!ok) return setup_error("HTTP client configuration refused");

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // An answer without a body still has its head.
  if (rc == CURLE_OK && !t.head_sent) {
    t.head_sent = true;
    if (on_head) on_head(status, t.headers);
  }
  if (t.too_large) {
    return std::unexpected(HttpError{HttpError::Kind::body_too_large, "body too large", status});
  }
  if (rc != CURLE_OK) {
    HttpError e{status == 0 ? HttpError::Kind::no_answer : HttpError::Kind::body_interrupted,
                failure_text(rc, detail), status};
    // Later lines override earlier ones, so a cancellation gives the text even if another flag is
    // set as well.
    if (t.idle_timeout) e.text = "read timed out";
    if (t.stopped) e.text = "stopped by the receiver";
    if (t.cancelled) e.text = "cancelled";
    e.cancelled = t.cancelled;
    // Covers the idle limit, which curl reports as a callback abort, and curl's own connect and
    // total limits.
    e.timed_out = t.idle_timeout || rc == CURLE_OPERATION_TIMEDOUT;
    e.never_connected = !request_started;
    e.tls_failed = is_tls_failure(rc);
    return std::unexpected(std::move(e));
  }
  // With a body callback the body here is empty, since its chunks went to the callback.
  return HttpResponse{status, std::move(t.body), std::move(t.headers)};
}

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [n, value] : headers) {
    // Returns the first of several equal names. The pointer leads into this response and is valid
    // only while its header list lives unchanged.
    if (text::equals_ignore_ascii_case(n, name)) return &value;
  }
  return nullptr;
}

}  // namespace kiv::platform
