// The reply envelope every command answers with:
// {"ok":true,"data":…} or {"ok":false,"error":{"code":…,"message":…}}.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "app/error.h"
#include "base/json_value.h"

namespace kiv::app {

class Envelope {
 public:
  static Envelope success(json::Value data) { return Envelope(true, std::move(data), {}); }
  static Envelope failure(AppError error) { return Envelope(false, nullptr, std::move(error)); }
  static Envelope failure(const AiError& error) {
    return failure(AppError(error.code, error.message));
  }
  // No payload: "data" is null.
  static Envelope none() { return success(nullptr); }

  template <class T>
  static Envelope from(std::expected<T, AppError> result) {
    if (!result) return failure(std::move(result.error()));
    if constexpr (std::is_void_v<T>) {
      return none();
    } else {
      return success(json::Value(std::move(*result)));
    }
  }

  bool ok() const { return ok_; }
  const json::Value& data() const { return data_; }
  const AppError& error() const { return error_; }
  AppError& error() { return error_; }

 private:
  Envelope(bool ok, json::Value data, AppError error)
      : ok_(ok), data_(std::move(data)), error_(std::move(error)) {}

  bool ok_;
  json::Value data_;
  AppError error_;
};

// Strings are written with \" \\ \b \t \n \f \r, other controls as \u00xx
// and everything else (U+007F and non-ASCII included) as UTF-8; invalid
// UTF-8 becomes U+FFFD, so writing cannot fail with these payloads.

// {"code":…,"message":…}
void write_error_object(std::string& out, const AppError& error);

// The compact envelope text, or the writer's error message.
std::expected<std::string, std::string> write_envelope(const Envelope& envelope);

// The two shapes the mail-center commands answer with.
std::expected<std::string, std::string> write_json_response_envelope(
    const std::expected<json::Value, AppError>& outcome);
std::expected<std::string, std::string> write_response_envelope(
    const std::expected<bool, AppError>& outcome);

}  // namespace kiv::app
