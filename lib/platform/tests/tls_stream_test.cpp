/*
 * Exercises the TLS client stream against scripted servers on loopback, with a certificate
 * authority made once for the whole suite. The tests take their server from echo_server() or
 * script one themselves, then go through TCP connect, socket limits and handshake, mostly by way
 * of connect(). They cover the certificate checks, the end of the stream, the wait for decrypted
 * bytes, and how handshake failures set would_block and the error text.
 */
#include "platform/tls_stream.h"

#include <gtest/gtest.h>

#include "tests/support/servers/scripted_server.h"
#include "tests/support/servers/test_ca.h"

namespace kiv::platform {
namespace {

using kiv::testing::ScriptedConnection;
using kiv::testing::ScriptedServer;
using std::chrono::milliseconds;

class TlsStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = kiv::testing::OwnedTestCa::create("kiv-tls");
    ASSERT_TRUE(ca) << ca.error();
    ca_.emplace(std::move(*ca));
  }
  // Destroys the CA when the suite ends instead of leaving it to static destruction.
  static void TearDownTestSuite() { ca_.reset(); }

  static std::unique_ptr<ScriptedServer> echo_server() {
    auto server = ScriptedServer::start(
        [](ScriptedConnection& c) {
          (void)c.send("* OK secure\r\n");
          if (auto line = c.read_line()) (void)c.send(*line + "\r\n");
        },
        kiv::testing::tls_server_options(*ca_));
    EXPECT_TRUE(server) << server.error();
    return std::move(*server);
  }

  static std::expected<TlsStream, TlsError> connect(const TlsConfig& config, uint16_t port,
                                                    std::string_view name) {
    auto tcp = connect_with_timeout("127.0.0.1", port);
    EXPECT_TRUE(tcp);
    (void)set_socket_timeouts(tcp->socket(), milliseconds(3000), milliseconds(3000));
    return TlsStream::handshake(config, std::move(*tcp), name);
  }

  static inline std::optional<kiv::testing::OwnedTestCa> ca_;
};

// Reads one byte at a time so that nothing after the CRLF is consumed: the wait test relies on the
// next line staying inside OpenSSL. On an error or the end of the stream it returns what was read
// so far.
std::string read_line(ByteStream& stream) {
  std::string out;
  char byte;
  while (!out.ends_with("\r\n")) {
    auto got = stream.read_some(std::span(&byte, 1));
    if (!got || *got == 0) break;
    out.push_back(byte);
  }
  return out;
}

TEST_F(TlsStreamTest, VerifiesAgainstTheGivenAnchorsByNameOrAddress) {
  auto config = TlsConfig::with_trust_anchors(ca_->ca_file);
  ASSERT_TRUE(config) << config.error().text;
  for (std::string_view name : {"localhost", "127.0.0.1"}) {
    auto server = echo_server();
    auto stream = connect(*config, server->port(), name);
    ASSERT_TRUE(stream) << name << ": " << stream.error().text;
    EXPECT_EQ(read_line(*stream), "* OK secure\r\n");
    ASSERT_TRUE(stream->write_all("ping\r\n"));
    EXPECT_EQ(read_line(*stream), "ping\r\n");
    char byte;
    auto end = stream->read_some(std::span(&byte, 1));
    ASSERT_TRUE(end) << end.error().text;
    EXPECT_EQ(*end, 0u) << "a close is the end of the stream";
  }
}

TEST_F(TlsStreamTest, RefusesAnotherNameAndAnUntrustedChain) {
  auto ours = TlsConfig::with_trust_anchors(ca_->ca_file);
  auto system = TlsConfig::system();
  ASSERT_TRUE(ours && system);
  struct Case {
    const TlsConfig* config;
    std::string_view name;
  };
  // The first two cases trust the right CA but ask for a name the certificate lacks. The third
  // asks for a name it has, but the system's anchors do not include the test CA.
  for (const Case& c :
       {Case{&*ours, "mail.other.test"}, Case{&*ours, "127.0.0.2"}, Case{&*system, "localhost"}}) {
    auto server = echo_server();
    auto stream = connect(*c.config, server->port(), c.name);
    ASSERT_FALSE(stream) << c.name;
    EXPECT_FALSE(stream.error().would_block);
    EXPECT_NE(stream.error().text.find("certificate"), std::string::npos) << stream.error().text;
  }
}

