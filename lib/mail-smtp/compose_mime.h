// The MIME message of a composed mail: sender, subject, a fresh Message-ID,
// To/Cc/Bcc as typed, the body as plain text or as sanitised HTML with a
// plain-text alternative, and the attachments (RFC 2231 file names).
// GMime writes the structure, encodings and encoded words.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/mail_error.h"

namespace kiv::smtp {

using mail::MailError;

struct ComposeAttachment {
  std::string filename;
  std::string mime;     // "type/subtype", parameters allowed
  std::string content;  // bytes
};

struct ComposeRequest {
  std::string_view display_name;  // of the sending account
  std::string_view email;
  std::string_view to;
  std::string_view cc;
  std::string_view bcc;
  std::string_view subject;
  std::string_view body;
  bool html = false;
  const std::vector<ComposeAttachment>* attachments = nullptr;
};

inline constexpr std::size_t kMaxSubjectBytes = 65'536;
inline constexpr std::size_t kMaxBodyBytes = 8'388'608;

std::expected<std::string, MailError> build_compose_mime(const ComposeRequest& request);

}  // namespace kiv::smtp
