/*
 * Tests connecting, waiting for data and tunnelling through an HTTP proxy, mostly against scripted
 * servers on the loopback address. A handler plays the peer for each connection, and many handlers
 * end in a read_line that holds the connection open until the test sends a last line. FakeProxy
 * builds on this to record the CONNECT request and give a canned answer, while BlackHole stands
 * for an address that does not answer at all. Failures are compared by kind and often by text too,
 * since both are part of what callers receive. The last test repeats the tunnel with a real proxy
 * program.
 */
#include "platform/tcp_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "tests/support/servers/http_proxy.h"
#include "tests/support/servers/scripted_server.h"
#include "tests/support/servers/wire_client.h"

namespace kiv::platform {
namespace {

using kiv::testing::ScriptedConnection;
using kiv::testing::ScriptedServer;
using std::chrono::milliseconds;

// Loops because a stream may hand over its bytes in pieces. An error or the end of the stream
// stops it early, and the short string then fails the caller's comparison. It blocks while fewer
// than want bytes have come, so want has to match what the peer sends.
std::string read_all_available(ByteStream& stream, size_t want) {
  std::string out;
  char buffer[256];
  while (out.size() < want) {
    auto got = stream.read_some(buffer);
    if (!got || *got == 0) break;
    out.append(buffer, *got);
  }
  return out;
}

// A proxy that records the request header and answers with `answer`, then
// (for a tunnel) sends a greeting as the destination would.
struct FakeProxy {
  // Guards request, which the connection handler writes and the test reads through seen().
  std::mutex mutex;
  std::string request;
  // Declared last and so destroyed first, while the mutex and the string that the handler reaches
  // through this still exist.
  std::unique_ptr<ScriptedServer> server;

  explicit FakeProxy(std::string answer, bool close_after = false) {
    auto started = ScriptedServer::start([this, answer, close_after](ScriptedConnection& c) {
      std::string header;
      while (true) {
        auto line = c.read_line();
        if (!line) return;
        // The line comes without its line end, which is put back so that seen() can be compared
        // byte for byte. The blank line is added before the loop ends, so the record includes the
        // end of the header.
        header += *line + "\r\n";
        if (line->empty()) break;
      }
      {
        // Stored before the answer goes out: once the client has the answer, seen() returns the
        // complete request.
        std::lock_guard lock(mutex);
        request = header;
      }
      (void)c.send(answer);
      // Returning ends the connection, so the client meets the end of the stream right after the
      // answer.
      if (close_after) return;
      (void)c.read_line();  // hold the connection until the client is done
    });
    // A gtest ASSERT cannot be used in a constructor because it returns a value-less statement
    // from it, so this is an EXPECT.
    EXPECT_TRUE(started) << started.error();
    server = std::move(*started);
  }
  std::optional<ProxyEndpoint> endpoint() const {
    return ProxyEndpoint{server->host(), server->port()};
  }
  std::string seen() {
    std::lock_guard lock(mutex);
    return request;
  }
};

TEST(TcpStream, DestinationWithControlOrSpaceIsRefusedWithAndWithoutProxy) {
  FakeProxy proxy("HTTP/1.1 200 OK\r\n\r\n");
  // 0x7f is the control character DEL. It lies above the space, so a check for low bytes alone
  // would let it through.
  for (std::string_view host : {"", "mail.example.test ", "a\tb", "a\x7f"}) {
    for (bool through_proxy : {false, true}) {
      auto result = open_proxy_tunnel(through_proxy ? proxy.endpoint() : std::nullopt, host, 993);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, IoErrorKind::invalid_input);
      EXPECT_EQ(result.error().text, kInvalidDestination);
    }
  }
  // The destination is checked before the proxy is contacted, so none of the refused names reached
  // it.
  EXPECT_EQ(proxy.server->connections(), 0);
}

TEST(TcpStream, DirectConnectReachesTheServer) {
  auto server = ScriptedServer::start([](ScriptedConnection& c) { (void)c.send("* OK hi\r\n"); });
  ASSERT_TRUE(server) << server.error();
  auto stream = open_proxy_tunnel(std::nullopt, "127.0.0.1", (*server)->port());
  ASSERT_TRUE(stream) << stream.error().text;
  EXPECT_EQ(read_all_available(*stream, 9), "* OK hi\r\n");
}

TEST(TcpStream, WaitReadableEndsWithDataTheEndOrTheTimeLimit) {
  auto server = ScriptedServer::start([](ScriptedConnection& c) {
    (void)c.read_line();
    (void)c.send("hello\r\n");
    (void)c.read_line();
  });
  ASSERT_TRUE(server) << server.error();
  auto stream = connect_with_timeout("127.0.0.1", (*server)->port());
  ASSERT_TRUE(stream) << stream.error().text;
  // The server sends nothing until it has read a line, so this wait runs out. That is a success
  // holding false, not an error.
  auto quiet = stream->wait_readable(std::chrono::milliseconds(150));
  ASSERT_TRUE(quiet) << quiet.error().text;
  EXPECT_FALSE(*quiet);
  ASSERT_TRUE(stream->write_all("go\r\n"));
  auto ready = stream->wait_readable(std::chrono::milliseconds(3000));
  ASSERT_TRUE(ready) << ready.error().text;
  EXPECT_TRUE(*ready);
  // Takes all 7 bytes out of the stream. Any left over would make the last wait return true
  // without the end having come.
  EXPECT_EQ(read_all_available(*stream, 7), "hello\r\n");
  // Lets the handler return, which closes the connection and gives the last wait its end of
  // stream.
  ASSERT_TRUE(stream->write_all("bye\r\n"));
  auto ended = stream->wait_readable(std::chrono::milliseconds(3000));
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_TRUE(*ended) << "the end of the stream is readable";
}

TEST(TcpStream, RefusedConnectionCarriesTheOsText) {
  // Nothing listens on this port, so the system refuses the connection at once and no time limit
  // comes into play.
  auto port = kiv::testing::free_port();
  ASSERT_TRUE(port);
  auto result = connect_with_timeout("127.0.0.1", *port);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, IoErrorKind::os);
  EXPECT_NE(result.error().text.find("refused"), std::string::npos) << result.error().text;
}

