/*
 * Decodes the JSON value of a send request into a SendRequest in one pass of the strict record
 * reader, which refuses members the reads do not name. The reads run in the struct's declaration
 * order, which is also the order of the values in the array form.
 */
#include "mail-ai/send/send_request_reader.h"

#include "base/json.h"

namespace kiv::ai {
namespace {

SendRequest read_members(json::RecordReader& r) {
  SendRequest request;
  request.confirmationToken = r.optional<std::string>("confirmationToken");
  request.draftId = r.required<std::string>("draftId");
  request.accountId = r.required<std::string>("accountId");
  request.to = r.required<std::string>("to");
  request.subject = r.required<std::string>("subject");
  request.body = r.required<std::string>("body");
  request.humanApproved = r.required<bool>("humanApproved");
  // The result is cast directly, so these names must stand in the order of AutonomyLevel's values.
  if (auto claim = r.optional_enum("clientClaim", {"confirmAll", "confirmSend", "whitelistAuto"})) {
    request.clientClaim = static_cast<AutonomyLevel>(*claim);
  }
  return request;
}

}  // namespace

std::expected<SendRequest, std::string> read_send_request(const json::Value& value) {
  auto request = json::read_record(value, "SendRequest", read_members, json::Unknown::refuse);
  if (!request) return std::unexpected(std::move(request.error().message));
  return std::move(*request);
}

}  // namespace kiv::ai
