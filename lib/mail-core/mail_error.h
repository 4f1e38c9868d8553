// The mail layer's error (store, IMAP, SMTP, message assembly, Gmail calls),
// its display text, and its reduction to a failure class with a code and a
// fixed user message for the command boundary.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::mail {

// The order is the kind's index.
enum class MailErrorKind : std::uint8_t {
  Auth,
  GmailAppPasswordFormat,
  MailProxyNotConfigured,
  Network,
  Protocol,
  Tls,
  Storage,
  Parse,
  Cancelled,
  InvalidArgument,
  NotFound,
  NeedsReauth,
  QuotaExceeded,
  AttachmentTooLarge,
  MessageTooLarge,
  Internal,
};

// Kinds without a detail keep `detail` empty.
struct MailError {
  MailErrorKind kind;
  std::string detail;

  static MailError auth(std::string d) { return {MailErrorKind::Auth, std::move(d)}; }
  static MailError gmail_app_password_format() {
    return {MailErrorKind::GmailAppPasswordFormat, {}};
  }
  static MailError mail_proxy_not_configured() {
    return {MailErrorKind::MailProxyNotConfigured, {}};
  }
  static MailError network(std::string d) { return {MailErrorKind::Network, std::move(d)}; }
  static MailError protocol(std::string d) { return {MailErrorKind::Protocol, std::move(d)}; }
  static MailError tls(std::string d) { return {MailErrorKind::Tls, std::move(d)}; }
  static MailError storage(std::string d) { return {MailErrorKind::Storage, std::move(d)}; }
  static MailError parse(std::string d) { return {MailErrorKind::Parse, std::move(d)}; }
  static MailError cancelled() { return {MailErrorKind::Cancelled, {}}; }
  static MailError invalid_argument(std::string d) {
    return {MailErrorKind::InvalidArgument, std::move(d)};
  }
  static MailError not_found(std::string d) { return {MailErrorKind::NotFound, std::move(d)}; }
  static MailError needs_reauth() { return {MailErrorKind::NeedsReauth, {}}; }
  static MailError quota_exceeded(std::string d) {
    return {MailErrorKind::QuotaExceeded, std::move(d)};
  }
  static MailError attachment_too_large() { return {MailErrorKind::AttachmentTooLarge, {}}; }
  static MailError message_too_large() { return {MailErrorKind::MessageTooLarge, {}}; }
  static MailError internal(std::string d) { return {MailErrorKind::Internal, std::move(d)}; }

  bool operator==(const MailError&) const = default;
};

// Outcomes that travel as the exact detail text of an ordinary kind and get
// codes of their own at the command boundary.
inline constexpr std::string_view kSmtpSendUncertain = "SMTP_SEND_UNCERTAIN";  // Protocol
inline constexpr std::string_view kGmailSendUncertain =
    "GMAIL_SEND_UNCERTAIN";                                                    // Protocol, Network
inline constexpr std::string_view kGmailApiDisabled = "GMAIL_API_DISABLED";    // Protocol
inline constexpr std::string_view kGmailNotSupported = "GMAIL_NOT_SUPPORTED";  // Auth

// The display text, for logs and for wrapping into other errors; never shown
// to the user as such.
std::string format_mail_error(const MailError& error);

// Failure classes; the number indexes the code and message tables.
// RelayDenied and MessageRejected keep their places but are never produced.
enum class MailErrorClass : std::uint8_t {
  AuthFailed,
  GmailAppPasswordFormat,
  HostUnreachable,
  Timeout,
  TlsHandshakeFailed,
  TlsRequired,
  ProtocolError,
  NeedsReauth,
  QuotaExceeded,
  RelayDenied,
  MessageRejected,
  MailProxyNotConfigured,
  Network,
  Storage,
  Parse,
  Cancelled,
  InvalidArgument,
  NotFound,
  AttachmentTooLarge,
  MessageTooLarge,
  Internal,
};

inline constexpr std::size_t kMailErrorClassCount = 21;

MailErrorClass classify_mail_error(const MailError& error);

// A failure the SMTP client reported, given by its display text, as a mail
// error: authentication, relay refusal, TLS, timeout or other network
// failure, tested on the fully lower-cased text, which the error carries.
MailError classify_smtp_error(std::string_view display_text);

// "AUTH_FAILED", "TIMEOUT", …
std::string_view mail_error_class_code(MailErrorClass cls);

// The fixed Chinese user message of the class.
std::string_view mail_error_class_message(MailErrorClass cls);

}  // namespace kiv::mail

template <>
struct fmt::formatter<kiv::mail::MailError> : fmt::formatter<std::string_view> {
  auto format(const kiv::mail::MailError& error, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kiv::mail::format_mail_error(error), ctx);
  }
};
