/*
 * Decides which mailboxes the AI features may use and which mailbox a message reference belongs
 * to. Local accounts and mail-center mailboxes are merged into one list of ids, and the class
 * hands out a message's mailbox only when its id is found in that list. The free functions work on
 * a connection passed in by the caller; the class methods open one for the length of a call and
 * build on those functions. Store errors travel as mail::MailError between the helpers and become
 * display text before they leave the class.
 */
#include "app/center/ai_account_source.h"

#include <algorithm>
#include <map>

#include "app/accounts/gmail_consent.h"
#include "app/center/accounts.h"
#include "mail-core/gmail_rules.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/messages.h"

namespace kiv::app {
namespace {

template <class T>
using Text = std::expected<T, std::string>;

// Opens a connection for one call and turns a failure to open into display text, which each class
// method passes on before it reads anything.
Text<store::MailStore> open_reader(const std::string& path) {
  auto store = store::open_store_connection(path);
  if (!store) return std::unexpected(mail::format_mail_error(store.error()));
  return std::move(*store);
}

// The eligible local accounts in account order.
std::expected<std::vector<std::string>, mail::MailError> eligible_local_accounts(
    const store::MailStore& store) {
  auto accounts = store::store_list_accounts(store);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  std::vector<std::string> ids;
  for (const auto& account : *accounts) {
    auto may = account_may_reach_ai(store, account);
    // One account whose consent cannot be read fails the whole list instead of being left out, so
    // a store failure cannot pass for a refusal.
    if (!may) return std::unexpected(std::move(may.error()));
    if (*may) ids.push_back(account.id);
  }
  return ids;
}

Text<std::vector<std::string>> allowed_mailboxes(const store::MailStore& store) {
  auto local = eligible_local_accounts(store);
  if (!local) return std::unexpected(mail::format_mail_error(local.error()));
  std::vector<std::string> ids = std::move(*local);
  auto center = center::load_center_accounts(store);
  if (!center) return std::unexpected(std::move(center.error()));
  // The prefix gives ids the same form that load_ai_message_by_ref returns, so the two compare as
  // plain strings: mailbox m1 is listed as center:m1.
  for (const auto& mailbox : *center) ids.push_back(std::string(kCenterMailboxPrefix) + mailbox.id);
  return ids;
}

// Both views point into the reference that was parsed, so that text must outlive this struct.
struct CenterReference {
  std::string_view mailbox;
  std::string_view message_id;
};

// "center:<mailbox>:<id>" with both parts non-empty; anything else names a
// local message.
std::optional<CenterReference> center_reference(std::string_view reference) {
  if (!reference.starts_with(kCenterMailboxPrefix)) return std::nullopt;
  std::string_view rest = reference.substr(kCenterMailboxPrefix.size());
  auto colon = rest.find(':');
  // The first colon ends the mailbox part, so a message id may itself contain colons:
  // "center:m1:a:b" gives m1 and a:b. For "center:m1:" the rest is 3 long with its colon at 2, and
  // 2 + 1 >= 3 rejects the empty id.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= rest.size()) {
    return std::nullopt;
  }
  return CenterReference{rest.substr(0, colon), rest.substr(colon + 1)};
}

}  // namespace

// With this loader a well-formed center reference ends in kMessageBodyNotSynchronized, not in a
// mailbox id.
std::expected<bool, std::string> no_center_messages(const store::MailStore&, std::string_view,
                                                    std::string_view) {
  return false;
}

// Finds the mailbox without asking whether AI features may read it; the class methods compare the
// result with the allowed list themselves.
std::expected<std::string, std::string> load_ai_message_by_ref(const store::MailStore& store,
                                                               std::string_view reference,
                                                               const CenterMessageLoader& loader) {
  if (auto center = center_reference(reference)) {
    auto loaded = loader(store, center->mailbox, center->message_id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!*loaded) return std::unexpected(std::string(kMessageBodyNotSynchronized));
    return std::string(kCenterMailboxPrefix) + std::string(center->mailbox);
  }
  // A malformed center reference lands here too and is looked up whole as a local id; if no
  // envelope has that id, it ends in kMessageUnavailable.
  const std::vector<std::string> ids = {std::string(reference)};
  auto envelopes = store::store_get_envelopes_by_ids(store, ids);
  if (!envelopes) return std::unexpected(mail::format_mail_error(envelopes.error()));
  if (envelopes->empty()) return std::unexpected(std::string(kMessageUnavailable));
  return std::move(envelopes->front().accountId);
}

std::expected<std::vector<mail::AccountConfig>, std::string> list_local_accounts(
    const store::MailStore& store) {
  auto accounts = store::store_list_accounts(store);
  if (!accounts) return std::unexpected(mail::format_mail_error(accounts.error()));
  return std::move(*accounts);
}

std::expected<bool, mail::MailError> account_may_reach_ai(const store::MailStore& store,
                                                          const mail::AccountConfig& account) {
  if (account.authMethod == mail::AuthMethod::gmailAppPassword) {
    auto consent = gmail_ai_consent_granted(store, account);
    if (!consent) return std::unexpected(std::move(consent.error()));
    // The outer result tells whether the read worked, the inner optional whether consent is there,
    // so absent consent is a plain false and not an error.
    return consent->has_value();
  }
  return !account.disabled && !mail::is_unsupported_gmail_account(account);
}

