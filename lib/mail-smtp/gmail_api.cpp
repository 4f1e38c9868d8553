/*
 * Sends a message through the Gmail HTTP API instead of SMTP. build_gmail_api_client sets up the
 * address, limits and proxy; gmail_api_send checks the message, posts it once and passes the
 * answer to map_gmail_api_error, which yields either the parsed body or a mail error. Once a
 * request may have reached the server, an unclear outcome is reported as uncertain rather than as
 * a plain failure.
 */
#include "mail-smtp/gmail_api.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json.h"
#include "mail-smtp/address.h"

namespace kiv::smtp {
namespace {

constexpr std::size_t kMaxAnswerBody = 1'048'576;

MailError uncertain_protocol() {
  return MailError::protocol(std::string(mail::kGmailSendUncertain));
}

// A missing or differently typed "error" or "details" simply counts as not disabled, so the caller
// falls back to the general permission error.
bool service_disabled(const json::Value& body) {
  const json::Value* error = json::find_object(body, "error");
  const json::Value* details = error ? json::find_array(*error, "details") : nullptr;
  if (!details) return false;
  for (const json::Value& item : *details) {
    const std::string* reason = json::find_string(item, "reason");
    if (reason && *reason == "SERVICE_DISABLED") return true;
  }
  return false;
}

}  // namespace

std::expected<GmailApiClient, MailError> build_gmail_api_client(
    const std::optional<ProxyEndpoint>& proxy, const GmailApiOptions& options) {
  GmailApiClient client;
  client.base_url = options.origin + "/gmail/v1/users/me";
  client.http.https_only = true;
  client.http.connect_timeout = std::chrono::seconds(10);
  client.http.total_timeout = std::chrono::seconds(45);
  client.http.max_body = kMaxAnswerBody;
  client.http.ca_file = options.ca_file;
  if (proxy) {
    // An incomplete proxy is an error; carrying on without it would send the request directly
    // despite the proxy setting.
    if (proxy->host.empty() || proxy->port == 0) {
      return std::unexpected(MailError::network("Gmail API proxy unavailable"));
    }
    const bool v6 = proxy->host.find(':') != std::string::npos;
    client.http.proxy = v6 ? fmt::format("http://[{}]:{}", proxy->host, proxy->port)
                           : fmt::format("http://{}:{}", proxy->host, proxy->port);
  }
  return client;
}

std::expected<json::Value, MailError> map_gmail_api_error(const GmailApiAnswer& answer) {
  // A body that did not arrive whole is reported before the status is considered, since there is
  // nothing complete to parse.
  if (answer.body_error) {
    if (answer.body_error->kind == platform::HttpError::Kind::body_too_large) {
      return std::unexpected(MailError::protocol("Gmail API response too large"));
    }
    return std::unexpected(MailError::network("Gmail API response interrupted"));
  }
  json::ParseOptions options;
  options.duplicates = json::Duplicates::last_wins;
  auto body = json::parse_strict(answer.body, options);
  if (!body) return std::unexpected(MailError::protocol("Gmail API returned an invalid response"));
  const long s = answer.status;
  if (s >= 200 && s <= 299) return std::move(*body);
  if (s == 401) return std::unexpected(MailError::auth("Gmail authorization needs renewal"));
  if (s == 403) {
    if (service_disabled(*body)) {
      return std::unexpected(MailError::protocol(std::string(mail::kGmailApiDisabled)));
    }
    return std::unexpected(MailError::auth("Gmail API permission denied"));
  }
  if (s == 429) return std::unexpected(MailError::network("Gmail API rate limit reached"));
  if (s >= 500 && s <= 599) {
    return std::unexpected(MailError::network(std::string(mail::kGmailSendUncertain)));
  }
  return std::unexpected(MailError::protocol("Gmail API rejected the request"));
}

std::expected<void, MailError> gmail_api_send(const OutgoingMessage& message,
                                              const GmailApiClient& client) {
  // Only the check is wanted here: the envelope is dropped and message.raw is posted unchanged,
  // without the Bcc-free copy that smtp_send makes.
  if (auto checked = assemble_outgoing_message(message.raw); !checked) {
    return std::unexpected(checked.error());
  }
  json::Value payload = json::Value::object();
  // The URL alphabet without padding uses "-" and "_" in place of "+" and "/", and leaves off the
  // trailing "=".
  payload["raw"] = base64::encode(message.raw, base64::Alphabet::url, base64::Padding::without);
  platform::HttpRequest request;
  request.method = "POST";
  request.url = client.base_url + "/messages/send";
  request.headers = {{"Authorization", "Bearer " + message.secret},
                     {"Content-Type", "application/json"}};
  request.body = json::write_ordered(payload);
  auto response = platform::http_request(request, client.http);

  GmailApiAnswer answer;
  if (!response) {
    const platform::HttpError& e = response.error();
    // A request the client would not even start has not left the machine.
    if (e.kind == platform::HttpError::Kind::setup) {
      return std::unexpected(MailError::network("Gmail API client unavailable"));
    }
    if (e.kind == platform::HttpError::Kind::no_answer) {
      return std::unexpected(MailError::network(std::string(mail::kGmailSendUncertain)));
    }
    // The remaining failures keep their status and travel as body_error, so the test below can
    // still tell a broken 200 from a broken 403.
    answer.status = e.status;
    answer.body_error = e;
  } else {
    answer.status = response->status;
    answer.body = std::move(response->body);
  }
  // After a 2xx or 5xx the message may have been accepted, so whatever error the mapping gives is
  // replaced by the uncertain one. A 200 with a cut-off body thus ends as uncertain, while a 429
  // keeps its rate limit error.
  const bool telling = (answer.status >= 200 && answer.status <= 299) ||
                       (answer.status >= 500 && answer.status <= 599);
  auto value = map_gmail_api_error(answer);
  if (!value) {
    if (telling) return std::unexpected(uncertain_protocol());
    return std::unexpected(value.error());
  }
  // Success needs proof in the body, a non-empty string "id". A 200 with "{}" or with a numeric id
  // is still reported as uncertain.
  if (value->is_object()) {
    auto id = value->find("id");
    if (id != value->end() && id->is_string() && !id->get<std::string>().empty()) return {};
  }
  return std::unexpected(uncertain_protocol());
}

}  // namespace kiv::smtp
