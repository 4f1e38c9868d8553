// The token endpoint client against a scripted TLS endpoint on loopback
// (the test CA's certificate for localhost), reached through the
// transport's connector instead of port 443, and through tinyproxy.
#include "mail-core/oauth_token.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "mail-core/network_proxy.h"
#include "tests/support/servers/http_proxy.h"
#include "tests/support/servers/scripted_server.h"
#include "tests/support/servers/test_ca.h"

namespace kiv::mail {
namespace {

using kiv::testing::ScriptedConnection;
using kiv::testing::ScriptedServer;
using std::chrono::milliseconds;
using Result = std::expected<std::string, MailError>;

// The host has to stay localhost: the connector in options() sends the connection to loopback
// anyway, but the certificate served there is issued for that name.
constexpr std::string_view kUrl = "https://localhost/token";

// The one error shared by the malformed-response cases below. It is compared whole, so both the
// kind and the text have to match.
MailError framing() { return MailError::network(std::string(kTokenFramingInvalid)); }

// What the endpoint read of one request.
struct Request {
  // Filled up to, but not including, the blank line that ends the headers, in the order received,
  // so a test can check header order as well as content.
  std::vector<std::string> head;  // request line and header lines
  std::string body;
};

// Fixture that plays the token endpoint. A test calls serve(), then reply_with(), then runs a
// transport built from options(); answer() runs on the server's side of the connection, records
// the request and sends the scripted bytes. mutex_ guards what both sides touch, so go through
// reply_with() and requests() for the reply and the recorded requests.
class TokenEndpointFake : public ::testing::Test {
 protected:
  // The CA is created once per suite and shared through the static ca_, so the tests need not each
  // create one. It has to exist before serve() or options() runs, since both dereference it.
  static void SetUpTestSuite() {
    auto ca = kiv::testing::OwnedTestCa::create("kiv-token-fake");
    ASSERT_TRUE(ca) << ca.error();
    ca_.emplace(std::move(*ca));
  }
  static void TearDownTestSuite() { ca_.reset(); }
  // The network proxy is set outside the fixture and outlives a test object. Clearing it on both
  // sides keeps the proxy from ThroughTinyproxy out of other tests, and lets
  // ConnectFailureAndMissingProxy rely on none being configured.
  void SetUp() override { set_network_proxy(std::nullopt); }
  void TearDown() override { set_network_proxy(std::nullopt); }

  // Serves `answer` to every request; a stall keeps the connection open
  // without a further byte until the client gives up.
  void serve(std::optional<kiv::testing::TestCa> certificate = std::nullopt) {
    // Without an argument the server's certificate comes from the CA that options() makes the
    // client trust. Passing another CA produces a server the client has to refuse.
    auto o = kiv::testing::tls_server_options(certificate ? *certificate : *ca_);
    // ResponseFraming opens a new connection for each row of its table against a single server, so
    // this cap must stay above the number of rows.
    o.max_connections = 500;
    auto server = ScriptedServer::start([this](ScriptedConnection& c) { answer(c); }, o);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }

  // Handles one connection: read the header lines, read the body they announce, record the
  // request, send the reply. If reading fails at any point it returns without recording, so
  // requests() holds complete requests only.
  void answer(ScriptedConnection& c) {
    Request request;
    std::size_t length = 0;
    for (;;) {
      auto line = c.read_line();
      if (!line) return;
      if (line->empty()) break;
      // The match is exact in case and spacing because it reads what our own client writes.
      // "Content-Length: " is 16 characters, hence substr(16). Without such a header the length
      // stays 0 and the body loop is skipped.
      if (line->starts_with("Content-Length: ")) length = std::stoul(line->substr(16));
      request.head.push_back(std::move(*line));
    }
    // A read may deliver less than was asked for, so the loop continues until the announced length
    // is reached. It asks for just the remainder and so does not wait for bytes the client will
    // not send.
    while (request.body.size() < length) {
      auto some = c.read_some(length - request.body.size());
      if (!some) return;
      request.body += *some;
    }
    std::string reply;
    bool stall = false;
    {
      // The request is recorded before the reply goes out, so a client that has its answer will
      // find its request in requests(). Reply and stall flag are copied under the same lock, and
      // the send happens after it is released.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      reply = reply_;
      stall = stall_;
    }
    (void)c.send(reply);
    // Without a stall the handler returns right after sending and the connection ends. The
    // close-delimited and cut-off cases depend on that end; a stall must hold it back so that the
    // client's read limit is what fires.
    if (stall) (void)c.peer_closed();
  }

