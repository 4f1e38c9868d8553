/*
 * Writes folder and message records as JSON and converts special uses to and from their names. One
 * name table serves both directions, so a name written here reads back as the same value. Absent
 * optional fields are written as null, not left out, which gives every record of a kind the same
 * keys.
 */
#include "mail-core/mail_records.h"

#include <array>

namespace kiv::mail {
namespace {

// The position is the enum value, so the names must keep the order of SpecialUse: "trash" at index
// 3 is SpecialUse::trash.
constexpr std::array<std::string_view, 6> kSpecialUseNames = {"inbox", "sent", "drafts",
                                                              "trash", "junk", "archive"};

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

std::optional<SpecialUse> special_use_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kSpecialUseNames.size(); ++i) {
    if (text == kSpecialUseNames[i]) return static_cast<SpecialUse>(i);
  }
  return std::nullopt;
}

std::string_view special_use_name(SpecialUse use) {
  // The value is not range-checked; it must be one of the six enumerators.
  return kSpecialUseNames[static_cast<std::size_t>(use)];
}

json::Value message_flags_to_json(const MessageFlags& flags) {
  json::Value v = json::object_with_room(4);
  v["seen"] = flags.seen;
  v["flagged"] = flags.flagged;
  v["deleted"] = flags.deleted;
  v["draft"] = flags.draft;
  return v;
}

json::Value message_envelope_to_json(const MessageEnvelope& e) {
  json::Value v = json::object_with_room(16);
  // Keys are added in the order of the struct's fields, which the header promises; a new field
  // needs its line at the matching place.
  v["id"] = e.id;
  v["accountId"] = e.accountId;
  v["folderId"] = e.folderId;
  v["uid"] = e.uid;
  v["messageId"] = optional_text(e.messageId);
  v["subject"] = e.subject;
  v["fromName"] = e.fromName;
  v["fromAddr"] = e.fromAddr;
  v["to"] = optional_text(e.to);
  v["date"] = optional_text(e.date);
  // The flags form a nested object, not four keys of the envelope.
  v["flags"] = message_flags_to_json(e.flags);
  v["size"] = e.size;
  v["hasAttachments"] = e.hasAttachments;
  v["preview"] = e.preview;
  v["oversized"] = e.oversized;
  return v;
}

json::Value folder_info_to_json(const FolderInfo& f) {
  json::Value v = json::object_with_room(10);
  v["id"] = f.id;
  v["accountId"] = f.accountId;
  v["name"] = f.name;
  v["path"] = f.path;
  v["specialUse"] = f.specialUse ? json::Value(special_use_name(*f.specialUse)) : json::Value();
  v["uidValidity"] = f.uidValidity;
  v["lastSeenUid"] = f.lastSeenUid;
  v["unreadCount"] = f.unreadCount;
  v["totalCount"] = f.totalCount;
  v["subscribed"] = f.subscribed;
  return v;
}

}  // namespace kiv::mail
