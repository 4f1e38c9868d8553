// The SASL XOAUTH2 initial response that IMAP and SMTP both send.
#pragma once

#include <string>
#include <string_view>

namespace kiv::mail {

// "user=" user ^A "auth=Bearer " token ^A ^A, before Base64.
std::string xoauth2_initial_response(std::string_view user, std::string_view access_token);

}  // namespace kiv::mail
