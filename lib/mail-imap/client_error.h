// Failures of the IMAP protocol client (the session layer over a stream):
// a refused command, a lost connection, a response that does not parse, an
// argument the writer refused, or an I/O error underneath. `display()` is
// the text the error classification reads.
#pragma once

#include <string>

#include "mail-imap/error.h"
#include "platform/io_error.h"

namespace kiv::imap {

struct ClientError {
  enum class Kind {
    io,               // `io` holds the stream's error
    no,               // tagged NO; `text` is the server's text
    bad,              // tagged BAD
    connection_lost,  // the server ended the stream
    parse,            // `text`: the parser's text
    invalid_input,    // `text`: the writer's text
    append,           // an APPEND the server refused; `text`: its answer, if any
    tls,              // `text`: the TLS provider's text (STARTTLS step)
    unknown,
  };
  Kind kind = Kind::unknown;
  std::string text;
  platform::IoError io;

  static ClientError from_io(platform::IoError e) { return {Kind::io, {}, std::move(e)}; }
  static ClientError from_imap(const ImapError& e) {
    return {e.kind == ImapErrorKind::invalid_input ? Kind::invalid_input : Kind::parse, e.text, {}};
  }
  static ClientError lost() { return {Kind::connection_lost, {}, {}}; }

  std::string display() const {
    switch (kind) {
      case Kind::io:
        return io.text;
      case Kind::no:
        return "No Response: " + text;
      case Kind::bad:
        return "Bad Response: " + text;
      case Kind::connection_lost:
        return "Connection Lost";
      case Kind::append:
        return text.empty() ? "Could not append mail to mailbox"
                            : "Could not append mail to mailbox: " + text;
      case Kind::parse:
      case Kind::invalid_input:
      case Kind::tls:
        return text;
      case Kind::unknown:
        return "Unknown";
    }
    return "Unknown";
  }
};

}  // namespace kiv::imap
