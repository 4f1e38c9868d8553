/*
 * Sorts I/O, TLS and protocol failures into MailError classes by searching their lower-cased text
 * for key words, where the first matching group wins. classify_imap_error hands I/O failures to
 * classify_network_error, so a stream's time-out gets the same wording by either path.
 */
#include "mail-imap/classify.h"

#include <initializer_list>

#include "mail-core/content/sanitize_text.h"

namespace kiv::imap {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string format_timeout_message(std::string_view detail) {
  return "timeout: " + std::string(detail);
}

mail::MailError classify_network_error(const platform::IoError& error) {
  std::string t = mail::text::unicode_lower(error.display());
  // Time-outs go first: "lookup timed out" becomes "timeout: lookup timed out", not "host
  // unreachable: ...".
  if (contains_any(t, {"timed out", "timeout"})) {
    return mail::MailError::network(format_timeout_message(t));
  }
  if (contains_any(t, {"refused", "unreachable", "no route", "lookup", "resolve"})) {
    return mail::MailError::network("host unreachable: " + t);
  }
  return mail::MailError::network(std::move(t));
}

mail::MailError classify_tls_error(platform::TlsError error) {
  std::string t = mail::text::unicode_lower(error.text);
  // Other texts count as network failures: "connection reset" becomes "tls: connection reset".
  if (contains_any(t, {"certificate", "handshake"})) {
    return mail::MailError::tls("handshake failed: " + t);
  }
  return mail::MailError::network("tls: " + t);
}

mail::MailError classify_imap_error(ClientError error) {
  // Tested before the words, so an I/O error cannot be taken for a refused login because of its
  // text.
  if (error.kind == ClientError::Kind::io) return classify_network_error(error.io);
  std::string t = mail::text::unicode_lower(error.display());
  // Authentication words first: a refused login that mentions TLS or a
  // time-out is still a refused login.
  if (contains_any(t, {"authentication", "login", "auth"})) {
    return mail::MailError::auth(std::move(t));
  }
  if (contains_any(t, {"certificate", "tls"})) return mail::MailError::tls(std::move(t));
  if (contains_any(t, {"timeout", "timed out"})) {
    return mail::MailError::network(format_timeout_message(t));
  }
  return mail::MailError::protocol(std::move(t));
}

}  // namespace kiv::imap
