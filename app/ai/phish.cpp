/*
 * Scores one stored message for phishing: its raw bytes are moved out under the store lock, then
 * parsed and run through the phishing rules.
 */
#include "app/ai/phish.h"

#include "app/store_lock.h"
#include "base/text.h"
#include "mail-core/content/mime.h"
#include "mail-core/content/phish_rules.h"
#include "mail-core/store/messages.h"

namespace kiv::app::commands {

Envelope ai_phish_score(AppState& state, std::string messageId) {
  std::optional<std::vector<std::uint8_t>> raw;
  {
    auto guard = lock_store_for_command(state.store);
    if (!guard) return Envelope::failure(std::move(guard.error()));
    auto read = store::store_get_message_raw(**guard, text::trim(messageId));
    // A failed read and an absent message give the same NOT_FOUND reply.
    if (!read || !*read) return Envelope::failure(AppError("NOT_FOUND", kMessageNotFound));
    raw = std::move(*read);
  }
  // The source is a copy: the store lock is not held for the parse.
  const std::string_view source(reinterpret_cast<const char*>(raw->data()), raw->size());
  auto parsed = mail::parse_message_summary(source);
  // A source that does not parse still succeeds; its reply is built from an empty argument, not
  // from the rules.
  if (!parsed) return Envelope::success(mail::phish_score_json({}));
  return Envelope::success(
      mail::phish_score_json(mail::score_phishing(mail::make_phish_input(*parsed))));
}

}  // namespace kiv::app::commands
