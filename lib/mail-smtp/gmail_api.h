// Sending through the Gmail API for accounts signed in to Google with
// OAuth: the client for the signed-in user's Gmail resource, the reading of
// its answers into mail errors, and the send call itself, whose answer
// must name the new message's id before the send counts as done.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "mail-core/mail_error.h"
#include "mail-smtp/connection.h"
#include "mail-smtp/outgoing_message.h"
#include "platform/http_client.h"

namespace kiv::smtp {

using mail::MailError;

inline constexpr std::string_view kGmailApiOrigin = "https://gmail.googleapis.com";

struct GmailApiOptions {
  std::string origin = std::string(kGmailApiOrigin);
  std::optional<std::filesystem::path> ca_file;  // tests: trust only this CA
};

struct GmailApiClient {
  std::string base_url;  // origin + "/gmail/v1/users/me"
  platform::HttpOptions http;
};

// `proxy` is what the account's proxy choice gave (none: direct).
std::expected<GmailApiClient, MailError> build_gmail_api_client(
    const std::optional<ProxyEndpoint>& proxy, const GmailApiOptions& options = {});

struct GmailApiAnswer {
  long status = 0;
  std::string body;
  std::optional<platform::HttpError> body_error;  // the body broke off or was too large
};

// The body's JSON for a 2xx answer, else the mail error for the answer.
std::expected<json::Value, MailError> map_gmail_api_error(const GmailApiAnswer& answer);

// POST {"raw": base64url(raw)} to base + "/messages/send" with the token.
std::expected<void, MailError> gmail_api_send(const OutgoingMessage& message,
                                              const GmailApiClient& client);

}  // namespace kiv::smtp
