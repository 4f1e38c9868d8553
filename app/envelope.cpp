/*
 * Assembles the reply text by appending to one string. The two response functions wrap an outcome
 * in an Envelope, and write_envelope then writes the fixed keys itself and leaves string escaping
 * and the payload to the json helpers.
 */
#include "app/envelope.h"

#include "base/json.h"

namespace kiv::app {
namespace {

constexpr std::size_t kInitialRoom = 128;

}  // namespace

void write_error_object(std::string& out, const AppError& error) {
  out += "{\"code\":";
  json::append_string(out, error.code);
  out += ",\"message\":";
  json::append_string(out, error.message);
  out += "}";
}

std::expected<std::string, std::string> write_envelope(const Envelope& envelope) {
  std::string out;
  out.reserve(kInitialRoom);
  if (envelope.ok()) {
    out += "{\"ok\":true,\"data\":";
    json::append_ordered(out, envelope.data());
  } else {
    out += "{\"ok\":false,\"error\":";
    write_error_object(out, envelope.error());
  }
  // Closes the outer object for both branches; a failure therefore ends in two braces, the first
  // from write_error_object.
  out += "}";
  return out;
}

std::expected<std::string, std::string> write_json_response_envelope(
    const std::expected<json::Value, AppError>& outcome) {
  return write_envelope(outcome ? Envelope::success(*outcome) : Envelope::failure(outcome.error()));
}

std::expected<std::string, std::string> write_response_envelope(
    const std::expected<bool, AppError>& outcome) {
  // The test asks whether a value is present, not what it is: an outcome holding false is still a
  // success.
  return write_envelope(outcome ? Envelope::success(*outcome) : Envelope::failure(outcome.error()));
}

}  // namespace kiv::app
