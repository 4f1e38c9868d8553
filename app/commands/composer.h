// The compose side of the mailbox: uploaded attachments, reply recipients
// and the sent-archive counts of one account.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/dispatch/args.h"
#include "app/envelope.h"
#include "mail-core/mail_records.h"
#include "platform/async_runtime.h"

namespace kiv::app {

// The settings of one send beside its account, recipients, subject and body.
struct ComposeOptions {
  std::string inReplyTo;  // local id of the message answered; empty: a new message
  std::string bcc;
  bool html = false;
  std::vector<std::string> attachmentIds;  // stored for the sending account, in order

  bool operator==(const ComposeOptions&) const = default;
};

// Every key optional and defaulted, null refused; unknown keys are ignored;
// the four-value array form is read too.
template <>
struct ArgReader<ComposeOptions> {
  static std::expected<ComposeOptions, std::string> read(const json::Value& v);
};

// Unknown keys are ignored; the twelve-value array form is read too.
template <>
struct ArgReader<mail::LocalDraft> {
  static std::expected<mail::LocalDraft, std::string> read(const json::Value& v);
};

inline constexpr std::size_t kMaxDraftBody = 8'388'608;
inline constexpr std::size_t kMaxDraftAttachments = 200;
inline constexpr std::string_view kDraftBodyTooLarge = "Draft body exceeds 8 MiB";

inline constexpr std::size_t kMaxAttachmentBytes = 52'428'800;
inline constexpr std::size_t kMaxSendAttachments = 200;
// The Base64 length of the largest attachment.
inline constexpr std::size_t kMaxAttachmentBase64 = 69'905'068;

// 1 to 255 bytes, no control character (C0, DEL, C1), no "/" or "\\".
bool is_valid_attachment_name(std::string_view name);

// "application/pdf", "image/png", "image/jpeg" or
// "application/octet-stream", from the first bytes only.
std::string_view sniff_attachment_mime(std::span<const std::uint8_t> bytes);

json::Value outgoing_attachment_to_json(const mail::OutgoingAttachment& attachment);
// The twelve keys in declared order; `originMessageId` null when absent.
json::Value local_draft_to_json(const mail::LocalDraft& draft);
// "draft-<UTC milliseconds>-<process-wide counter>"
std::string make_draft_id();

// Deletes one account's attachment unless a draft of any account lists it;
// true when a row went.
store::Result<bool> delete_orphan_attachment(const store::MailStore& store, std::string_view id,
                                             std::string_view account_id);

}  // namespace kiv::app

namespace kiv::app::commands {

// Decodes outside the store lock; the id is 16 random bytes in hex.
platform::Task<Envelope> compose_attachment_add(AppState& state, std::string accountId,
                                                std::string filename, std::string content);
platform::Task<Envelope> compose_attachment_remove(AppState& state, std::string accountId,
                                                   std::string id);

// Every statement in one transaction: a failure leaves the previous version
// and its attachments as they were.
platform::Task<Envelope> draft_save(AppState& state, mail::LocalDraft draft);
// Newest first; HTML bodies with remote images blocked.
platform::Task<Envelope> draft_list(AppState& state, std::string accountId);
// The draft and the attachments no other draft lists, in one transaction.
platform::Task<Envelope> draft_delete(AppState& state, std::string id);

// Builds the message (attachments, threading headers) and hands it to the
// sent archive's send step; nothing is written before that step, and an
// uncertain outcome is answered, never tried again.
platform::Task<Envelope> compose_send(AppState& state, std::string accountId, std::string to,
                                      std::optional<std::string> cc, std::string subject,
                                      std::string body, std::optional<ComposeOptions> options);

// {to, cc}: bare addresses joined by ", ", the own address and repeats left
// out. Read-only; the store lock is held across both reads and the parse.
Envelope compose_reply(AppState& state, std::string messageId, bool replyAll);

// {pending, uncertain} of the account's rows in the sent archive.
Envelope sent_archive_status(AppState& state, std::string accountId);

}  // namespace kiv::app::commands
