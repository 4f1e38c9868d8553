// The AI features' reading of mail: message references, which mailboxes an
// AI feature may read (local accounts and mail-center mailboxes), and the
// application's message source, which gives a local message's stored
// source or builds a mail-center message's text from the cached answers.
// Everything reads through a store connection the caller lends.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/center/accounts.h"
#include "app/error.h"
#include "base/json_value.h"
#include "mail-ai/settings/message_source.h"
#include "mail-core/store/mail_store.h"

namespace kiv::app {

inline constexpr std::string_view kCrossMailboxDenied = "cross-mailbox message denied";
inline constexpr std::string_view kCenterBodyMissing =
    "message body not synchronized; open the message first";
inline constexpr std::string_view kMailboxNotForAi = "邮箱不可用于 AI";
inline constexpr std::string_view kGmailAiPolicy = "Gmail AI 暂不可用，其他邮箱可继续使用";
inline constexpr std::string_view kMessageSourceUnavailable = "邮件来源不可用";

struct CenterMessageRef {
  std::string mailbox;  // "center:" + account id
  std::string message_id;

  bool operator==(const CenterMessageRef&) const = default;
};

// "center:" + a non-empty account id + ":" + a non-empty message id (which
// may hold colons); anything else is a local message id.
std::optional<CenterMessageRef> parse_center_message_ref(std::string_view reference);
bool is_center_mailbox_id(std::string_view mailbox);

// The usable mail-center account of a "center:" mailbox id.
std::expected<center::Account, std::string> find_center_mailbox_account(
    const store::MailStore& store, std::string_view mailbox);

// The id when AI features may read this local account: an app-password
// Gmail account with consent, or an enabled account that is not Gmail.
std::expected<std::string, std::string> check_local_account_ai_access(const store::MailStore& store,
                                                                      std::string_view account_id);

// Whether an AI feature may use the mailbox at all.
std::expected<void, AppError> check_ai_mailbox_scope(const store::MailStore& store,
                                                     std::string_view mailbox);

// Message id to the merged cached message object, ascending by id.
using CenterMessageIndex = std::map<std::string, json::Value, std::less<>>;

// Every cached answer of the mailbox's account (rows picked by key prefix
// here, never by a pattern in SQL): list pages and details, the newest copy
// of each message with the body, recipients, cc and reply-to of a detail.
std::expected<CenterMessageIndex, std::string> load_center_message_for_ai(
    const store::MailStore& store, std::string_view mailbox);

class AppMessageSource final : public ai::AiMessageSource {
 public:
  AppMessageSource(std::string mailbox, const store::MailStore& store)
      : mailbox_(std::move(mailbox)), store_(store) {}

  std::expected<std::string, std::string> resolve_account() const override;
  bool supports_drafts() const override { return true; }
  std::expected<std::vector<ai::ThreadEntry>, std::string> load_thread(
      const ai::ThreadQuery& query) const override;
  std::expected<std::optional<std::string>, std::string> load_message(
      std::string_view reference) const override;

 private:
  std::string mailbox_;
  const store::MailStore& store_;
};

inline constexpr std::string_view kCrossMailboxQueryDenied = "cross-mailbox query denied";
inline constexpr std::string_view kCenterAttachmentSearch =
    "Attachment search is not available in this provider cache";

// The messages of one mailbox that a thread query finds: a local account
// through the store's structured search (newest IMAP uid first), a
// mail-center mailbox through its offline cache only (dated entries newest
// first, then the undated; ties by id descending).
std::expected<std::vector<ai::ThreadEntry>, std::string> load_thread_messages(
    const store::MailStore& store, std::string_view mailbox, const ai::ThreadQuery& query);

// The mailbox id of the referenced message (a mail-center message must be
// cached with its body).
std::expected<std::string, std::string> load_ai_message_by_ref(const store::MailStore& store,
                                                               std::string_view reference);
// The same, then the scope check: the mailbox id or the refusal.
std::expected<std::string, AppError> load_ai_message_in_scope(const store::MailStore& store,
                                                              std::string_view reference);

// The mail-center loader of the AI account readers: true when the message
// (account id, message id) reads with its body, false when it is not cached.
std::expected<bool, std::string> load_center_message_available(const store::MailStore& store,
                                                               std::string_view account_id,
                                                               std::string_view message_id);

}  // namespace kiv::app
