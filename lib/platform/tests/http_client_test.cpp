/*
 * Runs the one-shot http_request, the pooled HttpClient and KeptHttpConnections against small
 * scripted servers on loopback, and judges them from both ends: the reply or error the caller
 * gets, and the request the server saw. Most tests start a RecordingServer, send one request, then
 * search the recorded head lines. The server's script runs apart from the test, so the recorded
 * lines are shared under a mutex. A head is stored before its answer is sent, so once a complete
 * reply is back the test can read it without waiting.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/tests/scoped_env.h"
#include "tests/support/servers/scripted_server.h"

namespace kiv::platform {
namespace {

using kiv::testing::ScriptedConnection;
using kiv::testing::ScriptedServer;
using namespace std::chrono_literals;

// A plain-HTTP server on 127.0.0.1 that records the request head it gets
// and answers 200 with "ok".
struct RecordingServer {
  std::unique_ptr<ScriptedServer> server;
  // Held by shared_ptr because the script keeps its own references: the struct is returned by
  // value from start, and a script that pointed into it would depend on where it lives.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> head = std::make_shared<std::vector<std::string>>();

  static RecordingServer start(
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok") {
    RecordingServer r;
    auto server =
        ScriptedServer::start([mutex = r.mutex, head = r.head, answer](ScriptedConnection& c) {
          c.timeout = 3000ms;
          std::size_t length = 0;
          // The blank line that ends the head stops the loop, and so does a failed read, so a
          // client that goes away does not hold the script.
          for (auto line = c.read_line(); line && !line->empty(); line = c.read_line()) {
            // "Content-Length: " is 16 characters long, so the number starts at index 16. The
            // match is case-sensitive; without such a line the length stays 0 and no body is read.
            if (line->starts_with("Content-Length: ")) length = std::stoul(line->substr(16));
            std::lock_guard lock(*mutex);
            head->push_back(*line);
          }
          // Read the body, so that closing does not reset the connection.
          for (std::size_t got = 0; got < length;) {
            // Asks for no more than what is left of the body, since bytes may arrive in several
            // pieces.
            auto bytes = c.read_some(length - got);
            if (!bytes || bytes->empty()) break;
            got += bytes->size();
          }
          (void)c.send(answer);
        });
    EXPECT_TRUE(server) << server.error();
    r.server = std::move(*server);
    return r;
  }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + "/token";
  }
  // Returns a copy made under the lock, so the caller can search it while the script may still be
  // adding lines.
  std::vector<std::string> lines() const {
    std::lock_guard lock(*mutex);
    return *head;
  }
};

HttpOptions plain_http() {
  HttpOptions options;
  // The scripted servers speak plain HTTP, which the client has to be told to accept.
  options.https_only = false;
  options.total_timeout = 5000ms;
  return options;
}

TEST(HttpClientIntegration, SendsWellFormedHeaders) {
  auto server = RecordingServer::start();
  HttpRequest request;
  request.url = server.url();
  request.headers = {{"Authorization", "Bearer ya29.token"}, {"X-Empty", ""}};
  auto reply = http_request(request, plain_http());
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "ok");
  auto lines = server.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Authorization: Bearer ya29.token"), lines.end());
}

// An empty value is a header all the same (curl would take "Name:" as
// "remove it"); curl's own Expect stays away.
TEST(HttpClientIntegration, SendsAnEmptyValueAsAnEmptyHeader) {
  for (const std::string method : {"GET", "POST"}) {
    auto server = RecordingServer::start();
    HttpRequest request;
    request.method = method;
    request.url = server.url();
    // The POST body is large so that curl has a reason to add its own Expect header, whose absence
    // is checked below.
    request.body = method == "POST" ? std::string(4096, 'b') : std::string();
    request.headers = {{"X-KIV-Mail-Data-Reviews", ""}, {"Accept", ""}, {"X-After", "1"}};
    auto reply = http_request(request, plain_http());
    ASSERT_TRUE(reply) << reply.error().text;
    auto lines = server.lines();
    auto has = [&](const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("X-KIV-Mail-Data-Reviews:"))
        << method << ": " << ::testing::PrintToString(lines);
    EXPECT_TRUE(has("Accept:")) << method;
    EXPECT_TRUE(has("X-After: 1")) << method;
    for (const auto& line : lines)
      EXPECT_FALSE(line.starts_with("Expect")) << method << ": " << line;
  }
}

// A line break in a header (a token from an OAuth server, say) would add
// header lines of its own; such a request never leaves.
TEST(HttpClientIntegration, RefusesLineBreaksAndNulInHeaders) {
  using namespace std::string_literals;
  // The s suffix on the NUL cases keeps the whole literal. Without it the string would end at the
  // NUL, leaving the harmless "Bearer abc" or "X-Na", and the case would test nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"Authorization", "Bearer abc\r\nX-Injected: 1"},
      {"Authorization", "Bearer abc\nX-Injected: 1"},
      {"Authorization", "Bearer abc\rX-Injected: 1"},
      {"Authorization", "Bearer abc\0X-Injected: 1"s},
      {"X-Injected: 1\r\nAuthorization", "Bearer abc"},
      {"X-Name\n", "v"},
      {"X-Na\0me"s, "v"},
  };
  auto server = RecordingServer::start();
  for (const auto& [name, value] : cases) {
    HttpRequest request;
    request.url = server.url();
    // The bad header comes second, after a valid one, so the check has to look past the first
    // entry.
    request.headers = {{"Accept", "application/json"}, {name, value}};
    auto reply = http_request(request, plain_http());
    ASSERT_FALSE(reply) << name << ": " << value;
    EXPECT_EQ(reply.error().kind, HttpError::Kind::setup);
    EXPECT_EQ(reply.error().text, "HTTP header contains a line break or NUL");
  }
  // Gives a connection made by mistake time to be counted before the check for zero.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.server->connections(), 0);
  EXPECT_TRUE(server.lines().empty());
}

TEST(HttpClientIntegration, GivesTheFinalResponsesHeaders) {
  // The interim 100 response carries a field of its own, which must not show up among the final
  // ones. The final fields have odd case and extra spaces: "X-Request-ID:  req-7 " is to be found
  // as "x-request-id" with the value "req-7".
  auto server = RecordingServer::start(
      "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
      "HTTP/1.1 201 Created\r\nX-Request-ID:  req-7 \r\nx-kiv-request-id: k-1\r\n"
      "Content-Length: 2\r\nConnection: close\r\n\r\nok");
  HttpRequest request;
  request.method = "POST";
  request.url = server.url();
  request.body = std::string(4096, 'b');  // large enough for curl to ask for 100-continue
  auto reply = http_request(request, plain_http());
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->header("x-request-id") ? *reply->header("x-request-id") : "", "req-7");
  EXPECT_EQ(reply->header("X-KIV-Request-ID") ? *reply->header("X-KIV-Request-ID") : "", "k-1");
  EXPECT_EQ(reply->header("X-Interim"), nullptr);
  for (const auto& line : server.lines()) EXPECT_FALSE(line.starts_with("Expect")) << line;
}

// A PATCH carries its body, and so does a GET that has one.
TEST(HttpClientIntegration, SendsABodyWithAnyMethod) {
  for (const std::string method : {"PATCH", "GET"}) {
    auto server = RecordingServer::start();
    HttpRequest request;
    request.method = method;
    request.url = server.url();
    request.headers = {{"Content-Type", "application/json"}};
    request.body = R"({"is_read":true})";
    auto reply = http_request(request, plain_http());
    ASSERT_TRUE(reply) << method << ": " << reply.error().text;
    auto lines = server.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], method + " /token HTTP/1.1");
    // The body {"is_read":true} is 16 bytes long.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Content-Length: 16"), lines.end()) << method;
  }
}

// An error answer can come back without its body being read: a long one
// is neither waited for nor held.
TEST(HttpClientIntegration, ErrorBodiesCanBeLeftUnread) {
  const std::string big(4'000'000, 'e');
  auto server =
      RecordingServer::start("HTTP/1.1 500 Oops\r\nContent-Length: " + std::to_string(big.size()) +
                             "\r\nConnection: close\r\n\r\n" + big);
  HttpRequest request;
  request.url = server.url();
  auto options = plain_http();
  // With the body left unread the call succeeds and gives status 500 with an empty body. With
  // reading turned on, the same answer exceeds the size limit and becomes an error that still
  // carries the status.
  options.read_error_body = false;
  auto reply = http_request(request, options);
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 500);
  EXPECT_TRUE(reply->body.empty());
  options.read_error_body = true;
  reply = http_request(request, options);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpError::Kind::body_too_large);
  EXPECT_EQ(reply.error().status, 500);
}

// The environment's proxy serves other hosts; a loopback host is always
// reached directly.
TEST(HttpClientIntegration, EnvironmentProxyIsNeverUsedForLoopback) {
  auto target = RecordingServer::start();
  auto proxy = RecordingServer::start();
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.server->port());
  kiv::testing::ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
  kiv::testing::ScopedEnv no_proxy("no_proxy", nullptr);
  kiv::testing::ScopedEnv upper_no_proxy("NO_PROXY", nullptr);
  auto options = plain_http();
  options.environment_proxy = true;

  HttpRequest direct;
  direct.url = target.url();
  auto reply = http_request(direct, options);
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_FALSE(target.lines().empty());
  EXPECT_TRUE(proxy.lines().empty());

  HttpRequest proxied;
  // The .invalid domain is reserved and does not resolve, so a reply can only have come through
  // the proxy. The request line below holds the whole URL, which is the form a client uses towards
  // a proxy.
  proxied.url = "http://provider.invalid/v1";
  reply = http_request(proxied, options);
  ASSERT_TRUE(reply) << reply.error().text;
  auto lines = proxy.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "GET http://provider.invalid/v1 HTTP/1.1");
}

}  // namespace
}  // namespace kiv::platform

namespace kiv::platform {
namespace {

// The unnamed namespace here is the same one as above, as both are in one translation unit;
// RecordingServer and plain_http are therefore usable in the tests below.
HttpClientOptions pooled_plain_http() {
  HttpClientOptions options;
  options.https_only = false;
  options.environment_proxy = false;
  return options;
}

TEST(PooledHttpClient, RefusesLimitsItCannotKeep) {
  HttpClientOptions options;
  // A read timeout of zero is refused when the client is created, not at the first request.
  options.read_timeout = 0ms;
  EXPECT_FALSE(HttpClient::create(options));
  EXPECT_TRUE(HttpClient::create(pooled_plain_http()));
}

TEST(PooledHttpClient, HandsTheHeadAndTheBodyToItsCallbacks) {
  auto server = RecordingServer::start(
      "HTTP/1.1 201 Created\r\nContent-Length: 5\r\nX-Seen: yes\r\nConnection: close\r\n\r\nhello");
  auto client = HttpClient::create(pooled_plain_http());
  ASSERT_TRUE(client);
  long head_status = 0;
  std::string seen_header;
  std::string body;
  HttpRequest request;
  request.url = server.url();
  auto sent = (*client)->send(
      request,
      [&](long status, const std::vector<std::pair<std::string, std::string>>& headers) {
        head_status = status;
        for (const auto& [n, v] : headers) {
          if (n == "X-Seen") seen_header = v;
        }
      },
      [&](std::string_view piece) {
        body.append(piece);
        return true;
      });
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(sent->status, 201);
  // The pieces went to the callback, so the reply's own body stays empty.
  EXPECT_TRUE(sent->body.empty());
  EXPECT_EQ(head_status, 201);
  EXPECT_EQ(seen_header, "yes");
  EXPECT_EQ(body, "hello");
}

// Either client sends a body with the method named: a GET that carries one
// stays a GET (curl would make it a POST), and a bodiless GET has no
// Content-Length.
TEST(PooledHttpClient, SendsTheNamedMethodWithItsBody) {
  auto pooled = HttpClient::create(pooled_plain_http());
  ASSERT_TRUE(pooled);
  struct Case {
    std::string method;
    // The empty POST and the empty GET form a pair: the first must announce "Content-Length: 0",
    // the second must send no such line.
    std::string body;
  } cases[] = {{"GET", R"({"q":1})"}, {"PATCH", R"({"q":1})"}, {"POST", ""}, {"GET", ""}};
  for (bool use_pool : {true, false}) {
    for (const auto& c : cases) {
      const std::string what = (use_pool ? "pooled " : "one-shot ") + c.method + " " + c.body;
      // A fresh server for each case keeps the recorded head to one request, so lines[0] is the
      // request line of this case.
      auto server = RecordingServer::start();
      HttpRequest request;
      request.method = c.method;
      request.url = server.url();
      request.body = c.body;
      auto reply = use_pool ? (*pooled)->send(request) : http_request(request, plain_http());
      ASSERT_TRUE(reply) << what << ": " << reply.error().text;
      auto lines = server.lines();
      ASSERT_FALSE(lines.empty()) << what;
      EXPECT_EQ(lines[0], c.method + " /token HTTP/1.1") << what;
      // For {"q":1} this gives "Content-Length: 7". The empty GET looks for "Content-Length: 0"
      // and expects not to find it.
      const std::string length = "Content-Length: " + std::to_string(c.body.size());
      const bool has_length = std::find(lines.begin(), lines.end(), length) != lines.end();
      EXPECT_EQ(has_length, c.method != "GET" || !c.body.empty()) << what;
    }
  }
}

TEST(PooledHttpClient, AReadThatWaitsTooLongTimesOut) {
  auto server = ScriptedServer::start([](ScriptedConnection& c) {
    c.timeout = 5000ms;
    for (auto line = c.read_line(); line && !line->empty(); line = c.read_line()) {
    }
    (void)c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhal");
    // The pause has to be longer than the client's read timeout of 1000ms. Three of the ten
    // promised bytes have arrived by then, so the failure falls in the body and is reported as
    // body_interrupted, with timed_out set.
    std::this_thread::sleep_for(3000ms);
    (void)c.send("f of it");
  });
  ASSERT_TRUE(server) << server.error();
  auto options = pooled_plain_http();
  options.read_timeout = 1000ms;
  auto client = HttpClient::create(options);
  ASSERT_TRUE(client);
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/";
  auto sent = (*client)->send(request);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().timed_out);
  EXPECT_EQ(sent.error().kind, HttpError::Kind::body_interrupted);
}

// Whether anything of the request can have reached the server: only a
// connection never made (or a request never built) says no; a server that
// took the connection may have read the request, whatever it did next.
TEST(HttpClientIntegration, TellsAConnectionNeverMadeFromARequestThatMayHaveArrived) {
  // A bound socket that does not listen: connecting to it is refused.
  const int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(closed, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the system picks a free one, and getsockname then tells which. The
  // socket stays open until the end of the test, which keeps the port from being given to
  // something that listens.
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  auto start = [](std::function<void(ScriptedConnection&)> script) {
    auto server = ScriptedServer::start(std::move(script));
    EXPECT_TRUE(server) << server.error();
    return std::move(*server);
  };
  auto read_head = [](ScriptedConnection& c) {
    c.timeout = 3000ms;
    for (auto line = c.read_line(); line && !line->empty(); line = c.read_line()) {
    }
  };
  // Plain text where a TLS handshake is expected.
  auto not_tls = start([](ScriptedConnection& c) { (void)c.send("HTTP/1.1 200 OK\r\n\r\n"); });
  auto read_then_closed = start(read_head);
  // The script returns at once without reading, so the connection is made and then ends with no
  // answer.
  auto closed_unread = start([](ScriptedConnection&) {});
  // Captures read_head by reference, so read_head has to outlive this server; being declared
  // earlier, it is destroyed later.
  auto cut = start([&](ScriptedConnection& c) {
    read_head(c);
    (void)c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhal");
  });
  auto url = [](const std::unique_ptr<ScriptedServer>& s, std::string_view scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(s->port()) + "/";
  };
  const struct {
    const char* name;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // The value expected in the error. "request not built" aims at the refusing port too, but its
    // header is rejected before any connection is tried, and that also counts as never connected.
    bool never_connected;
  } cases[] = {
      {"connection refused", refused, {}, true},
      {"TLS handshake failed", url(not_tls, "https"), {}, true},
      {"request not built", refused, {{"X-Bad", "a\r\nb"}}, true},
      {"request read, no answer", url(read_then_closed), {}, false},
      {"closed before reading", url(closed_unread), {}, false},
      {"body cut", url(cut), {}, false},
  };
  auto pooled = HttpClient::create(pooled_plain_http());
  ASSERT_TRUE(pooled);
  // Both clients go through each case, so a server in the table is contacted twice and its script
  // has to serve each connection from the start.
  for (const auto& c : cases) {
    HttpRequest request;
    // A POST with a body is the case where the answer matters most: sending it again after it may
    // have arrived could carry it out twice.
    request.method = "POST";
    request.url = c.url;
    request.headers = c.headers;
    request.body = "{}";
    auto once = http_request(request, plain_http());
    ASSERT_FALSE(once) << c.name;
    EXPECT_EQ(once.error().never_connected, c.never_connected)
        << c.name << ": " << once.error().text;
    auto kept = (*pooled)->send(request);
    ASSERT_FALSE(kept) << c.name;
    EXPECT_EQ(kept.error().never_connected, c.never_connected)
        << c.name << ": " << kept.error().text;
  }
  ::close(closed);
}

// A kept handle goes on over its connection and carries nothing of the last
// request into the next: not its header fields, its body or its method.
TEST(KeptHttpConnections, ReuseTheConnectionWithNothingOfTheLastRequest) {
  auto mutex = std::make_shared<std::mutex>();
  auto heads = std::make_shared<std::vector<std::vector<std::string>>>();
  // One run of the script serves two requests on the same connection. The first answer leaves the
  // connection open; the second says "Connection: close". If the client opened a new connection
  // for its second request, the count checked below would be 2.
  auto server = ScriptedServer::start([mutex, heads](ScriptedConnection& c) {
    c.timeout = 3000ms;
    for (int served = 0; served < 2; ++served) {
      std::vector<std::string> head;
      std::size_t length = 0;
      for (auto line = c.read_line(); line && !line->empty(); line = c.read_line()) {
        if (line->starts_with("Content-Length: ")) length = std::stoul(line->substr(16));
        head.push_back(*line);
      }
      // No head at all means that the client closed the connection or sent nothing in time, so
      // there is no request to record or answer.
      if (head.empty()) return;
      for (std::size_t got = 0; got < length;) {
        auto bytes = c.read_some(length - got);
        if (!bytes || bytes->empty()) break;
        got += bytes->size();
      }
      {
        // The head is stored before the answer goes out, so both entries are present once the
        // second request has returned. The inner scope releases the mutex before the send.
        std::lock_guard lock(*mutex);
        heads->push_back(std::move(head));
      }
      (void)c.send(served == 0 ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                               : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: "
                                 "close\r\n\r\nok");
    }
  });
  ASSERT_TRUE(server) << server.error();
  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/v1/x";
  KeptHttpConnections kept;
  HttpRequest first;
  first.method = "POST";
  first.url = url;
  first.headers = {{"X-First", "1"}};
  first.body = "abc";
  auto a = kept.request(first, plain_http());
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->body, "ok");
  HttpRequest second;
  // Method, headers and body are left at their defaults, so whatever the first request set would
  // show up here if the handle had kept it.
  second.url = url;
  auto b = kept.request(second, plain_http());
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ(b->body, "ok");

  EXPECT_EQ((*server)->connections(), 1);
  std::lock_guard lock(*mutex);
  ASSERT_EQ(heads->size(), 2u);
  // Matches by prefix, so a forbidden field is found whatever its value is.
  const auto has = [](const std::vector<std::string>& head, std::string_view prefix) {
    return std::any_of(head.begin(), head.end(),
                       [&](const std::string& line) { return line.starts_with(prefix); });
  };
  EXPECT_TRUE((*heads)[0][0].starts_with("POST /v1/x ")) << (*heads)[0][0];
  EXPECT_TRUE(has((*heads)[0], "X-First: 1"));
  EXPECT_TRUE((*heads)[1][0].starts_with("GET /v1/x ")) << (*heads)[1][0];
  EXPECT_FALSE(has((*heads)[1], "X-First"));
  EXPECT_FALSE(has((*heads)[1], "Content-Length"));
}

}  // namespace
}  // namespace kiv::platform