// Gives a set for membership tests, so account order is lost; mail-center mailboxes are not part
// of it.
std::expected<std::set<std::string>, mail::MailError> collect_ai_eligible_accounts(
    const store::MailStore& store) {
  auto local = eligible_local_accounts(store);
  if (!local) return std::unexpected(std::move(local.error()));
  return std::set<std::string>(local->begin(), local->end());
}

// Opens nothing: a path that cannot be opened shows up as the error of a later call.
AiAccountSource::AiAccountSource(std::string store_path, CenterMessageLoader center_loader)
    : store_path_(std::move(store_path)), center_loader_(std::move(center_loader)) {}

std::expected<std::vector<std::string>, std::string> AiAccountSource::list_ai_mailboxes() const {
  auto store = open_reader(store_path_);
  if (!store) return std::unexpected(std::move(store.error()));
  return allowed_mailboxes(*store);
}

std::expected<std::string, std::string> AiAccountSource::resolve_ai_message_mailbox(
    std::string_view reference) const {
  auto store = open_reader(store_path_);
  if (!store) return std::unexpected(std::move(store.error()));
  auto mailbox = load_ai_message_by_ref(*store, reference, center_loader_);
  if (!mailbox) return std::unexpected(std::move(mailbox.error()));
  // Read anew on each call, so a mailbox that was blocked or lost its consent since the last call
  // is refused here.
  auto allowed = allowed_mailboxes(*store);
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  if (std::ranges::find(*allowed, *mailbox) == allowed->end()) {
    return std::unexpected(std::string(kMailboxUnavailable));
  }
  return std::move(*mailbox);
}

std::vector<std::expected<std::string, std::string>> AiAccountSource::message_accounts(
    const std::vector<std::string_view>& references) const {
  using Answer = std::expected<std::string, std::string>;
  // A failure of the whole batch is repeated for each reference, so the answer at position i still
  // belongs to reference i: three references give three equal errors.
  const auto all = [&](const std::string& failure) {
    return std::vector<Answer>(references.size(), std::unexpected(failure));
  };
  auto store = open_reader(store_path_);
  if (!store) return all(store.error());
  auto allowed = allowed_mailboxes(*store);
  if (!allowed) return all(allowed.error());
  std::vector<std::string> local;
  for (std::string_view reference : references) {
    if (!center_reference(reference)) local.emplace_back(reference);
  }
  // Envelopes are matched by id and not by position, so missing ones, another order or repeated
  // references do not shift the answers. std::less<> lets find take a string_view without building
  // a string.
  std::map<std::string, std::string, std::less<>> local_accounts;
  if (!local.empty()) {
    auto envelopes = store::store_get_envelopes_by_ids(*store, local);
    if (!envelopes) return all(mail::format_mail_error(envelopes.error()));
    for (auto& envelope : *envelopes) {
      local_accounts.emplace(std::move(envelope.id), std::move(envelope.accountId));
    }
  }
  std::vector<Answer> out;
  out.reserve(references.size());
  for (std::string_view reference : references) {
    // The answer for a local id that came back without an envelope; the branches below replace it.
    Answer mailbox = std::unexpected(std::string(kMessageUnavailable));
    if (center_reference(reference)) {
      // A loader failure fills this slot alone, whereas a failed envelope read above fails the
      // whole batch.
      mailbox = load_ai_message_by_ref(*store, reference, center_loader_);
    } else if (auto found = local_accounts.find(reference); found != local_accounts.end()) {
      // Copied, not moved, since the same reference may come up again in this batch.
      mailbox = found->second;
    }
    if (mailbox && std::ranges::find(*allowed, *mailbox) == allowed->end()) {
      mailbox = std::unexpected(std::string(kMailboxUnavailable));
    }
    out.push_back(std::move(mailbox));
  }
  return out;
}

std::expected<std::optional<mail::AiConfig>, std::string>
AiAccountSource::gmail_ai_consent_for_mailbox(std::string_view mailbox) const {
  auto store = open_reader(store_path_);
  if (!store) return std::unexpected(std::move(store.error()));
  auto accounts = list_local_accounts(*store);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  auto found = std::ranges::find_if(*accounts, [&](const mail::AccountConfig& a) {
    return a.id == mailbox && a.authMethod == mail::AuthMethod::gmailAppPassword;
  });
  // A mailbox that is not a local app-password account, a center id or an unknown id included, is
  // a success without a configuration.
  if (found == accounts->end()) return std::nullopt;
  auto consent = gmail_ai_consent_granted(*store, *found);
  if (!consent) return std::unexpected(mail::format_mail_error(consent.error()));
  // The empty optional must not be passed on as it is: to the caller it would mean that no consent
  // is needed.
  if (!*consent) return std::unexpected(std::string(kGmailConsentRequired));
  return std::move(*consent);
}

std::expected<bool, std::string> AiAccountSource::gmail_agent_ready() const {
  auto store = open_reader(store_path_);
  if (!store) return std::unexpected(std::move(store.error()));
  // The accounts are read for the sake of a possible error; the list itself is dropped.
  if (auto accounts = list_local_accounts(*store); !accounts) {
    return std::unexpected(std::move(accounts.error()));
  }
  return true;
}

std::expected<bool, std::string> AiAccountSource::gmail_agent_needed() const {
  // Asking this first makes an unreadable store an error here too, not a false.
  auto ready = gmail_agent_ready();
  if (!ready) return std::unexpected(std::move(ready.error()));
  return false;
}

}  // namespace kiv::app
