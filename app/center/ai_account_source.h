// What the AI back end may read: the mailboxes its features may use, the
// mailbox a message belongs to, and the Gmail AI consent of a mailbox. Each
// operation opens a read-only connection of its own on the store file and
// never takes the store lock; failures travel as texts.
//
// A mailbox id is a local account id or "center:" + a mail-center mailbox id.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mail-ai/send/journal/host_installation.h"
#include "mail-core/model_config.h"
#include "mail-core/store/mail_store.h"

namespace kiv::app {

inline constexpr std::string_view kCenterMailboxPrefix = "center:";
inline constexpr std::string_view kMailboxUnavailable = "mailbox unavailable";
inline constexpr std::string_view kGmailConsentRequired = "Gmail app-password consent is required";
inline constexpr std::string_view kMessageUnavailable = "message unavailable";
inline constexpr std::string_view kMessageBodyNotSynchronized = "message body not synchronized";

// Loads a mail-center message for the AI features: true when it came back,
// false when there is none, or the loader's failure text. Until the mail
// center client exists the loader finds nothing.
using CenterMessageLoader = std::function<std::expected<bool, std::string>(
    const store::MailStore& store, std::string_view mailbox, std::string_view message_id)>;

std::expected<bool, std::string> no_center_messages(const store::MailStore&, std::string_view,
                                                    std::string_view);

// The mailbox that holds the referenced message: "center:<mailbox>:<id>"
// (both parts non-empty) through the mail-center loader, anything else as
// a local message id.
std::expected<std::string, std::string> load_ai_message_by_ref(const store::MailStore& store,
                                                               std::string_view reference,
                                                               const CenterMessageLoader& loader);

// Every local account in account order, or the store's failure as text.
std::expected<std::vector<mail::AccountConfig>, std::string> list_local_accounts(
    const store::MailStore& store);

// Whether the account's mail may go to AI features: an app-password account
// while its Gmail AI consent holds for the current model configuration (a
// failed consent read is the error), any other account when it is enabled
// and not a Gmail mailbox.
std::expected<bool, mail::MailError> account_may_reach_ai(const store::MailStore& store,
                                                          const mail::AccountConfig& account);

// The local accounts whose mail may go to AI features (`account_may_reach_ai`;
// a failed consent read fails the call). Reads on the caller's connection;
// the caller holds the store lock or owns the connection.
std::expected<std::set<std::string>, mail::MailError> collect_ai_eligible_accounts(
    const store::MailStore& store);

class AiAccountSource final : public ai::AiMailboxSource {
 public:
  explicit AiAccountSource(std::string store_path,
                           CenterMessageLoader center_loader = no_center_messages);

  const std::string& store_path() const { return store_path_; }

  // Local ids in account order, then the mail-center ids.
  std::expected<std::vector<std::string>, std::string> list_ai_mailboxes() const override;
  // The message's mailbox id, only when AI features may read that mailbox.
  std::expected<std::string, std::string> resolve_ai_message_mailbox(
      std::string_view reference) const;
  std::expected<std::string, std::string> message_account(
      std::string_view reference) const override {
    return resolve_ai_message_mailbox(reference);
  }
  // The same for many messages on one connection: the allowed mailboxes are
  // read once and the local messages' envelopes together.
  std::vector<std::expected<std::string, std::string>> message_accounts(
      const std::vector<std::string_view>& references) const override;
  // Nothing: the mailbox needs no Gmail consent; the consented configuration
  // of an app-password account; "Gmail app-password consent is required"
  // when that account has no valid consent.
  std::expected<std::optional<mail::AiConfig>, std::string> gmail_ai_consent_for_mailbox(
      std::string_view mailbox) const override;
  // Read the accounts, then answer the fixed values: this system never needs
  // a separate Gmail AI authorization.
  std::expected<bool, std::string> gmail_agent_ready() const override;
  std::expected<bool, std::string> gmail_agent_needed() const;

 private:
  std::string store_path_;
  CenterMessageLoader center_loader_;
};

}  // namespace kiv::app
