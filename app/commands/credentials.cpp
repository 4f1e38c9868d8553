/*
 * Answers the Gmail sign-in commands with fixed results and reads or changes the AI consent of
 * app-password accounts. A consent is a settings row whose key carries the account id and whose
 * value is the serialised model configuration agreed to. The two consent commands take the store
 * lock, let one helper do the reads and writes, and turn its MailError or value into an Envelope.
 * Granting compares the offered configuration with the stored one, both normalised alike, and
 * writes nothing unless they match.
 */
#include "app/commands/credentials.h"

#include "app/accounts/gmail_consent.h"
#include "mail-core/store/accounts.h"
#include "mail-core/store/settings.h"

namespace kiv::app {
namespace {

using mail::MailError;

Envelope gmail_not_supported() {
  return Envelope::failure(map_mail_error(MailError::auth(std::string(mail::kGmailNotSupported))));
}

Envelope mail_failure(const MailError& error) { return Envelope::failure(map_mail_error(error)); }

std::string consent_key(std::string_view account_id) {
  return std::string(store::kGmailAiConsentPrefix) + std::string(account_id);
}

// One non-empty provider, model or base URL in either slot is enough; false means all six fields
// are empty, and set_consent then refuses the grant.
bool names_a_model(const mail::AiConfig& config) {
  for (const mail::SlotConfig* slot : {&config.assistant, &config.summarizer}) {
    if (!slot->providerId.empty() || !slot->modelId.empty() || !slot->baseUrl.empty()) return true;
  }
  return false;
}

// The current "modelConfig", normalised; absent or undecodable: nothing.
std::expected<std::optional<mail::AiConfig>, MailError> current_model_config(
    const store::MailStore& store) {
  auto stored = store::store_get_setting(store, store::kModelConfigKey);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::nullopt;
  auto config = mail::deserialize_ai_config(**stored);
  // A stored value that does not decode counts as no configuration, so a grant is refused as
  // changed instead of failing with the decode error; a failed read above stays an error.
  if (!config) return std::nullopt;
  return normalize_ai_config_for_consent(std::move(*config));
}

std::expected<json::Value, MailError> consent_entries(const store::MailStore& store) {
  auto accounts = store::store_list_accounts(store);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  json::Value entries = json::Value::array();
  for (const mail::AccountConfig& account : *accounts) {
    if (!qualifies_for_gmail_ai_consent(account)) continue;
    auto raw = store::store_get_setting(store, consent_key(account.id));
    if (!raw) return std::unexpected(std::move(raw.error()));
    // Two separate answers: `granted` says that a row is stored, whatever it holds, while `active`
    // says that gmail_ai_consent_granted returned a value for the account.
    auto active = gmail_ai_consent_granted(store, account);
    if (!active) return std::unexpected(std::move(active.error()));
    json::Value entry = json::Value::object();
    entry["accountId"] = account.id;
    entry["email"] = account.email;
    entry["granted"] = raw->has_value();
    entry["active"] = active->has_value();
    entries.push_back(std::move(entry));
  }
  json::Value data = json::Value::object();
  data["accounts"] = std::move(entries);
  return data;
}

std::expected<bool, MailError> set_consent(const store::MailStore& store,
                                           std::string_view account_id,
                                           std::optional<mail::AiConfig> consent) {
  auto accounts = store::store_list_accounts(store);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  const bool grant = consent.has_value();
  // Points into `accounts`, which has to stay alive and unchanged until the key is built.
  const mail::AccountConfig* target = nullptr;
  for (const mail::AccountConfig& account : *accounts) {
    if (account.id != account_id || account.authMethod != mail::AuthMethod::gmailAppPassword) {
      continue;
    }
    // Revoking never needs a usable account, so a broken one can be cleared.
    if (grant && !qualifies_for_gmail_ai_consent(account)) continue;
    target = &account;
    break;
  }
  // Reached by an unknown id, by an account with another sign-in method and, when granting, by one
  // that does not qualify; all get the same answer.
  if (!target) return std::unexpected(MailError::not_found(std::string(kNoAppPasswordAccount)));
  const std::string key = consent_key(target->id);
  if (!grant) {
    if (auto deleted = store::store_delete_setting(store, key); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
    // False is the new state, not a failure: the consent is gone.
    return false;
  }
  mail::AiConfig normalized = normalize_ai_config_for_consent(std::move(*consent));
  auto current = current_model_config(store);
  if (!current) return std::unexpected(std::move(current.error()));
  // The order matters: `*current` is tested before it is dereferenced. Consent for model A while
  // the settings now name model B is refused, and so is one equal to the stored configuration when
  // neither names a model.
  if (!names_a_model(normalized) || !*current || !ai_config_equals(**current, normalized)) {
    return std::unexpected(MailError::auth(std::string(kGrantRefused)));
  }
  if (auto put = store::store_put_setting(store, key, mail::serialize_ai_config(normalized));
      !put) {
    return std::unexpected(std::move(put.error()));
  }
  return true;
}

}  // namespace

std::expected<mail::AiConfig, std::string> ArgReader<mail::AiConfig>::read(const json::Value& v) {
  auto read = mail::deserialize_ai_config_value(v);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

namespace commands {

platform::Task<Envelope> oauth_gmail_login(AppHandle&, AppState&, std::optional<std::string>,
                                           std::optional<bool>) {
  co_return gmail_not_supported();
}

platform::Task<Envelope> google_ai_authorize(AppState&, std::string) {
  co_return gmail_not_supported();
}

platform::Task<Envelope> google_ai_status(AppState&) {
  co_return Envelope::success(json::Value::array());
}

Envelope gmail_ai_consent_status(AppState& state) {
  auto guard = state.store.lock();
  if (!guard) return mail_failure(MailError::internal("storage lock"));
  auto entries = consent_entries(**guard);
  if (!entries) return mail_failure(entries.error());
  return Envelope::success(std::move(*entries));
}

Envelope gmail_ai_consent_set(AppState& state, std::string account_id,
                              std::optional<mail::AiConfig> consent) {
  auto guard = state.store.lock();
  if (!guard) return mail_failure(MailError::internal("storage lock"));
  auto done = set_consent(**guard, account_id, std::move(consent));
  if (!done) return mail_failure(done.error());
  return Envelope::success(*done);
}

}  // namespace commands
}  // namespace kiv::app