  // The script stays in force until the next call and is used for each request until then. Leaving
  // out the second argument also switches an earlier stall off.
  void reply_with(std::string reply, bool stall = false) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
    stall_ = stall;
  }
  // Returns a copy taken under the lock, so the caller can inspect it while the server keeps
  // running.
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Every connection goes to the fake, whatever host and port were asked.
  TokenTransportOptions options(milliseconds io_timeout = milliseconds(5000)) {
    TokenTransportOptions o;
    // Trust comes from the suite's CA file, so a server certificate from a different CA fails
    // verification, which UntrustedCertificateIsATlsFailure uses.
    o.tls = *platform::TlsConfig::with_trust_anchors(ca_->ca_file);
    o.io_timeout = io_timeout;
    // Records what the transport asked for, then connects to the fake instead. The lambda keeps a
    // pointer to the fixture and reads server_ when it is called, so serve() must have succeeded
    // before the first request, and the transport must not outlive the test.
    o.connect = [this](const std::optional<platform::ProxyEndpoint>& proxy, std::string_view host,
                       std::uint16_t port) {
      {
        std::lock_guard lock(mutex_);
        asked_.emplace_back(std::string(host), port);
        proxies_.push_back(proxy);
      }
      // The proxy is passed on unchanged, so a configured proxy really carries the connection;
      // with none the tunnel goes straight to loopback. The lock is already released here, since
      // answer() needs the same mutex.
      return platform::open_proxy_tunnel(proxy, "127.0.0.1", server_->port());
    };
    return o;
  }

  // Builds a new transport for each call, with the proxy flag off, so no state carries over from
  // one case to the next.
  Result post(std::string_view url = kUrl, std::string_view body = "grant_type=x") {
    return HttpsTokenTransport(false, options()).request_oauth_token(url, body);
  }

  static inline std::optional<kiv::testing::OwnedTestCa> ca_;
  std::unique_ptr<ScriptedServer> server_;
  std::mutex mutex_;
  std::string reply_;
  bool stall_ = false;
  std::vector<Request> requests_;
  // Host and port as the transport requested them, before the connector swapped in the loopback
  // address. Appended together with proxies_, so equal indexes describe the same connection.
  std::vector<std::pair<std::string, std::uint16_t>> asked_;
  std::vector<std::optional<platform::ProxyEndpoint>> proxies_;
};

// The URL carries port 8443 and a query. The query must reach the request line, while the port
// must show up neither in the Host header nor in the connection, which goes to 443.
TEST_F(TokenEndpointFake, SendsOneFormPostToPort443WithoutTheUrlsPort) {
  serve();
  reply_with("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  // The percent escape has to arrive as written: the transport sends the body as it is, neither
  // decoding it nor escaping it again.
  const std::string body = "grant_type=refresh_token&client_id=a.b&refresh_token=r%2Bt";
  auto got = HttpsTokenTransport(false, options())
                 .request_oauth_token("https://localhost:8443/o/token?x=1", body);
  ASSERT_TRUE(got) << format_mail_error(got.error());
  EXPECT_EQ(*got, "{}");
  ASSERT_EQ(requests().size(), 1u);
  const Request r = requests()[0];
  // Comparing the whole list fixes the order of the headers too, and an additional header would
  // fail the test.
  EXPECT_EQ(r.head, (std::vector<std::string>{"POST /o/token?x=1 HTTP/1.1", "Host: localhost",
                                              "Content-Type: application/x-www-form-urlencoded",
                                              "Content-Length: " + std::to_string(body.size()),
                                              "Connection: close"}));
  EXPECT_EQ(r.body, body);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0], (std::pair<std::string, std::uint16_t>("localhost", 443)));
  EXPECT_EQ(proxies_[0], std::nullopt);
}

