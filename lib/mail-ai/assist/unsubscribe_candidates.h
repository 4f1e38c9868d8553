// The bulk senders worth an unsubscribe offer: newsletter or promotion
// mail with an unsubscribe header and at least three unread messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mail-core/store/labels.h"

namespace kiv::ai {

struct UnsubscribeCandidate {
  std::string fromAddr;
  std::uint32_t unread = 0;
  store::MessageClass messageClass = store::MessageClass::important;
  bool hasUnsubscribe = false;

  bool operator==(const UnsubscribeCandidate&) const = default;
};

// The qualifying rows, addresses as given, most unread first, ties in byte
// order of the address.
std::vector<UnsubscribeCandidate> select_unsubscribe_candidates(
    std::vector<UnsubscribeCandidate> rows);

}  // namespace kiv::ai