TEST(TcpStream, ResolverFailureIsReportedAsALookupFailure) {
  // The top-level name "invalid" is reserved and does not resolve, so the failure comes from the
  // lookup and not from a connection.
  auto result = connect_with_timeout("no-such-host.invalid", 993);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text.find("lookup"), std::string::npos) << result.error().text;
}

TEST(TcpStream, NoAddressOrNoTimeLeftGivesNoAddressFound) {
  auto none = connect_addresses({}, std::chrono::steady_clock::now() + milliseconds(1000),
                                milliseconds(300));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, IoErrorKind::not_found);
  EXPECT_EQ(none.error().text, kNoAddressFound);

  // With both limits at zero the time is spent before the first attempt. The result is the same
  // text as for an empty list, not a timeout or a refusal from the port.
  auto spent =
      connect_with_timeout("127.0.0.1", 1, ConnectLimits{milliseconds(0), milliseconds(0)});
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().text, kNoAddressFound);
}

// A listener whose accept queue is full drops further SYNs, which is what an
// address behind a packet-dropping firewall looks like.
struct BlackHole {
  int listen_fd = -1;
  std::vector<int> fillers;
  SocketAddress address;

  BlackHole() {
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    // The port in addr is still 0, so bind picks a free one. getsockname writes it back into addr,
    // which has to happen before addr is copied into address and used by the fillers.
    socklen_t length = sizeof addr;
    ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd, 0);
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &length);
    std::memcpy(&address.storage, &addr, sizeof addr);
    address.length = sizeof addr;
    // Nothing accepts these connections, and a backlog of 0 can still admit one, so several are
    // started to be sure the queue is full. They are non-blocking because a dropped one would
    // otherwise hang the constructor, and they stay open to keep the queue full.
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers.push_back(fd);
    }
  }
  ~BlackHole() {
    for (int fd : fillers) ::close(fd);
    ::close(listen_fd);
  }
};

