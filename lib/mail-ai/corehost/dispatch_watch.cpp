/*
 * Wraps another journal and raises one flag when a dispatch write succeeds through it. Only
 * begin_dispatch and begin_dispatches touch the flag, after the inner journal has answered; the
 * other overrides just forward. Nothing here clears it, so dispatched() stays true once set.
 */
#include "mail-ai/corehost/dispatch_watch.h"

#include <algorithm>
#include <utility>

namespace kiv::ai {

std::expected<void, std::string> DispatchWatch::begin_dispatch(FactRecord record) {
  auto begun = inner_->begin_dispatch(std::move(record));
  // A refused or failed write leaves the flag as it was.
  if (begun) dispatched_ = true;
  return begun;
}

std::expected<void, std::string> DispatchWatch::record_outcome(FactRecord record) {
  return inner_->record_outcome(std::move(record));
}

// The base version would call record_outcome and so bypass the inner journal's own unsynced write.
std::expected<void, std::string> DispatchWatch::record_outcome_unsynced(FactRecord record) {
  return inner_->record_outcome_unsynced(std::move(record));
}

// The base version does nothing and reports success, which would leave the inner journal's
// unsynced outcomes unsettled.
std::expected<void, std::string> DispatchWatch::settle() { return inner_->settle(); }

std::expected<std::vector<FactRecord>, std::string> DispatchWatch::list_facts(
    std::string_view principal, std::string_view resource) {
  return inner_->list_facts(principal, resource);
}

std::optional<FactRecord> DispatchWatch::read_fact(std::string_view principal,
                                                   std::string_view resource,
                                                   std::string_view request_ref) {
  return inner_->read_fact(principal, resource, request_ref);
}

std::expected<std::optional<FactRecord>, std::string> DispatchWatch::find_fact(
    std::string_view principal, std::string_view resource, std::string_view request_ref) {
  return inner_->find_fact(principal, resource, request_ref);
}

// The base version reads and writes in two calls; forwarding keeps the single transaction an inner
// journal may use.
std::expected<void, std::string> DispatchWatch::record_reconciliation(const FactRecord& listed,
                                                                      json::Value reconciliation) {
  return inner_->record_reconciliation(listed, std::move(reconciliation));
}

std::expected<std::vector<bool>, std::string> DispatchWatch::begin_dispatches(
    std::vector<FactRecord> records) {
  auto written = inner_->begin_dispatches(std::move(records));
  // One stored record is enough: {false, true} raises the flag, while {false, false} or an empty
  // list does not.
  if (written && std::ranges::find(*written, true) != written->end()) dispatched_ = true;
  return written;
}

// Withdrawing claims does not lower the flag, even when every claim is deleted.
std::expected<std::size_t, std::string> DispatchWatch::withdraw_claims(
    std::vector<FactRecord> records) {
  return inner_->withdraw_claims(std::move(records));
}

std::expected<void, std::string> DispatchWatch::record_outcomes(std::vector<FactRecord> records) {
  return inner_->record_outcomes(std::move(records));
}

}  // namespace kiv::ai
