/*
 * Filters sender rows down to unread bulk mail that offers an unsubscribe and orders them for
 * display, moving the kept rows out of the list it was given.
 */
#include "mail-ai/assist/unsubscribe_candidates.h"

#include <algorithm>

#include "base/text.h"

namespace kiv::ai {

std::vector<UnsubscribeCandidate> select_unsubscribe_candidates(
    std::vector<UnsubscribeCandidate> rows) {
  std::vector<UnsubscribeCandidate> kept;
  for (UnsubscribeCandidate& row : rows) {
    const bool bulk = row.messageClass == store::MessageClass::newsletter ||
                      row.messageClass == store::MessageClass::promotion;
    if (!row.hasUnsubscribe || row.unread < 3 || !bulk || text::is_blank(row.fromAddr)) continue;
    kept.push_back(std::move(row));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const UnsubscribeCandidate& a, const UnsubscribeCandidate& b) {
                     // Rows (5, "b"), (5, "a"), (9, "z") come out as z, a, b. Rows equal in both
                     // fields keep their input order because the sort is stable.
                     if (a.unread != b.unread) return a.unread > b.unread;
                     return a.fromAddr < b.fromAddr;
                   });
  return kept;
}

}  // namespace kiv::ai
