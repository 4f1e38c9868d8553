/*
 * Joins the user and bearer token with ^A separators; Base64 is left to the caller.
 */
#include "mail-core/xoauth2.h"

namespace kiv::mail {

std::string xoauth2_initial_response(std::string_view user, std::string_view access_token) {
  std::string out = "user=";
  out += user;
  out += '\x01';
  out += "auth=Bearer ";
  out += access_token;
  out += "\x01\x01";
  return out;
}

}  // namespace kiv::mail
