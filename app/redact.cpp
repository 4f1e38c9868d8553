/*
 * Passes error messages through one shared redaction while codes stay as they are. The ai::AiError
 * form is first rebuilt as an AppError, so it takes the same path.
 */
#include "app/redact.h"

#include "base/redact.h"

namespace kiv::app {

std::string redact_error_text(std::string_view message) {
  return redact::redact_error_text(message);
}

AppError redact_app_error(const AppError& error) {
  return AppError(error.code, redact_error_text(error.message));
}

AppError redact_app_error(const AiError& error) {
  return AppError(error.code, redact_error_text(error.message));
}

AppError redacted(const ai::AiError& error) {
  return redact_app_error(AppError(error.code, error.message));
}

}  // namespace kiv::app
