/*
 * Renders mail errors as text and reduces them to failure classes with a code and a user message.
 * Both tables are indexed directly by enum value, without a range check, so their rows must stay
 * in enum order. SMTP failures arrive as mere text: classify_smtp_error picks a kind by key words
 * and keeps the text as detail, and classify_mail_error later searches that detail again to tell
 * timeouts and unreachable hosts from other network errors.
 */
#include "mail-core/mail_error.h"

#include <glib.h>

#include <array>
#include <memory>

namespace kiv::mail {
namespace {

struct KindText {
  std::string_view text;
  bool has_detail;
};

// One row per MailErrorKind, in its order. A forgotten row still compiles, because std::array
// fills the rest with empty entries, and a row out of place gives other kinds the wrong text.
constexpr std::array<KindText, 16> kKindTexts{{
    {"authentication failed: ", true},
    {"invalid Google app password format", false},
    {"mail proxy is not configured", false},
    {"network error: ", true},
    {"protocol error: ", true},
    {"tls error: ", true},
    {"storage error: ", true},
    {"parse error: ", true},
    {"cancelled", false},
    {"invalid argument: ", true},
    {"not found: ", true},
    {"needs reauth", false},
    {"quota exceeded: ", true},
    {"attachment too large", false},
    {"message too large", false},
    {"internal error: ", true},
}};

constexpr std::string_view kGeneric = "操作失败：请稍后重试。";

struct ClassText {
  std::string_view code;
  std::string_view message;
};

// One row per MailErrorClass, in its order; kMailErrorClassCount has to grow with the enum. The
// rows of classes that are never produced stay, as they hold the later ones in position. Rows with
// kGeneric differ to the caller only by their code.
constexpr std::array<ClassText, kMailErrorClassCount> kClasses{{
    {"AUTH_FAILED", "登录失败：请检查密码/授权码，或确认已开启 IMAP/SMTP 服务。"},
    {"GMAIL_APP_PASSWORD_FORMAT", "请输入 Google 生成的 16 位应用专用密码。"},
    {"HOST_UNREACHABLE", "无法连接服务器：请检查主机名与网络。"},
    {"TIMEOUT", "连接超时：请稍后重试。"},
    {"TLS_HANDSHAKE_FAILED", "安全连接失败：无法与服务器建立加密连接。"},
    {"TLS_REQUIRED", "需要加密连接：不支持明文端口。"},
    {"PROTOCOL_ERROR", "服务器响应异常：请稍后重试。"},
    {"NEEDS_REAUTH", "授权已过期：请重新登录账户。"},
    {"QUOTA_EXCEEDED", kGeneric},
    {"RELAY_DENIED", kGeneric},
    {"MESSAGE_REJECTED", kGeneric},
    {"MAIL_PROXY_NOT_CONFIGURED", "请先在网络设置中保存代理地址。"},
    {"NETWORK", "网络错误：请检查网络连接。"},
    {"STORAGE", kGeneric},
    {"PARSE", kGeneric},
    {"CANCELLED", kGeneric},
    {"INVALID_ARGUMENT", kGeneric},
    {"NOT_FOUND", kGeneric},
    {"ATTACHMENT_TOO_LARGE", kGeneric},
    {"MESSAGE_TOO_LARGE", kGeneric},
    {"INTERNAL", kGeneric},
}};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string format_mail_error(const MailError& error) {
  const auto& kind = kKindTexts[static_cast<std::size_t>(error.kind)];
  std::string out(kind.text);
  // A detail is dropped for kinds marked without one: Cancelled always reads "cancelled", while
  // Auth with "535 denied" reads "authentication failed: 535 denied".
  if (kind.has_detail) out += error.detail;
  return out;
}

MailErrorClass classify_mail_error(const MailError& error) {
  using K = MailErrorKind;
  using C = MailErrorClass;
  // Without a default label, compilers can warn when a new kind is not handled; the return after
  // the switch covers values outside the enum.
  switch (error.kind) {
    case K::Network:
      // The order decides when several words occur: "timeout: host a" is Timeout, not
      // HostUnreachable. The search is case-sensitive.
      if (contains(error.detail, "timeout")) return C::Timeout;
      if (contains(error.detail, "host") || contains(error.detail, "unreachable")) {
        return C::HostUnreachable;
      }
      return C::Network;
    case K::Tls:
      return contains(error.detail, "required") ? C::TlsRequired : C::TlsHandshakeFailed;
    case K::Auth:
      return C::AuthFailed;
    case K::GmailAppPasswordFormat:
      return C::GmailAppPasswordFormat;
    case K::MailProxyNotConfigured:
      return C::MailProxyNotConfigured;
    case K::Protocol:
      return C::ProtocolError;
    case K::Storage:
      return C::Storage;
    case K::Parse:
      return C::Parse;
    case K::Cancelled:
      return C::Cancelled;
    case K::InvalidArgument:
      return C::InvalidArgument;
    case K::NotFound:
      return C::NotFound;
    case K::NeedsReauth:
      return C::NeedsReauth;
    case K::QuotaExceeded:
      return C::QuotaExceeded;
    case K::AttachmentTooLarge:
      return C::AttachmentTooLarge;
    case K::MessageTooLarge:
      return C::MessageTooLarge;
    case K::Internal:
      return C::Internal;
  }
  return C::Internal;
}

MailError classify_smtp_error(std::string_view display_text) {
  // Full Unicode lower-casing, not only ASCII.
  std::unique_ptr<gchar, decltype(&g_free)> lowered(
      g_utf8_strdown(display_text.data(), static_cast<gssize>(display_text.size())), &g_free);
  // If no lowered copy comes back, the original text is used, and the tests below then find only
  // words already in lower case.
  std::string text = lowered ? std::string(lowered.get()) : std::string(display_text);
  // The first match wins, so "550 authentication required" is an authentication error and not a
  // relay refusal.
  if (contains(text, "auth") || contains(text, "credential") || contains(text, "535")) {
    return MailError::auth(std::move(text));
  }
  if (contains(text, "relay") || contains(text, "550")) {
    // This is a Protocol error, so classify_mail_error reports it as ProtocolError.
    return MailError::protocol("relay denied: " + text);
  }
  if (contains(text, "tls") || contains(text, "certificate"))
    return MailError::tls(std::move(text));
  if (contains(text, "timeout")) return MailError::network("timeout: " + text);
  // The detail still counts later: a text with "unreachable" in it becomes HostUnreachable.
  return MailError::network(std::move(text));
}

std::string_view mail_error_class_code(MailErrorClass cls) {
  // The view points at a string literal, so it stays valid for the whole run.
  return kClasses[static_cast<std::size_t>(cls)].code;
}

std::string_view mail_error_class_message(MailErrorClass cls) {
  return kClasses[static_cast<std::size_t>(cls)].message;
}

}  // namespace kiv::mail
