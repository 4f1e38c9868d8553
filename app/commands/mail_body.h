// The body record of `mail_get_body` built from a stored source: parse,
// sanitise, attachment list. Kept apart from the command so the fuzz tree
// can build it without the rest of the application.
#pragma once

#include <expected>
#include <string_view>

#include "base/json_value.h"
#include "mail-core/mail_error.h"

namespace kiv::app {

// {text, html, truncated, attachments, remoteImagesBlocked}, or the parse
// failure.
std::expected<json::Value, mail::MailError> build_mail_body(std::string_view raw,
                                                            std::string_view message_id,
                                                            bool allow_remote);

}  // namespace kiv::app
