/*
 * Follows an error from its origin to what is shown: a MailError is classified into a
 * MailErrorClass, which then yields a fixed code and a user message. One test starts from errors
 * built by the factories, another from SMTP failure texts that classify_smtp_error first turns
 * into errors. The other two pin the numbering of the classes with their messages, and the display
 * text, which is made from the error itself without its class.
 */
#include "mail-core/mail_error.h"

#include <gtest/gtest.h>

namespace kiv::mail {
namespace {

struct ClassCase {
  MailError error;
  std::string_view code;
};

TEST(MailError, ClassifiesEveryKind) {
  // The kind alone does not settle the class. Network errors are split by words in their text, and
  // so are TLS errors: "STARTTLS required" gives TLS_REQUIRED, while "Required" with a capital
  // falls back to TLS_HANDSHAKE_FAILED. A protocol error keeps PROTOCOL_ERROR even when its text
  // begins with "relay denied", although a RELAY_DENIED class exists.
  const ClassCase cases[] = {
      {MailError::auth("535 bad"), "AUTH_FAILED"},
      {MailError::gmail_app_password_format(), "GMAIL_APP_PASSWORD_FORMAT"},
      {MailError::mail_proxy_not_configured(), "MAIL_PROXY_NOT_CONFIGURED"},
      {MailError::network("connect timeout to host"), "TIMEOUT"},  // timeout first
      {MailError::network("SMTP connection timeout"), "TIMEOUT"},
      {MailError::network("host unreachable: x"), "HOST_UNREACHABLE"},
      {MailError::network("network is unreachable"), "HOST_UNREACHABLE"},
      {MailError::network("UNREACHABLE"), "NETWORK"},  // case-sensitive
      {MailError::network("Timeout"), "NETWORK"},
      {MailError::network("connection reset"), "NETWORK"},
      {MailError::protocol("relay denied: 550"), "PROTOCOL_ERROR"},
      {MailError::tls("STARTTLS required"), "TLS_REQUIRED"},
      {MailError::tls("Required"), "TLS_HANDSHAKE_FAILED"},
      {MailError::tls("bad certificate"), "TLS_HANDSHAKE_FAILED"},
      {MailError::storage("disk"), "STORAGE"},
      {MailError::parse("x"), "PARSE"},
      {MailError::cancelled(), "CANCELLED"},
      {MailError::invalid_argument("x"), "INVALID_ARGUMENT"},
      {MailError::not_found("x"), "NOT_FOUND"},
      {MailError::needs_reauth(), "NEEDS_REAUTH"},
      {MailError::quota_exceeded("x"), "QUOTA_EXCEEDED"},
      {MailError::attachment_too_large(), "ATTACHMENT_TOO_LARGE"},
      {MailError::message_too_large(), "MESSAGE_TOO_LARGE"},
      {MailError::internal("x"), "INTERNAL"},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the formatted error is what identifies a failing one.
    EXPECT_EQ(mail_error_class_code(classify_mail_error(c.error)), c.code)
        << format_mail_error(c.error);
  }
}

TEST(MailError, ClassTableKeepsItsNumberingAndMessages) {
  // Classes without a message of their own share this text, so the code is what tells them apart.
  const std::string_view generic = "操作失败：请稍后重试。";
  // Row i describes the class with number i, so a class put in the middle of the enum shifts those
  // after it and fails here. With the size taken from kMailErrorClassCount, a surplus row does not
  // compile, and a forgotten one leaves empty views at the end that match no real code.
  const std::pair<std::string_view, std::string_view> table[kMailErrorClassCount] = {
      {"AUTH_FAILED", "登录失败：请检查密码/授权码，或确认已开启 IMAP/SMTP 服务。"},
      {"GMAIL_APP_PASSWORD_FORMAT", "请输入 Google 生成的 16 位应用专用密码。"},
      {"HOST_UNREACHABLE", "无法连接服务器：请检查主机名与网络。"},
      {"TIMEOUT", "连接超时：请稍后重试。"},
      {"TLS_HANDSHAKE_FAILED", "安全连接失败：无法与服务器建立加密连接。"},
      {"TLS_REQUIRED", "需要加密连接：不支持明文端口。"},
      {"PROTOCOL_ERROR", "服务器响应异常：请稍后重试。"},
      {"NEEDS_REAUTH", "授权已过期：请重新登录账户。"},
      {"QUOTA_EXCEEDED", generic},
      {"RELAY_DENIED", generic},
      {"MESSAGE_REJECTED", generic},
      {"MAIL_PROXY_NOT_CONFIGURED", "请先在网络设置中保存代理地址。"},
      {"NETWORK", "网络错误：请检查网络连接。"},
      {"STORAGE", generic},
      {"PARSE", generic},
      {"CANCELLED", generic},
      {"INVALID_ARGUMENT", generic},
      {"NOT_FOUND", generic},
      {"ATTACHMENT_TOO_LARGE", generic},
      {"MESSAGE_TOO_LARGE", generic},
      {"INTERNAL", generic},
  };
  for (std::size_t i = 0; i < kMailErrorClassCount; ++i) {
    // The cast relies on the enumerators running from 0 without gaps.
    auto cls = static_cast<MailErrorClass>(i);
    EXPECT_EQ(mail_error_class_code(cls), table[i].first) << i;
    EXPECT_EQ(mail_error_class_message(cls), table[i].second) << i;
  }
}

TEST(MailError, ClassifiesSmtpClientFailures) {
  // The expected errors carry the text in lower case, which the later step depends on because its
  // word search is case-sensitive: "Connection Timeout" becomes "timeout: connection timeout" and
  // then TIMEOUT. "no route to host" reaches HOST_UNREACHABLE without the word "unreachable", so
  // that phrase is matched as well. A text that fits no rule, such as "554 Transaction failed",
  // ends as a network error.
  const struct {
    std::string_view text;
    MailError error;
    std::string_view code;
  } cases[] = {
      {"550 Authentication Required", MailError::auth("550 authentication required"),
       "AUTH_FAILED"},  // authentication before relay
      {"535 5.7.8 Bad", MailError::auth("535 5.7.8 bad"), "AUTH_FAILED"},
      {"No compatible authentication mechanism was found",
       MailError::auth("no compatible authentication mechanism was found"), "AUTH_FAILED"},
      {"550 Relaying Denied", MailError::protocol("relay denied: 550 relaying denied"),
       "PROTOCOL_ERROR"},
      {"STARTTLS is not supported on this server",
       MailError::tls("starttls is not supported on this server"), "TLS_HANDSHAKE_FAILED"},
      {"TLS required by server", MailError::tls("tls required by server"), "TLS_REQUIRED"},
      {"Connection Timeout", MailError::network("timeout: connection timeout"), "TIMEOUT"},
      {"554 Transaction failed", MailError::network("554 transaction failed"), "NETWORK"},
      {"No route to HOST", MailError::network("no route to host"), "HOST_UNREACHABLE"},
      {"ÜBER Fehler", MailError::network("über fehler"), "NETWORK"},  // not ASCII-only
  };
  for (const auto& c : cases) {
    MailError e = classify_smtp_error(c.text);
    // Comparing the whole error pins its kind and its exact text, added prefixes included. The
    // class code on the next line could not show a difference there: several texts lead to the
    // same code.
    EXPECT_EQ(e, c.error) << c.text;
    EXPECT_EQ(mail_error_class_code(classify_mail_error(e)), c.code) << c.text;
  }
}

TEST(MailError, DisplayTexts) {
  // Kinds that take a text print it after a fixed prefix, unchanged in letter case; kinds without
  // one print a fixed phrase.
  const std::pair<MailError, std::string_view> cases[] = {
      {MailError::auth("x"), "authentication failed: x"},
      {MailError::gmail_app_password_format(), "invalid Google app password format"},
      {MailError::mail_proxy_not_configured(), "mail proxy is not configured"},
      {MailError::network("x"), "network error: x"},
      {MailError::protocol("x"), "protocol error: x"},
      {MailError::tls("x"), "tls error: x"},
      {MailError::storage("x"), "storage error: x"},
      {MailError::parse("Missing MIME header boundary"),
       "parse error: Missing MIME header boundary"},
      {MailError::cancelled(), "cancelled"},
      {MailError::invalid_argument("x"), "invalid argument: x"},
      {MailError::not_found("x"), "not found: x"},
      {MailError::needs_reauth(), "needs reauth"},
      {MailError::quota_exceeded("x"), "quota exceeded: x"},
      {MailError::attachment_too_large(), "attachment too large"},
      {MailError::message_too_large(), "message too large"},
      {MailError::internal("x"), "internal error: x"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(format_mail_error(error), text);
    // Goes through the fmt formatter of MailError, which must give the same text as
    // format_mail_error and leave the characters around its field alone, as in "[cancelled]".
    EXPECT_EQ(fmt::format("[{}]", error), fmt::format("[{}]", text));
  }
}

}  // namespace
}  // namespace kiv::mail
