// The header fields and text parts both outgoing builders write, all
// through GMime, so the plain message and the composed MIME message encode
// and fold alike: display names and subjects that are not ASCII become
// encoded words, long fields are folded, the Date has the one RFC 5322 form
// and every message gets a fresh Message-ID.
#pragma once

#include <gmime/gmime.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/mail_error.h"
#include "mail-smtp/address.h"

namespace kiv::smtp {

template <class T>
struct GObjectDeleter {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// "<" + 36 random letters and digits + "@localhost>".
std::string new_message_id();

// "Thu, 1 Jan 1970 00:00:00 +0000": UTC, day without a leading zero; a
// time before 1970 counts as the epoch.
std::string format_message_date(std::int64_t unix_seconds);

// The bytes go in through a stream, so a NUL cannot cut them short.
void set_part_content(GMimePart* part, std::string_view bytes);

// A text part with its charset; the caller chooses the transfer encoding.
GPtr<GMimeObject> new_text_part(const char* subtype, std::string_view text, const char* charset);

// One message being written. Fields appear in the order they are set.
class MessageWriter {
 public:
  MessageWriter();

  // An empty display name writes the bare address.
  void from(std::string_view display_name, std::string_view address);
  void recipients(GMimeAddressType field, const std::vector<Mailbox>& mailboxes);
  void subject(std::string_view subject);
  void date(std::int64_t unix_seconds);
  void message_id(std::string_view id);  // as `new_message_id` writes it
  // The body, with the MIME-Version field.
  void body(GMimeObject* part);

  // The message with CR LF line ends; `Internal` "MIME serialization failed"
  // when GMime writes nothing or the bytes are not UTF-8.
  std::expected<std::string, mail::MailError> format() const;

 private:
  GPtr<GMimeMessage> message_;
};

}  // namespace kiv::smtp
