/*
 * Decides whether a stored AI consent still covers the model configuration in use. The consent and
 * the current configuration are both read from the settings, the current one is normalised, and
 * the two are compared. Any difference means no consent, so changing a compared model setting
 * withdraws it without a write.
 */
#include "app/accounts/gmail_consent.h"

#include <algorithm>

#include "mail-core/gmail_rules.h"
#include "mail-core/store/settings.h"

namespace kiv::app {
namespace {

// Only these four fields count; a field added to the slot type stays outside the comparison until
// it is listed here.
bool slot_equals(const mail::SlotConfig& a, const mail::SlotConfig& b) {
  return a.providerId == b.providerId && a.modelId == b.modelId && a.baseUrl == b.baseUrl &&
         a.format == b.format;
}

// Absent or undecodable: nothing.
std::expected<std::optional<mail::AiConfig>, mail::MailError> read_config(
    const store::MailStore& store, const std::string& key) {
  auto stored = store::store_get_setting(store, key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::nullopt;
  auto config = mail::deserialize_ai_config(**stored);
  if (!config) return std::nullopt;
  return std::move(*config);
}

}  // namespace

mail::AiConfig normalize_ai_config_for_consent(mail::AiConfig config) {
  config.embedding = mail::SlotConfig{};
  auto& reviews = config.cloudDataReviews;
  // Sorting must come first, because `std::unique` drops only adjacent repeats: [b, a, b] becomes
  // [a, b, b], then [a, b].
  std::ranges::sort(reviews);
  reviews.erase(std::unique(reviews.begin(), reviews.end()), reviews.end());
  return config;
}

bool ai_config_equals(const mail::AiConfig& a, const mail::AiConfig& b) {
  return slot_equals(a.assistant, b.assistant) && slot_equals(a.summarizer, b.summarizer) &&
         slot_equals(a.embedding, b.embedding) && a.cloudDataReviews == b.cloudDataReviews;
}

bool qualifies_for_gmail_ai_consent(const mail::AccountConfig& account) {
  return !account.disabled && account.authMethod == mail::AuthMethod::gmailAppPassword &&
         mail::is_valid_gmail_app_password_config(account);
}

std::expected<std::optional<mail::AiConfig>, mail::MailError> gmail_ai_consent_granted(
    const store::MailStore& store, const mail::AccountConfig& account) {
  // An account that does not qualify gets its answer without a store read.
  if (!qualifies_for_gmail_ai_consent(account)) return std::nullopt;
  auto consent = read_config(store, std::string(store::kGmailAiConsentPrefix) + account.id);
  if (!consent) return std::unexpected(std::move(consent.error()));
  // Read even without a consent: its store failure is still reported.
  auto current = read_config(store, std::string(store::kModelConfigKey));
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*consent || !*current) return std::nullopt;
  // Only the current side is normalised. The consent is compared as stored, so whoever writes that
  // record must normalise it first or it will not match.
  if (!ai_config_equals(normalize_ai_config_for_consent(std::move(**current)), **consent)) {
    return std::nullopt;
  }
  return std::move(*consent);
}

}  // namespace kiv::app
