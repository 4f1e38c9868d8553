/*
 * Turns a client failure into one line of text: a fixed phrase for the kind, followed by the
 * detail when there is one.
 */
#include "mail-smtp/client_error.h"

#include <fmt/format.h>

namespace kiv::smtp {

std::string SmtpClientError::display() const {
  auto with = [this](std::string_view word) {
    return detail.empty() ? std::string(word) : fmt::format("{}: {}", word, detail);
  };
  switch (kind) {
    case Kind::client:
      return with("internal client error");
    case Kind::response:
      return with("response error");
    // Code 550 with the detail "no such user" gives "permanent error (550): no such user"; with an
    // empty detail the colon goes too.
    case Kind::permanent:
      return with(fmt::format("permanent error ({})", code));
    case Kind::transient:
      return with(fmt::format("transient error ({})", code));
    case Kind::connection:
      return with("Connection error");
    case Kind::network:
      return with("network error");
    case Kind::tls:
      return with("tls error");
    case Kind::shutdown:
      return "transport has been shut down";
    case Kind::timeout:
      return with("timeout");
  }
  return detail;
}

}  // namespace kiv::smtp
