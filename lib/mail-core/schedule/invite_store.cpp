// The invitations of a message written to the store; apart from the
// reading in invite.cpp, which needs no store.
#include "mail-core/schedule/invite.h"

namespace kiv::mail {

store::Result<uint32_t> parse_ics_invite(const store::MailStore& store, std::string_view message_id,
                                         std::string_view raw, int64_t now, std::string_view zone) {
  uint32_t stored = 0;
  for (const std::string& text : calendar_part_texts(raw)) {
    for (const PendingEvent& pending : read_vevents(text)) {
      auto event = invite_event(pending, message_id, now, zone);
      if (!event) continue;
      // The sender picks the id: it must not take over the user's event.
      auto existing = store::store_get_calendar_event(store, event->id);
      if (!existing) return std::unexpected(std::move(existing.error()));
      if (*existing && (*existing)->source != "ics") continue;
      if (auto written = store::store_upsert_calendar_event(store, *event); !written) {
        return std::unexpected(std::move(written.error()));
      }
      ++stored;
    }
  }
  return stored;
}

}  // namespace kiv::mail