TEST(TcpStream, BudgetIsSharedAcrossAddressesAndCapsEachAttempt) {
  BlackHole hole;
  // Confirm the hole drops: a short attempt must time out.
  auto probe =
      connect_addresses(std::span(&hole.address, 1),
                        std::chrono::steady_clock::now() + milliseconds(200), milliseconds(200));
  if (probe) GTEST_SKIP() << "this kernel accepts past a full backlog";

  // This server would accept, so an attempt at the fifth address would turn the result into a
  // success.
  auto live = ScriptedServer::start([](ScriptedConnection&) {});
  ASSERT_TRUE(live);
  sockaddr_in reachable{};
  reachable.sin_family = AF_INET;
  reachable.sin_port = htons((*live)->port());
  ::inet_pton(AF_INET, "127.0.0.1", &reachable.sin_addr);
  SocketAddress fifth;
  std::memcpy(&fifth.storage, &reachable, sizeof reachable);
  fifth.length = sizeof reachable;

  std::vector<SocketAddress> addresses(4, hole.address);
  addresses.push_back(fifth);
  auto start = std::chrono::steady_clock::now();
  // Four silent addresses at 300 ms each would need 1200 ms, but the budget is 1000 ms. Three
  // attempts use their full 300 ms, the fourth gets the remaining 100 ms, and nothing is left for
  // the fifth.
  auto result = connect_addresses(addresses, start + milliseconds(1000), milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result) << "the fifth address must not be tried";
  EXPECT_EQ(result.error().kind, IoErrorKind::timed_out);
  // The lower bound shows that the attempts went on until the budget was spent and did not stop
  // after the first 300 ms timeout.
  EXPECT_GE(took, milliseconds(950));
  EXPECT_LT(took, milliseconds(1500));
  EXPECT_EQ((*live)->connections(), 0);
}

TEST(TcpStream, TunnelSendsABareConnectAndLeavesTheDestinationBytes) {
  // The greeting follows the proxy's header in the same send. The tunnel code must not swallow
  // bytes after the blank line, or the 15 bytes read below would be incomplete.
  FakeProxy proxy("HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\n* OK greeting\r\n");
  auto stream = open_proxy_tunnel(proxy.endpoint(), "2001:db8::1", 993);
  ASSERT_TRUE(stream) << stream.error().text;
  EXPECT_EQ(read_all_available(*stream, 15), "* OK greeting\r\n");
  // An IPv6 address is put in brackets so that its own colons stay apart from the one before the
  // port. The full comparison also shows that no further header is sent.
  EXPECT_EQ(proxy.seen(), "CONNECT [2001:db8::1]:993 HTTP/1.1\r\nHost: [2001:db8::1]:993\r\n\r\n");
  (void)stream->write_all("done\r\n");
}

