/*
 * Checks how mail errors become the code and message an application error carries, and how
 * application and AI errors print as text. One table drives both mapping functions, so they must
 * agree on each row.
 */
#include "app/error.h"

#include <gtest/gtest.h>

namespace kiv::app {
namespace {

using mail::MailError;

// The code depends on the kind of error and sometimes on its exact text. SMTP_SEND_UNCERTAIN
// counts only in a protocol error, while GMAIL_SEND_UNCERTAIN counts in a network error too. Lower
// case or a trailing space breaks the match: "gmail_api_disabled" falls back to PROTOCOL_ERROR.
TEST(AppError, MapsEveryMailErrorToItsCodeAndMessage) {
  // Used for kinds without a message of their own. The error's detail is not passed on: "secret
  // detail" in the internal case does not appear in the result.
  const std::string generic = "操作失败：请稍后重试。";
  const struct {
    MailError error;
    std::string code;
    std::string message;
  } cases[] = {
      {MailError::auth(std::string(mail::kGmailNotSupported)), "GMAIL_NOT_SUPPORTED",
       "当前版本暂不支持 Gmail，请使用其他邮箱。"},
      {MailError::auth("bad password for x@y"), "AUTH_FAILED",
       "登录失败：请检查密码/授权码，或确认已开启 IMAP/SMTP 服务。"},
      {MailError::protocol("SMTP_SEND_UNCERTAIN"), "SMTP_SEND_UNCERTAIN",
       "发送结果暂时无法确认，请先核对收件或已发送，勿重复发送。"},
      {MailError::network("SMTP_SEND_UNCERTAIN"), "NETWORK", "网络错误：请检查网络连接。"},
      {MailError::protocol("GMAIL_SEND_UNCERTAIN"), "GMAIL_SEND_UNCERTAIN",
       "发送结果暂时无法确认，请先检查已发送邮件再重试，避免重复发送。"},
      {MailError::network("GMAIL_SEND_UNCERTAIN"), "GMAIL_SEND_UNCERTAIN",
       "发送结果暂时无法确认，请先检查已发送邮件再重试，避免重复发送。"},
      {MailError::protocol("GMAIL_API_DISABLED"), "GMAIL_NOT_CONFIGURED",
       "Gmail 服务暂不可用，请联系应用支持。"},
      {MailError::protocol("gmail_api_disabled"), "PROTOCOL_ERROR", "服务器响应异常：请稍后重试。"},
      {MailError::auth("GMAIL_NOT_SUPPORTED "), "AUTH_FAILED",
       "登录失败：请检查密码/授权码，或确认已开启 IMAP/SMTP 服务。"},
      {MailError::gmail_app_password_format(), "GMAIL_APP_PASSWORD_FORMAT",
       "请输入 Google 生成的 16 位应用专用密码。"},
      {MailError::network("host unreachable: x"), "HOST_UNREACHABLE",
       "无法连接服务器：请检查主机名与网络。"},
      {MailError::network("timeout: read"), "TIMEOUT", "连接超时：请稍后重试。"},
      {MailError::tls("handshake"), "TLS_HANDSHAKE_FAILED",
       "安全连接失败：无法与服务器建立加密连接。"},
      {MailError::tls("STARTTLS required"), "TLS_REQUIRED", "需要加密连接：不支持明文端口。"},
      {MailError::needs_reauth(), "NEEDS_REAUTH", "授权已过期：请重新登录账户。"},
      {MailError::quota_exceeded("x"), "QUOTA_EXCEEDED", generic},
      {MailError::mail_proxy_not_configured(), "MAIL_PROXY_NOT_CONFIGURED",
       "请先在网络设置中保存代理地址。"},
      {MailError::storage("x"), "STORAGE", generic},
      {MailError::parse("x"), "PARSE", generic},
      {MailError::cancelled(), "CANCELLED", generic},
      {MailError::invalid_argument("x"), "INVALID_ARGUMENT", generic},
      {MailError::not_found("x"), "NOT_FOUND", generic},
      {MailError::attachment_too_large(), "ATTACHMENT_TOO_LARGE", generic},
      {MailError::message_too_large(), "MESSAGE_TOO_LARGE", generic},
      {MailError::internal("secret detail"), "INTERNAL", generic},
  };
  for (const auto& c : cases) {
    AppError mapped = map_mail_error(c.error);
    // The formatted source error is printed on failure, since several rows share a code and the
    // code alone would not tell which row failed.
    EXPECT_EQ(mapped.code, c.code) << mail::format_mail_error(c.error);
    EXPECT_EQ(mapped.message, c.message) << mail::format_mail_error(c.error);
    // The table is const, so this function is handed a copy of the error.
    EXPECT_EQ(app_error_from_mail_error(MailError(c.error)), mapped);
  }
}

TEST(AppError, TextForms) {
  AppError e("INTERNAL", "storage lock");
  // display() joins code and message as they are, while debug() names the type and quotes both
  // values.
  EXPECT_EQ(e.display(), "INTERNAL: storage lock");
  EXPECT_EQ(e.debug(), R"(AppError { code: "INTERNAL", message: "storage lock" })");
  // With true the same content is spread over lines, with four spaces of indent and a comma after
  // the last member too.
  EXPECT_EQ(e.debug(true),
            "AppError {\n    code: \"INTERNAL\",\n    message: \"storage lock\",\n}");
  // The message contains quotes to show the difference: display() leaves them bare and debug()
  // escapes them.
  AiError a("AI_TASK", "say \"x\"");
  EXPECT_EQ(a.display(), "AI_TASK: say \"x\"");
  EXPECT_EQ(a.debug(), R"(AiError { code: "AI_TASK", message: "say \"x\"" })");
}

}  // namespace
}  // namespace kiv::app
