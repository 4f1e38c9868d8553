/*
 * Renders errors for logs and turns mail-layer failures into the code and text a user sees. Both
 * error types share one debug formatter, which quotes each field. The mapping looks for known
 * marker details first and falls back to the error's class, so a marker must be tested before
 * classification.
 */
#include "app/error.h"

#include <fmt/format.h>

namespace kiv::app {
namespace {

// Debug-style quoting: the escapes a reader of a log line needs.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Bytes are read as unsigned, so UTF-8 bytes from 0x80 up don't turn negative and pass for
  // control characters below 0x20.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string debug_form(std::string_view name, std::string_view code, std::string_view message,
                       bool pretty) {
  if (pretty) {
    return fmt::format("{} {{\n    code: {},\n    message: {},\n}}", name, quoted(code),
                       quoted(message));
  }
  return fmt::format("{} {{ code: {}, message: {} }}", name, quoted(code), quoted(message));
}

}  // namespace

std::string AppError::display() const { return code + ": " + message; }
std::string AppError::debug(bool pretty) const {
  return debug_form("AppError", code, message, pretty);
}
std::string AiError::display() const { return code + ": " + message; }
std::string AiError::debug(bool pretty) const { return debug_form("AiError", code, message, pretty); }

AppError map_mail_error(const mail::MailError& error) {
  using K = mail::MailErrorKind;
  const std::string_view detail = error.detail;
  // A marker counts only together with its error kind; the same detail under another kind falls
  // through to the class mapping.
  if (error.kind == K::Auth && detail == mail::kGmailNotSupported) {
    return {"GMAIL_NOT_SUPPORTED", "当前版本暂不支持 Gmail，请使用其他邮箱。"};
  }
  if (error.kind == K::Protocol && detail == mail::kSmtpSendUncertain) {
    return {"SMTP_SEND_UNCERTAIN", "发送结果暂时无法确认，请先核对收件或已发送，勿重复发送。"};
  }
  // This marker is accepted under two kinds, unlike the others.
  if ((error.kind == K::Protocol || error.kind == K::Network) &&
      detail == mail::kGmailSendUncertain) {
    return {"GMAIL_SEND_UNCERTAIN",
            "发送结果暂时无法确认，请先检查已发送邮件再重试，避免重复发送。"};
  }
  if (error.kind == K::Protocol && detail == mail::kGmailApiDisabled) {
    return {"GMAIL_NOT_CONFIGURED", "Gmail 服务暂不可用，请联系应用支持。"};
  }
  auto cls = mail::classify_mail_error(error);
  return {mail::mail_error_class_code(cls), mail::mail_error_class_message(cls)};
}

AppError app_error_from_mail_error(mail::MailError&& error) {
  // Takes ownership, so the detail text is destroyed when this function returns.
  mail::MailError owned = std::move(error);
  return map_mail_error(owned);
}

}  // namespace kiv::app
