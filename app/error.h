// Failures at the command boundary: a code for programs and a message for
// the user. `AiError` is the AI back end's twin of `AppError`.
#pragma once

#include <string>
#include <string_view>

#include "mail-core/mail_error.h"

namespace kiv::app {

struct AppError {
  std::string code;
  std::string message;

  AppError() = default;
  AppError(std::string_view c, std::string_view m) : code(c), message(m) {}

  // "CODE: message"
  std::string display() const;
  // AppError { code: "…", message: "…" }; pretty puts each field on a line.
  std::string debug(bool pretty = false) const;

  bool operator==(const AppError&) const = default;
};

struct AiError {
  std::string code;
  std::string message;

  AiError() = default;
  AiError(std::string_view c, std::string_view m) : code(c), message(m) {}

  std::string display() const;
  std::string debug(bool pretty = false) const;

  bool operator==(const AiError&) const = default;
};

inline AppError app_error_new(std::string_view code, std::string_view message) {
  return AppError(code, message);
}

// The user-facing error for a mail-layer failure. The detail text never
// reaches the result: the marker outcomes get their own codes, everything
// else the code and fixed message of its failure class.
AppError map_mail_error(const mail::MailError& error);
AppError app_error_from_mail_error(mail::MailError&& error);

}  // namespace kiv::app
