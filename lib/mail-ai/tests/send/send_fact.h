// A delivery fact of an AI draft as the send tests journal it.
#pragma once

#include <string>

#include "mail-ai/corehost/journal.h"

namespace kiv::ai::testing {

inline FactRecord delivery_fact(std::string reference, std::string kind, std::string principal,
                                std::string resource, FactState state) {
  FactRecord f;
  f.request_ref = std::move(reference);
  f.kind = std::move(kind);
  f.principal = std::move(principal);
  f.environment = "production";
  f.resource = std::move(resource);
  f.epoch = 1;
  f.operation = "send_draft";
  f.session_id = "u-1";
  f.request_hash = "h";
  f.idempotency_uuid = "d";
  f.effect_id = "<" + f.request_ref + "@kiv.local>";
  f.state = state;
  return f;
}

}  // namespace kiv::ai::testing
