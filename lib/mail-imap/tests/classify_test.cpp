/*
 * Checks how client, network and TLS errors turn into mail errors, and how those turn into error
 * classes. Each test walks a table and makes both comparisons for every row: the mail error with
 * its exact text, then the class that classify_mail_error derives from it. The expected texts are
 * part of the contract, since rows with the same kind of mail error differ in class only through
 * their wording.
 */
#include "mail-imap/classify.h"

#include <gtest/gtest.h>

namespace kiv::imap {
namespace {

using mail::MailError;
using mail::MailErrorClass;
using platform::IoError;
using platform::IoErrorKind;

// The last member stays empty because these cases carry no I/O error; those built with from_io are
// in the second test.
ClientError server(ClientError::Kind kind, std::string text) { return {kind, std::move(text), {}}; }

TEST(ImapClassify, ProtocolClientErrors) {
  struct Case {
    ClientError error;
    MailError expected;
    MailErrorClass cls;
  };
  // NO and BAD put "no response: " or "bad response: " before the lower-cased text, while parse
  // and invalid_input add no prefix. An unknown error with empty text becomes "unknown". Two rows
  // yield a tls error but different classes: "TLS is not available" is a failed handshake, "TLS
  // required" a missing requirement. The last row shows that lower-casing also covers letters
  // outside ASCII.
  const Case cases[] = {
      {server(ClientError::Kind::no, "[AUTHENTICATIONFAILED] Authentication failed."),
       MailError::auth("no response: [authenticationfailed] authentication failed."),
       MailErrorClass::AuthFailed},
      {server(ClientError::Kind::no, "Mailbox doesn't exist: Nope"),
       MailError::protocol("no response: mailbox doesn't exist: nope"),
       MailErrorClass::ProtocolError},
      // Authentication words win over TLS and time-out words.
      {server(ClientError::Kind::bad, "LOGIN needs TLS; Timeout soon"),
       MailError::auth("bad response: login needs tls; timeout soon"), MailErrorClass::AuthFailed},
      {server(ClientError::Kind::no, "TLS is not available"),
       MailError::tls("no response: tls is not available"), MailErrorClass::TlsHandshakeFailed},
      {server(ClientError::Kind::no, "Plaintext is disabled, TLS required"),
       MailError::tls("no response: plaintext is disabled, tls required"),
       MailErrorClass::TlsRequired},
      {server(ClientError::Kind::no, "Server Timed Out"),
       MailError::network("timeout: no response: server timed out"), MailErrorClass::Timeout},
      {ClientError::lost(), MailError::protocol("connection lost"), MailErrorClass::ProtocolError},
      {server(ClientError::Kind::parse, "Unable to parse authentication response"),
       MailError::auth("unable to parse authentication response"), MailErrorClass::AuthFailed},
      {server(ClientError::Kind::invalid_input, "Invalid character in input: \n"),
       MailError::protocol("invalid character in input: \n"), MailErrorClass::ProtocolError},
      {server(ClientError::Kind::unknown, ""), MailError::protocol("unknown"),
       MailErrorClass::ProtocolError},
      {server(ClientError::Kind::no, "ÜBER Quota"), MailError::protocol("no response: über quota"),
       MailErrorClass::ProtocolError},
  };
  for (const Case& c : cases) {
    // All rows share the same EXPECT lines, so the trace tells which error a failure belongs to.
    SCOPED_TRACE(c.error.display());
    MailError got = classify_imap_error(c.error);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(classify_mail_error(got), c.cls);
  }
}

TEST(ImapClassify, NetworkAndTlsErrors) {
  // Holds the finished result instead of the input, because the rows call three different
  // classifiers whose arguments have different types.
  struct Case {
    MailError got;
    MailError expected;
    MailErrorClass cls;
  };
  // A refused connection counts as an unreachable host, a reset one as a plain network error.
  // EAGAIN is expected as a time-out with number 110, not its own errno. Both TLS rows pass the
  // same flag, so the text alone separates a handshake failure from a setup failure, which becomes
  // a network error prefixed "tls: ". The numbers 104, 110 and 111 are those of Linux.
  const Case cases[] = {
      {classify_network_error(IoError::timed_out("connection timed out")),
       MailError::network("timeout: connection timed out"), MailErrorClass::Timeout},
      {classify_network_error(IoError::from_errno(ECONNREFUSED)),
       MailError::network("host unreachable: connection refused (os error 111)"),
       MailErrorClass::HostUnreachable},
      {classify_network_error(IoError::from_errno(ECONNRESET)),
       MailError::network("connection reset by peer (os error 104)"), MailErrorClass::Network},
      {classify_network_error(
           IoError{IoErrorKind::other, "failed to lookup address information: x"}),
       MailError::network("host unreachable: failed to lookup address information: x"),
       MailErrorClass::HostUnreachable},
      // An IMAP client error that is an I/O error is classified as one.
      {classify_imap_error(ClientError::from_io(IoError::from_errno(EAGAIN))),
       MailError::network("timeout: connection timed out (os error 110)"), MailErrorClass::Timeout},
      {classify_tls_error({"error:0A000086:SSL routines::certificate verify failed", false}),
       MailError::tls("handshake failed: error:0a000086:ssl routines::certificate verify failed"),
       MailErrorClass::TlsHandshakeFailed},
      {classify_tls_error({"SSL_CTX_new failed", false}),
       MailError::network("tls: ssl_ctx_new failed"), MailErrorClass::Network},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.expected);
    EXPECT_EQ(classify_mail_error(c.got), c.cls);
  }
  // The same "timeout: " prefix that the time-out rows of both tables expect.
  EXPECT_EQ(format_timeout_message("read"), "timeout: read");
}

}  // namespace
}  // namespace kiv::imap