// The server speaks no TLS: it takes the client's first bytes and never replies, so SSL_connect
// sits in a read until the 200 ms receive limit ends it. connect() would set 3000 ms instead.
TEST_F(TlsStreamTest, SilentServerStopsTheHandshakeAtTheSocketLimit) {
  auto server = ScriptedServer::start([](ScriptedConnection& c) {
    (void)c.read_some();
    (void)c.peer_closed();
  });
  ASSERT_TRUE(server);
  auto config = TlsConfig::with_trust_anchors(ca_->ca_file);
  auto tcp = connect_with_timeout("127.0.0.1", (*server)->port());
  ASSERT_TRUE(tcp);
  ASSERT_TRUE(set_socket_timeouts(tcp->socket(), milliseconds(200), milliseconds(200)));
  auto stream = TlsStream::handshake(*config, std::move(*tcp), "localhost");
  ASSERT_FALSE(stream);
  EXPECT_TRUE(stream.error().would_block) << stream.error().text;
}

TEST_F(TlsStreamTest, WaitSeesBytesOpenSslAlreadyDecrypted) {
  // Two lines in one record; the connection stays open until the client is done.
  auto server = ScriptedServer::start(
      [](ScriptedConnection& c) {
        (void)c.send("* first\r\n* second\r\n");
        (void)c.read_line();
      },
      kiv::testing::tls_server_options(*ca_));
  ASSERT_TRUE(server) << server.error();
  auto config = TlsConfig::with_trust_anchors(ca_->ca_file);
  ASSERT_TRUE(config);
  auto stream = connect(*config, (*server)->port(), "localhost");
  ASSERT_TRUE(stream) << stream.error().text;

  auto quiet = stream->wait_readable(milliseconds(2000));
  ASSERT_TRUE(quiet) << quiet.error().text;
  EXPECT_TRUE(*quiet);
  EXPECT_EQ(read_line(*stream), "* first\r\n");
  // The rest of the record is inside OpenSSL, not on the socket.
  auto start = std::chrono::steady_clock::now();
  // The record held 19 bytes and the first line took 9, so 10 are pending and the wait returns
  // without asking the socket.
  auto pending = stream->wait_readable(milliseconds(1500));
  ASSERT_TRUE(pending) << pending.error().text;
  EXPECT_TRUE(*pending);
  // A wait on the socket alone would last the full 1500 ms, so the 500 ms bound tells the two
  // apart.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500));
  EXPECT_EQ(read_line(*stream), "* second\r\n");

  auto nothing = stream->wait_readable(milliseconds(150));
  ASSERT_TRUE(nothing) << nothing.error().text;
  EXPECT_FALSE(*nothing) << "nothing more was sent";
  // Lets the server's read_line() return, so that its script can end.
  ASSERT_TRUE(stream->write_all("done\r\n"));
}

TEST_F(TlsStreamTest, PlaintextPeerFailsTheHandshake) {
  auto server = ScriptedServer::start([](ScriptedConnection& c) {
    (void)c.send("* OK IMAP4rev1 plain\r\n");
    (void)c.read_some();
  });
  ASSERT_TRUE(server);
  auto config = TlsConfig::with_trust_anchors(ca_->ca_file);
  auto stream = connect(*config, (*server)->port(), "localhost");
  ASSERT_FALSE(stream);
  EXPECT_FALSE(stream.error().would_block);
  // The text says the handshake failed, whatever record OpenSSL choked on.
  EXPECT_NE(stream.error().text.find("handshake"), std::string::npos) << stream.error().text;
}

}  // namespace
}  // namespace kiv::platform