// The URL check is strict: an upper-case scheme, a leading blank, backslashes and a URL with no
// path after the host are refused with the same error. The refusal comes before the connector is
// called.
TEST_F(TokenEndpointFake, RefusedUrlsNeverConnect) {
  serve();
  for (std::string_view url :
       {"", "https:/", "https://", "https://localhost", "HTTPS://localhost/token",
        "http://localhost/token", " https://localhost/token", "https:\\\\localhost/token"}) {
    SCOPED_TRACE(url);
    auto got = post(url);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), MailError::invalid_argument("token url must be https"));
  }
  // asked_ is not cleared between the cases, so one check after the loop covers them all.
  EXPECT_TRUE(asked_.empty());
}

// Feeds raw reply bytes to the client and compares either the returned body or the exact error.
// Limits are tested in pairs, once exactly at the limit and once a single byte over it, so an
// off-by-one in either direction shows.
TEST_F(TokenEndpointFake, ResponseFraming) {
  serve();
  const std::string json31 = R"({"access_token":"abcdefghijk1"})";
  // The literal Content-Length of 31 and the chunk splits below rest on this size: hex 1A is 26,
  // and 26 + 5 = 31. Changing the JSON text means changing them as well.
  ASSERT_EQ(json31.size(), 31u);
  const std::string mib(kTokenBodyLimit, 'a');
  const std::string mib1(kTokenBodyLimit + 1, 'a');
  // The line limit includes the CR LF. "HTTP/1.1 200 " is 13 characters, so 13 plus the reason
  // plus 2 gives exactly kTokenLineLimit, and the case with one more 'r' is the first to fail.
  const std::string long_reason(kTokenLineLimit - 2 - 13, 'r');  // "HTTP/1.1 200 " + reason
  // Status and headers whose total is exactly the limit, counted without
  // the status line's CR LF and with every other line's.
  const std::string status = "HTTP/1.1 200 OK";
  // Builds a valid reply whose header block counts exactly `total` bytes by padding it with X-Pad
  // lines.
  auto padded_head = [&](std::size_t total) {
    std::string head = status + "\r\n";
    const std::string length = "Content-Length: 2";
    // The fixed part: 15 for the status line, 17 for the length header, 2 for that header's CR LF
    // and 2 for the empty line, 36 in all. The padding has to supply the rest.
    std::size_t used = status.size() + length.size() + 2 + 2;  // with the empty line
    while (used < total) {
      // A pad line costs its text plus 2 for CR LF: with 100 bytes left the text is 98 and the
      // total is met exactly. The cap of 8000 keeps the pads from running into the line limit
      // first. The last pad needs at least 9 bytes left, 7 for its name and 2 for CR LF; with
      // fewer the unsigned subtraction wraps.
      const std::size_t line = std::min<std::size_t>(total - used - 2, 8000);
      const std::string h = "X-Pad: " + std::string(line - 7, 'p');
      head += h + "\r\n";
      used += h.size() + 2;
    }
    return head + length + "\r\n\r\n{}";
  };
  // Does the same for the trailer section after the last chunk. The count starts at 2 for the
  // closing empty line, and each line adds its text and its CR LF, so `total` is the size the
  // trailer limit is measured against.
  auto trailers = [](std::size_t total) {
    std::string t;
    std::size_t used = 2;
    while (used < total) {
      const std::size_t line = std::min<std::size_t>(total - used - 2, 8000);
      t += "X-T: " + std::string(line - 5, 't') + "\r\n";
      used += line + 2;
    }
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" + t + "\r\n";
  };
  // Sixteen chunks of hex 10000, 65536 bytes each, add up to 1048576. A nonzero `extra` adds a
  // single one-byte chunk whatever its value, so the limit must apply to the sum, as no chunk here
  // is too large by itself.
  auto chunked_mib = [](std::size_t extra) {
    std::string r = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 16; ++i) r += "10000\r\n" + std::string(65536, 'c') + "\r\n";
    if (extra) r += "1\r\nc\r\n";
    return r + "0\r\n\r\n";
  };
  auto sized = [](std::string_view status, std::string_view body) {
    return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\n\r\n{}", status, body.size(), body);
  };
  // A 400 with this body counts as a successful request, because parse_token_response() is what
  // turns the error member into an authentication error. A 5xx body is handed on likewise if it
  // names an error; otherwise the endpoint is reported as unavailable.
  const std::string grant_error = R"({"error":"invalid_grant","error_description":"x"})";
  struct Case {
    std::string name;
    std::string reply;
    // Holds the body or the error, and the loop below branches on which. A well-formed status
    // outside the accepted ranges, such as 302 or 600, has its own message, while one that cannot
    // be read, such as 2OO or 65536, is a framing error.
    Result expected;
  };
  // Chunk sizes are hex, so "10" in the cut-off case promises 16 bytes and 2 arrive. A header name
  // followed by a blank is not the length header, so that reply is read to the close and its 99 is
  // ignored. In the body that is not UTF-8, the byte C3 opens a two-byte sequence and the closing
  // quote cannot continue it.
  const std::vector<Case> cases = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 31\r\n\r\n" + json31, json31},
      {"content length with plus", "HTTP/1.1 200 OK\r\ncontent-length: +2\r\n\r\n{}", "{}"},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1A;ext=\"v\"\r\n" +
           json31.substr(0, 26) + "\r\n5\r\n" + json31.substr(26) +
           "\r\n0\r\nX-Checksum: 1\r\n\r\n",
       json31},
      {"chunked sizes in any case with plus",
       "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: Chunked\r\n\r\n +1a \r\n" + json31.substr(0, 26) +
           "\r\n5\r\n" + json31.substr(26) + "\r\n0\r\n\r\n",
       json31},
      {"close delimited", "HTTP/1.0 200 OK\r\n\r\n" + json31, json31},
      {"no reason phrase", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\n{}", "{}"},
      {"plus status", "HTTP/1.1 +200 OK\r\nContent-Length: 2\r\n\r\n{}", "{}"},
      {"client error body is returned", sized("400 Bad Request", grant_error), grant_error},
      {"server error naming an error", sized("503 x", R"({"error":"busy"})"),
       R"({"error":"busy"})"},
      {"server error page", "HTTP/1.1 503 x\r\nContent-Length: 6\r\n\r\n<html>",
       std::unexpected(MailError::network("token endpoint unavailable"))},
      {"server error other json", "HTTP/1.1 500 x\r\nContent-Length: 2\r\n\r\n{}",
       std::unexpected(MailError::network("token endpoint unavailable"))},
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: https://localhost/other\r\n\r\n",
       std::unexpected(MailError::network("token endpoint unexpected HTTP status"))},
      {"informational", "HTTP/1.1 100 Continue\r\n\r\n",
       std::unexpected(MailError::network("token endpoint unexpected HTTP status"))},
      {"600", "HTTP/1.1 600 x\r\n\r\n",
       std::unexpected(MailError::network("token endpoint unexpected HTTP status"))},
      {"status too big", "HTTP/1.1 65536 x\r\n\r\n", std::unexpected(framing())},
      {"status not a number", "HTTP/1.1 2OO OK\r\n\r\n", std::unexpected(framing())},
      {"other version", "HTTP/2 200 OK\r\n\r\n", std::unexpected(framing())},
      {"lower-case version", "http/1.1 200 OK\r\n\r\n", std::unexpected(framing())},
      {"status only", "HTTP/1.1\r\n\r\n", std::unexpected(framing())},
      {"two content lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
       std::unexpected(framing())},
      {"both framings",
       "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       std::unexpected(framing())},
      {"two transfer encodings",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       std::unexpected(framing())},
      {"gzip then chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       std::unexpected(framing())},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       std::unexpected(framing())},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 2a\r\n\r\n",
       std::unexpected(framing())},
      {"header without colon", "HTTP/1.1 200 OK\r\nBroken\r\n\r\n", std::unexpected(framing())},
      {"blank before colon is another header", "HTTP/1.1 200 OK\r\nContent-Length : 99\r\n\r\n{}",
       "{}"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       std::unexpected(framing())},
      {"chunk without its CR LF",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}XY0\r\n\r\n",
       std::unexpected(framing())},
      {"body cut off", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}",
       std::unexpected(MailError::network("token HTTP body: unexpected end of file"))},
      {"chunk cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{}",
       std::unexpected(MailError::network("token HTTP body: unexpected end of file"))},
      {"headers cut off", "HTTP/1.1 200 OK\r\nContent-Le",
       std::unexpected(MailError::network("token HTTP read: unexpected end of file"))},
      {"lone line feeds end no line", "HTTP/1.1 200 OK\n\n{}",
       std::unexpected(MailError::network("token HTTP read: unexpected end of file"))},
      {"header not UTF-8", "HTTP/1.1 200 OK\r\nX: \xFF\r\n\r\n",
       std::unexpected(MailError::network("token HTTP header encoding invalid"))},
      {"body not UTF-8", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n\"\xC3\"",
       std::unexpected(MailError::auth("token response is not UTF-8 JSON"))},
      {"longest line", "HTTP/1.1 200 " + long_reason + "\r\nContent-Length: 2\r\n\r\n{}", "{}"},
      {"line one byte too long", "HTTP/1.1 200 " + long_reason + "r\r\nContent-Length: 2\r\n\r\n{}",
       std::unexpected(MailError::network("token HTTP line too large"))},
      {"header block at the limit", padded_head(kTokenHeaderLimit), "{}"},
      {"header block over the limit", padded_head(kTokenHeaderLimit + 1),
       std::unexpected(framing())},
      {"trailers at the limit", trailers(kTokenTrailerLimit), "{}"},
      {"trailers over the limit", trailers(kTokenTrailerLimit + 1), std::unexpected(framing())},
      {"1 MiB by length", "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + mib, mib},
      {"1 MiB + 1 by length", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n" + mib1,
       std::unexpected(framing())},
      {"1 MiB to the close", "HTTP/1.1 200 OK\r\n\r\n" + mib, mib},
      {"1 MiB + 1 to the close", "HTTP/1.1 200 OK\r\n\r\n" + mib1, std::unexpected(framing())},
      {"1 MiB in chunks", chunked_mib(0), std::string(kTokenBodyLimit, 'c')},
      {"1 MiB + 1 in chunks", chunked_mib(1), std::unexpected(framing())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reply_with(c.reply);
    Result got = post();
    if (c.expected) {
      ASSERT_TRUE(got) << format_mail_error(got.error());
      EXPECT_EQ(got->size(), c.expected->size());
      // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of a megabyte
      // each; the size check above gives the useful hint.
      EXPECT_TRUE(*got == *c.expected);
    } else {
      ASSERT_FALSE(got) << got->substr(0, 80);
      EXPECT_EQ(got.error(), c.expected.error());
    }
  }
  // One connection and one request per call: nothing was followed or retried.
  EXPECT_EQ(server_->connections(), static_cast<int>(cases.size()));
  EXPECT_EQ(requests().size(), cases.size());
}