TEST(TcpStream, TunnelAnswersAreJudgedByStatusLine) {
  struct Case {
    std::string answer;
    bool close_after;
    std::optional<IoErrorKind> kind;  // nullopt: tunnel opens
    std::string text;
  };
  // The fixed parts are 20 bytes before the filler and 4 after it, hence the 24. The whole header
  // is then exactly at the limit, which is still accepted.
  std::string big_ok =
      "HTTP/1.1 200 OK\r\nX: " + std::string(kProxyHeaderLimit - 24, 'a') + "\r\n\r\n";
  ASSERT_EQ(big_ok.size(), kProxyHeaderLimit);
  // Has no blank line, so the reader has to give up on size alone and not wait for the end of the
  // header.
  std::string too_big = "HTTP/1.1 200 OK\r\nX: " + std::string(kProxyHeaderLimit, 'a');
  // A 2xx status opens the tunnel whatever its reason says, as 200 and 204 show. 407 has its own
  // kind and text, while the other statuses count as rejections. So do the HTTP/2 status line and
  // a reason with the byte 0xff, which cannot occur in UTF-8.
  const Case cases[] = {
      {"HTTP/1.1 200 whatever reason\r\n\r\n", false, std::nullopt, ""},
      {"HTTP/1.0 204 No Content\r\n\r\n", false, std::nullopt, ""},
      {"HTTP/1.1 +200 OK\r\n\r\n", false, std::nullopt, ""},
      {big_ok, false, std::nullopt, ""},
      {"HTTP/2 200\r\n\r\n", false, IoErrorKind::other, std::string(kProxyRejected)},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false, IoErrorKind::permission_denied,
       std::string(kProxyNeedsAuth)},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", false, IoErrorKind::other, std::string(kProxyRejected)},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", false, IoErrorKind::other, std::string(kProxyRejected)},
      {"HTTP/1.1 301 Moved\r\n\r\n", false, IoErrorKind::other, std::string(kProxyRejected)},
      {"HTTP/1.1 99999 Big\r\n\r\n", false, IoErrorKind::other, std::string(kProxyRejected)},
      {"HTTP/1.1 200 \xff\r\n\r\n", false, IoErrorKind::other, std::string(kProxyRejected)},
      {too_big, false, IoErrorKind::other, std::string(kProxyHeadersTooLarge)},
      {"HTTP/1.1 200 OK\r\n", true, IoErrorKind::unexpected_eof, "unexpected end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 40));
    FakeProxy proxy(c.answer, c.close_after);
    auto stream = open_proxy_tunnel(proxy.endpoint(), "mail.example.test", 143);
    // After an opened tunnel the proxy handler still waits in its last read_line, and the line
    // sent here releases it.
    if (!c.kind) {
      ASSERT_TRUE(stream) << stream.error().text;
      (void)stream->write_all("done\r\n");
      continue;
    }
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().kind, *c.kind);
    EXPECT_EQ(stream.error().text, c.text);
  }
}

TEST(TcpStream, SilentProxyRunsIntoTheReceiveLimitOfItsSocket) {
  // The limit itself is 10 s; here only check that the limit is in place.
  FakeProxy proxy("", false);
  auto tcp = connect_with_timeout(proxy.server->host(), proxy.server->port());
  ASSERT_TRUE(tcp);
  ASSERT_TRUE(set_socket_timeouts(tcp->socket(), milliseconds(200), milliseconds(200)));
  char byte;
  // Nothing has been sent, so the handler is still waiting for a request and this read can only
  // end by the 200 ms limit. The two blank lines written afterwards let the handler finish: the
  // first ends its header loop, the second its hold.
  auto got = tcp->read_some(std::span(&byte, 1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IoErrorKind::timed_out);
  EXPECT_NE(got.error().text.find("timed out"), std::string::npos);
  (void)tcp->write_all("\r\n\r\n");
}

// An empty fixture that gives the test with the real proxy a suite name of its own, by which it
// can be selected or left out.
class TcpStreamIntegration : public ::testing::Test {};

TEST_F(TcpStreamIntegration, TunnelThroughTinyproxyReachesTheDestination) {
  auto proxy = kiv::testing::HttpProxy::start();
  ASSERT_TRUE(proxy) << proxy.error();
  auto server = ScriptedServer::start([](ScriptedConnection& c) {
    (void)c.send("* OK through the tunnel\r\n");
    (void)c.read_line();
  });
  ASSERT_TRUE(server) << server.error();
  auto stream = open_proxy_tunnel(ProxyEndpoint{proxy->host(), proxy->port()}, "127.0.0.1",
                                  (*server)->port());
  ASSERT_TRUE(stream) << stream.error().text << "\n" << proxy->log();
  EXPECT_EQ(read_all_available(*stream, 25), "* OK through the tunnel\r\n");
  (void)stream->write_all("bye\r\n");

  kiv::testing::HttpProxyOptions with_auth;
  // The endpoint passed below carries only a host and a port, so the proxy asks for the
  // credentials and the tunnel reports kProxyNeedsAuth.
  with_auth.basic_auth = std::make_pair(std::string("u"), std::string("p"));
  auto auth_proxy = kiv::testing::HttpProxy::start(with_auth);
  ASSERT_TRUE(auth_proxy) << auth_proxy.error();
  auto refused = open_proxy_tunnel(ProxyEndpoint{auth_proxy->host(), auth_proxy->port()},
                                   "127.0.0.1", (*server)->port());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kProxyNeedsAuth);
}

}  // namespace
}  // namespace kiv::platform
