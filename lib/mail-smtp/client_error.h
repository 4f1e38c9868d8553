// Failures of the SMTP client. The display text starts with a word for the
// kind, which the mail error classification reads: authentication words,
// reply codes, "tls", "timeout".
#pragma once

#include <cstdint>
#include <string>

namespace kiv::smtp {

struct SmtpClientError {
  enum class Kind : std::uint8_t {
    client,      // "internal client error": our own refusal or a rule of the exchange
    response,    // "response error": a reply we cannot use
    permanent,   // 5xx reply
    transient,   // 4xx reply
    connection,  // the peer closed the connection
    network,     // an I/O failure
    tls,         // the TLS layer failed
    shutdown,    // the session is no longer usable
    timeout,     // a deadline passed
  };

  Kind kind = Kind::client;
  int code = 0;  // the reply code of permanent and transient errors
  std::string detail;
  // Refused before MAIL FROM was sent: nothing of the message left the machine.
  bool refused_locally = false;

  bool is_reply() const { return kind == Kind::permanent || kind == Kind::transient; }
  std::string display() const;
};

}  // namespace kiv::smtp