// The reply stops after a complete header line but before the empty one, so the client waits for a
// next line that does not come.
TEST_F(TokenEndpointFake, StallEndsAtTheReadLimit) {
  serve();
  reply_with("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", /*stall=*/true);
  const auto start = std::chrono::steady_clock::now();
  auto got = HttpsTokenTransport(false, options(milliseconds(300))).request_oauth_token(kUrl, "a");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, MailErrorKind::Network);
  EXPECT_TRUE(got.error().detail.starts_with("token HTTP read: ")) << got.error().detail;
  // The lower bound allows for a timer that fires a little before 300 ms. The upper bound lies
  // under the 5000 ms default of options(), so a transport that ignored the shorter limit would
  // fail here.
  EXPECT_GE(took, milliseconds(250));
  EXPECT_LT(took, milliseconds(4000));
}

// The server's certificate comes from a second CA while the client trusts the suite's. The failure
// must carry the TLS kind, not the network kind.
TEST_F(TokenEndpointFake, UntrustedCertificateIsATlsFailure) {
  auto other = kiv::testing::OwnedTestCa::create("kiv-token-other");
  ASSERT_TRUE(other) << other.error();
  serve(*other);
  reply_with("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  auto got = post();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, MailErrorKind::Tls);
  EXPECT_TRUE(got.error().detail.starts_with("token tls: ")) << got.error().detail;
  // The handshake fails before the request is written, so the form body, which holds credentials
  // in real use, does not reach an unverified server.
  EXPECT_TRUE(requests().empty());
}

TEST_F(TokenEndpointFake, ConnectFailureAndMissingProxy) {
  TokenTransportOptions o;
  int calls = 0;
  o.connect = [&calls](const std::optional<platform::ProxyEndpoint>&, std::string_view,
                       std::uint16_t) -> std::expected<platform::TcpStream, platform::IoError> {
    ++calls;
    // The mixed case is deliberate input: the expected message below has the text in lower case,
    // so the transport has to convert it.
    return std::unexpected(platform::IoError{platform::IoErrorKind::other, "Connection Refused"});
  };
  auto refused = HttpsTokenTransport(false, o).request_oauth_token(kUrl, "a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), MailError::network("token endpoint: connection refused"));
  EXPECT_EQ(calls, 1);

  // SetUp() cleared the proxy, so asking for one must fail outright instead of falling back to a
  // direct connection. The count staying at 1 shows the connector was not called.
  auto no_proxy = HttpsTokenTransport(true, o).request_oauth_token(kUrl, "a");
  ASSERT_FALSE(no_proxy);
  EXPECT_EQ(no_proxy.error(), MailError::mail_proxy_not_configured());
  EXPECT_EQ(calls, 1);
}

// A suite name of its own lets a test filter pick out or leave out the test that needs tinyproxy.
// The fixture is inherited whole, and the suite setup runs again for it with a new CA.
class TokenEndpointIntegration : public TokenEndpointFake {};

TEST_F(TokenEndpointIntegration, ThroughTinyproxy) {
  serve();
  kiv::testing::HttpProxyOptions proxy_options;
  // The port is known only once the server runs, so serve() must come first.
  proxy_options.connect_ports = {server_->port()};
  auto proxy = kiv::testing::HttpProxy::start(proxy_options);
  ASSERT_TRUE(proxy) << proxy.error();
  auto parsed = parse_proxy_url(proxy->url());
  // Two layers are checked: the URL parsed without an error, and it named a proxy.
  ASSERT_TRUE(parsed && *parsed);
  set_network_proxy(**parsed);
  reply_with("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  auto got = HttpsTokenTransport(true, options()).request_oauth_token(kUrl, "grant_type=x");
  ASSERT_TRUE(got) << format_mail_error(got.error()) << "\n" << proxy->log();
  EXPECT_EQ(*got, "{}");
  ASSERT_EQ(proxies_.size(), 1u);
  ASSERT_TRUE(proxies_[0]);
  EXPECT_EQ(proxies_[0]->port, proxy->port());
  // The entry in proxies_ shows only what the connector was told; the proxy's own log shows that
  // the tunnel was really opened through it.
  EXPECT_NE(proxy->log().find("CONNECT"), std::string::npos) << proxy->log();

  // The same transport without the flag goes direct, proxy or not.
  auto direct = HttpsTokenTransport(false, options()).request_oauth_token(kUrl, "grant_type=x");
  ASSERT_TRUE(direct) << format_mail_error(direct.error());
  EXPECT_EQ(proxies_.back(), std::nullopt);
}

// Only access_token is required. A missing or wrongly typed expires_in becomes 3600, token_type
// becomes "Bearer", and the other two stay empty.
TEST(TokenResponse, Parsing) {
  using R = std::expected<TokenResponse, MailError>;
  auto ok = [](std::string access, std::optional<std::string> refresh, std::uint64_t expires,
               std::string type, std::optional<std::string> id) {
    return R(TokenResponse{std::move(access), std::move(refresh), expires, std::move(type),
                           std::move(id)});
  };
  auto auth = [](std::string text) { return R(std::unexpected(MailError::auth(std::move(text)))); };
  struct Case {
    std::string body;
    R expected;
  };
  // An expiry of 0 is kept, while -5, 1.5 and "60" fall back to 3600; 18446744073709551615 is the
  // largest 64-bit unsigned value and still fits. An error member wins even when it is null and an
  // access_token is present; if it is not a string its name is left empty, giving ": bad" or ":
  // unknown".
  const std::vector<Case> cases = {
      {R"({"access_token":"at","refresh_token":"rt","expires_in":120,"token_type":"bearer","id_token":"it"})",
       ok("at", "rt", 120, "bearer", "it")},
      {R"({"access_token":"at"})", ok("at", std::nullopt, 3600, "Bearer", std::nullopt)},
      {R"({"access_token":"at","expires_in":0})",
       ok("at", std::nullopt, 0, "Bearer", std::nullopt)},
      {R"({"access_token":"at","expires_in":-5})",
       ok("at", std::nullopt, 3600, "Bearer", std::nullopt)},
      {R"({"access_token":"at","expires_in":1.5})",
       ok("at", std::nullopt, 3600, "Bearer", std::nullopt)},
      {R"({"access_token":"at","expires_in":"60"})",
       ok("at", std::nullopt, 3600, "Bearer", std::nullopt)},
      {R"({"access_token":"at","expires_in":18446744073709551615})",
       ok("at", std::nullopt, 18446744073709551615u, "Bearer", std::nullopt)},
      {R"({"access_token":"at","refresh_token":7,"token_type":null,"id_token":[],"x":1})",
       ok("at", std::nullopt, 3600, "Bearer", std::nullopt)},
      {R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})",
       auth("invalid_grant: Token has been expired or revoked.")},
      {R"({"error":"invalid_client"})", auth("invalid_client: unknown")},
      {R"({"error":401,"error_description":"bad"})", auth(": bad")},
      {R"({"error":null,"error_description":5,"access_token":"at"})", auth(": unknown")},
      {R"({"access_token":5})", auth("no access_token")},
      {R"({})", auth("no access_token")},
      {R"(["access_token"])", auth("no access_token")},
      {R"("at")", auth("no access_token")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(parse_token_response(c.body), c.expected);
  }
  // Text that is not one complete JSON value, including anything after the closing brace, is a
  // parse error. Just the prefix is compared, as the rest is the parser's own wording.
  for (std::string_view body : {"", "{", "<html>", "{} x"}) {
    SCOPED_TRACE(body);
    auto got = parse_token_response(body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, MailErrorKind::Auth);
    EXPECT_TRUE(got.error().detail.starts_with("token parse: ")) << got.error().detail;
  }
}

}  // namespace
}  // namespace kiv::mail
