/*
 * Turns recipient texts, a subject and a body into the raw text of one plain mail.
 * build_plain_message() first refuses texts that could break a header, then parses both recipient
 * lists, and only then fills a MessageWriter, whose format() gives the result. The first failure
 * is returned unchanged and no message is written. The caller supplies the time, and no state is
 * kept here between calls.
 */
#include "mail-smtp/outgoing_message.h"

#include "base/text.h"
#include "mail-smtp/address.h"
#include "mail-smtp/message_writer.h"

namespace kiv::smtp {
namespace {

// RFC 5322 allows none of them in a field but the tab, which folding uses.
bool has_control_character(std::string_view s) {
  // The bytes are read as unsigned, so UTF-8 bytes from 0x80 up pass. As signed chars they would
  // be negative, fall below 0x20 and be refused.
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

std::expected<void, MailError> check_texts(std::initializer_list<std::string_view> texts,
                                           std::string_view what) {
  // Two passes, so a line break in one of the texts is reported before another control character
  // in an earlier one: a NUL in To with an LF in the subject gives the line break message.
  for (std::string_view t : texts) {
    if (text::has_line_break(t)) {
      return std::unexpected(
          MailError::invalid_argument(std::string(what) + " must not contain line breaks"));
    }
  }
  for (std::string_view t : texts) {
    if (has_control_character(t)) {
      return std::unexpected(
          MailError::invalid_argument(std::string(what) + " must not contain control characters"));
    }
  }
  return {};
}

// 8bit data has no NUL and no line over 998 octets (RFC 5322, RFC 2045);
// lines end where DATA ends them.
constexpr std::size_t kMaxLineOctets = 998;

bool fits_8bit(std::string_view body) {
  std::size_t line = 0;
  for (char c : body) {
    if (c == '\0') return false;
    // Either byte ends a line, so CR LF resets the count twice without harm. A line of 998 octets
    // passes and the 999th octet fails it.
    if (c == '\r' || c == '\n') {
      line = 0;
    } else if (++line > kMaxLineOctets) {
      return false;
    }
  }
  return true;
}

std::expected<std::vector<Mailbox>, MailError> mailboxes(std::string_view typed) {
  const std::string_view trimmed = text::trim(typed);
  // A blank field is an empty list, not an error; the parser itself refuses empty text.
  if (trimmed.empty()) return std::vector<Mailbox>{};
  return parse_address_list(trimmed);
}

}  // namespace

std::expected<void, MailError> check_header_texts(std::string_view to, std::string_view cc,
                                                  std::string_view subject) {
  return check_texts({to, cc, subject}, "mail headers");
}

std::expected<void, MailError> check_sender_texts(const AccountConfig& account) {
  return check_texts({account.email, account.displayName}, "sender");
}

std::expected<std::string, MailError> build_plain_message(const AccountConfig& account,
                                                          const PlainMessageRequest& request,
                                                          std::int64_t unix_seconds) {
  // The checks see the texts as typed, before mailboxes() trims them.
  if (auto ok = check_header_texts(request.to, request.cc, request.subject); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = check_sender_texts(account); !ok) return std::unexpected(ok.error());
  auto to = mailboxes(request.to);
  if (!to) return std::unexpected(to.error());
  auto cc = mailboxes(request.cc);
  if (!cc) return std::unexpected(cc.error());

  std::string name;
  // Only the brackets go, not what they enclose: "Ann <x>" becomes "Ann x".
  for (char c : account.displayName) {
    if (c != '<' && c != '>') name += c;
  }
  MessageWriter message;
  message.from(name, account.email);
  message.recipients(GMIME_ADDRESS_TYPE_TO, *to);
  message.recipients(GMIME_ADDRESS_TYPE_CC, *cc);
  message.subject(request.subject);
  message.date(unix_seconds);
  message.message_id(new_message_id());
  GPtr<GMimeObject> part = new_text_part("plain", request.body, "UTF-8");
  g_mime_part_set_content_encoding(
      GMIME_PART(part.get()), fits_8bit(request.body) ? GMIME_CONTENT_ENCODING_8BIT
                                                      : GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  message.body(part.get());
  return message.format();
}

}  // namespace kiv::smtp
