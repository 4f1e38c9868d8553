// Aggregates over the stored message summaries for the contact features and
// the cleanup assistants; nothing here is fetched from a server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/store/mail_store.h"

namespace kiv::store {

struct SenderStat {
  std::string from_addr;  // exactly as stored
  std::string oldest;
  std::string sample_subject;
  std::int64_t bytes = 0;
  std::uint32_t count = 0;
  std::uint32_t unread = 0;

  bool operator==(const SenderStat&) const = default;
};

struct ContactStat {
  std::string addr;  // lower-cased and trimmed
  std::uint32_t received = 0;
  std::uint32_t sent = 0;
  std::string last_at;
  std::string display_name;
  std::uint32_t attachments = 0;
  std::uint32_t threads = 0;

  bool operator==(const ContactStat&) const = default;
};

struct ContactThread {
  std::string subject_key;
  std::string subject;
  std::uint32_t count = 0;
  std::string last_at;
  std::string last_id;  // empty when no message was found

  bool operator==(const ContactThread&) const = default;
};

// The folder's undeleted messages grouped by exact sender text, largest
// total size first.
Result<std::vector<SenderStat>> store_sender_stats(const MailStore& store,
                                                   std::string_view folder_id);

ContactThread map_contact_thread_row(Statement& row);

// Subjects exchanged with the contact (sender equal to the address, or
// recipient text containing it), newest first, equal dates by subject key;
// each names its newest undeleted message (of equal dates, the greatest id).
Result<std::vector<ContactThread>> store_contact_threads(const MailStore& store,
                                                         std::string_view addr,
                                                         std::uint32_t limit);

// The "YYYY-MM-DD" day of every dated, undeleted message of the contact.
Result<std::vector<std::string>> store_contact_activity_dates(const MailStore& store,
                                                              std::string_view addr);

// One undeleted message as the contact list sums it up: sender and
// recipient texts as stored, the date text ('' without one), the subject
// key (trimmed, lower-cased as SQLite does).
struct ContactMessageRow {
  std::string from_addr;
  std::string from_name;
  std::string to_addr;
  std::string date;
  std::string subject_key;
  bool has_attachments = false;
};
Result<std::vector<ContactMessageRow>> store_contact_message_rows(const MailStore& store);

// Up to `limit` ids of one account's undeleted mail with the contact (sender
// equal ignoring ASCII case, or recipient text containing the address
// literally) whose subject key is the thread key folded the same way,
// newest date text first.
Result<std::vector<std::string>> store_thread_message_ids(const MailStore& store,
                                                          std::string_view account_id,
                                                          std::string_view addr,
                                                          std::string_view thread_key,
                                                          std::uint32_t limit);

}  // namespace kiv::store
