// The sent archive: every message sent over SMTP is recorded before the
// send and confirmed later in the account's Sent folder, found there by its
// identifying headers or, when a definite delivery stays missing after a
// few looks, appended by us.
#pragma once

#include <chrono>
#include <expected>
#include <functional>

#include "app/sleeper.h"
#include "mail-core/account_config.h"
#include "mail-core/mail_error.h"
#include "mail-core/store/sent_archives.h"
#include "mail-smtp/mail_sender.h"
#include "platform/async_runtime.h"

namespace kiv::app {
struct AppState;
}

namespace kiv::app::sync {

// The right-hand part of Message-IDs we make for messages without one.
inline constexpr std::string_view kGeneratedMessageIdDomain = "kiv-mail.local";
inline constexpr std::string_view kDeliveryHeader = "X-KIV-Delivery-ID";

// Sends one prepared message and keeps its archive row: counts of the
// account's pending and uncertain rows afterwards (0 and 0 for Gmail
// accounts, which are sent without a row).
platform::Task<std::expected<store::SentArchiveCounts, mail::MailError>> send_and_archive(
    AppState& state, smtp::MailSender& sender, smtp::OutgoingMessage request);

// Works through the account's rows during a sync pass; only store failures
// end it, every IMAP or folder failure just puts the row back to rest.
platform::Task<std::expected<void, mail::MailError>> reconcile_sent_archives(
    AppState& state, const mail::AccountConfig& account, Sleeper sleep = runtime_sleeper());

}  // namespace kiv::app::sync
