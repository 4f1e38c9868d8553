#include "platform/http_client.h"

#include <curl/curl.h>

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
  if (!sink->read_error_body) {
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      sink->error_body_skipped = true;
      return 0;  // stops the transfer; the status is all the caller wants
    }
  }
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
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Header fields of the last response only: an interim 1xx answer or a
// proxy's CONNECT answer starts its own status line.
size_t collect_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    headers->clear();
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

// localhost, 127.0.0.0/8 and ::1: never through a proxy from the environment.
bool is_loopback_url(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return false;
  bool loopback = false;
  char* host = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    const std::string_view h(host);
    loopback =
        text::equals_ignore_ascii_case(h, "localhost") || h.starts_with("127.") || h == "[::1]";
    curl_free(host);
  }
  curl_url_cleanup(parsed);
  return loopback;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::expected<HttpResponse, HttpError> http_request(const HttpRequest& request,
                                                    const HttpOptions& options) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  auto setup_error = [](std::string text) {
    return std::unexpected(HttpError{HttpError::Kind::setup, std::move(text)});
  };
  if (!curl) return setup_error("HTTP client unavailable");
  CURL* c = curl.get();
  Sink sink;
  sink.limit = options.max_body;
  sink.curl = c;
  sink.read_error_body = options.read_error_body;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::vector<std::pair<std::string, std::string>> response_headers;
  auto request_headers = request.headers;
  // A server that never answers "100 Continue" would hold the body back.
  request_headers.emplace_back("Expect", "");
  for (const auto& [name, value] : request_headers) {
    if (!header_safe(name) || !header_safe(value)) {
      return setup_error("HTTP header contains a line break or NUL");
    }
    // "Name:" with nothing after it removes a header curl would add itself.
    const std::string line = value.empty() && name == "Expect" ? name + ":" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return setup_error("HTTP client unavailable");
    (void)headers.release();
    headers.reset(next);
  }
  const char* protocols = options.https_only ? "https" : "http,https";
  bool ok = curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(options.connect_timeout.count())) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                             static_cast<long>(options.total_timeout.count())) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERDATA, &response_headers) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  // An empty proxy string turns off the environment's proxy variables too;
  // leaving it unset lets curl read them.
  const bool from_environment =
      !options.proxy && options.environment_proxy && !is_loopback_url(request.url);
  const std::string proxy = options.proxy.value_or("");
  if (!from_environment) ok = ok && curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK;
  if (options.proxy) ok = ok && curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L) == CURLE_OK;
  if (options.ca_file) {
    ok = ok && curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str()) == CURLE_OK;
  }
  // A body goes with any method (a PATCH, or a GET that carries one); curl
  // sends POSTFIELDS as POST unless the method is named.
  if (request.method == "POST" || !request.body.empty()) {
    ok = ok && curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                          static_cast<curl_off_t>(request.body.size())) == CURLE_OK;
  }
  if (request.method != "GET" && request.method != "POST") {
    ok = ok && curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
  } else if (request.method == "GET" && !request.body.empty()) {
    ok = ok && curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET") == CURLE_OK;
  }
  if (!ok) return setup_error("HTTP client configuration refused");

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (sink.error_body_skipped) {
    return HttpResponse{status, std::string(), std::move(response_headers)};
  }
  if (sink.too_large) {
    return std::unexpected(HttpError{HttpError::Kind::body_too_large, "body too large", status});
  }
  if (rc != CURLE_OK) {
    if (status == 0) {
      return std::unexpected(HttpError{HttpError::Kind::no_answer, curl_easy_strerror(rc), 0});
    }
    return std::unexpected(
        HttpError{HttpError::Kind::body_interrupted, curl_easy_strerror(rc), status});
  }
  return HttpResponse{status, std::move(sink.body), std::move(response_headers)};
}

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [n, value] : headers) {
    if (text::equals_ignore_ascii_case(n, name)) return &value;
  }
  return nullptr;
}

}  // namespace kiv::platform
