// How the reader can leave a mailing list: the List-Unsubscribe targets of
// a stored message (worked out once, then kept in `unsubscribe_headers`),
// and whether an AI-written request is the only way (no target, but a "To"
// address). Nothing here fetches or posts to a target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/envelope.h"
#include "mail-core/content/unsubscribe.h"
#include "mail-core/store/mail_store.h"

namespace kiv::app {

inline constexpr std::string_view kStoreBusy = "内部存储忙，请重试";
inline constexpr std::string_view kMessageIdEmpty = "message_id 不能为空";

// The kept row; nothing without one, when the query fails, and when both
// targets are blank.
std::optional<mail::UnsubscribeHeaders> load_unsubscribe_headers(const store::MailStore& store,
                                                                 std::string_view message_id);

namespace commands {
Envelope ai_unsubscribe_info(AppState& state, std::string messageId);
Envelope ai_unsubscribe_needs_draft(AppState& state, std::string messageId);
}  // namespace commands

}  // namespace kiv::app
