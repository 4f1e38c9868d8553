// The phishing score of one stored message by the ten heuristic rules, no
// model involved: {score, level, hits, shouldReview}. Runs as an async
// command, so the parse of a large message never blocks the main loop.
// Beside it the review by model: {isPhishing, reason}.
#pragma once

#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/envelope.h"
#include "platform/async_runtime.h"

namespace kiv::app {

inline constexpr std::string_view kMessageNotFound = "邮件不存在";

namespace commands {
Envelope ai_phish_score(AppState& state, std::string messageId);
platform::Task<Envelope> ai_phish_review(AppState& state, std::string messageId);
}  // namespace commands

}  // namespace kiv::app
