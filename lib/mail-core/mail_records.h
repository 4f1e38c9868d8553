// The records of folders and message summaries that the store fills and the
// mailbox commands answer with, and their JSON forms (keys in field order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"

namespace kiv::mail {

struct MessageFlags {
  bool seen = false;
  bool flagged = false;
  bool deleted = false;
  bool draft = false;

  bool operator==(const MessageFlags&) const = default;
};

struct MessageEnvelope {
  std::string id;
  std::string accountId;
  std::string folderId;
  std::uint32_t uid = 0;
  std::optional<std::string> messageId;
  std::string subject;
  std::string fromName;
  std::string fromAddr;
  std::optional<std::string> to;    // the stored recipient text
  std::optional<std::string> date;  // the stored date text
  MessageFlags flags;
  std::uint64_t size = 0;
  bool hasAttachments = false;
  std::string preview;
  bool oversized = false;

  bool operator==(const MessageEnvelope&) const = default;
};

enum class SpecialUse : std::uint8_t { inbox, sent, drafts, trash, junk, archive };

// "inbox", "sent", …; nothing for any other text (exact comparison).
std::optional<SpecialUse> special_use_from_text(std::string_view text);
std::string_view special_use_name(SpecialUse use);

struct FolderInfo {
  std::string id;
  std::string accountId;
  std::string name;
  std::string path;
  std::optional<SpecialUse> specialUse;
  std::uint32_t uidValidity = 0;
  std::uint32_t lastSeenUid = 0;
  std::uint32_t unreadCount = 0;
  std::uint32_t totalCount = 0;
  bool subscribed = true;

  bool operator==(const FolderInfo&) const = default;
};

// One attached file of a draft; `id` names its row in `outgoing_attachments`.
struct OutgoingAttachment {
  std::string id;
  std::string filename;
  std::string mime;
  std::uint64_t size = 0;

  bool operator==(const OutgoingAttachment&) const = default;
};

struct LocalDraft {
  std::string id;
  std::string accountId;
  std::string to;
  std::string cc;
  std::string bcc;
  std::string subject;
  std::string body;
  bool html = false;
  std::string inReplyTo;
  std::string updatedAt;  // the stored UTC text
  std::vector<OutgoingAttachment> attachments;
  std::optional<std::string> originMessageId;

  bool operator==(const LocalDraft&) const = default;
};

json::Value message_flags_to_json(const MessageFlags& flags);
// Exactly fifteen keys; an absent optional text is null.
json::Value message_envelope_to_json(const MessageEnvelope& envelope);
// The special use in lower case, or null.
json::Value folder_info_to_json(const FolderInfo& folder);

}  // namespace kiv::mail
