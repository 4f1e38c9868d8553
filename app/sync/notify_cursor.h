// The notification cursor: per mailbox, a high-water mark and the ids met at
// that mark, kept in the settings table, so new mail is announced once and
// a mailbox met for the first time starts silently.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/mail_error.h"
#include "mail-core/store/mail_store.h"

namespace kiv::app::sync {

struct CursorEntry {
  std::string id;
  std::int64_t position = 0;  // larger is later
  bool notify = false;        // qualifies for an announcement
};

// "imap:" + folder id + ":" + UIDVALIDITY.
std::string imap_cursor_id(std::string_view folder_id, std::uint32_t uid_validity);

// The new ids of `entries` in ascending byte order, each once, and the
// cursor moved past them. The caller holds the store lock. A stored value
// that does not decode reads as no cursor: the mailbox is baselined again
// silently instead of failing every later advance.
std::expected<std::vector<std::string>, mail::MailError> advance_notify_cursor(
    const store::MailStore& store, std::string_view cursor_id,
    const std::vector<CursorEntry>& entries);

}  // namespace kiv::app::sync
