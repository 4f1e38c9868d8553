// The Gmail AI consent of an app-password account: the model configuration
// the user consented to, kept normalised under
// "gmail_app_password_ai_consent:v2:" + account id, and valid only while it
// equals the normalised current "modelConfig".
#pragma once

#include <expected>
#include <optional>

#include "mail-core/account_config.h"
#include "mail-core/mail_error.h"
#include "mail-core/model_config.h"
#include "mail-core/store/mail_store.h"

namespace kiv::app {

// The embedding slot emptied and the reviews sorted without repeats: what a
// change of the embedding model or of the review order must not touch.
mail::AiConfig normalize_ai_config_for_consent(mail::AiConfig config);

// Byte for byte: the three slots, then the review lists position by position.
bool ai_config_equals(const mail::AiConfig& a, const mail::AiConfig& b);

// An enabled app-password account whose settings pass the app-password check.
bool qualifies_for_gmail_ai_consent(const mail::AccountConfig& account);

// The stored consent when the account qualifies and its consent equals the
// normalised current model configuration; nothing otherwise (undecodable
// records count as absent). Only store failures fail. Takes no lock: the
// caller holds the store lock or reads on a connection of its own.
std::expected<std::optional<mail::AiConfig>, mail::MailError> gmail_ai_consent_granted(
    const store::MailStore& store, const mail::AccountConfig& account);

}  // namespace kiv::app
