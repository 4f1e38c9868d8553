// A journal that tells whether anything was dispatched through it: every
// call goes on to the journal it wraps, and a dispatch it wrote is noted.
// The host journals a model request before the request leaves, so a call
// that noted none sent nothing (a cancellation can stop a core before its
// request goes out). Made per call by the caller that asks; any thread.
#pragma once

#include <atomic>
#include <memory>

#include "mail-ai/corehost/journal.h"

namespace kiv::ai {

class DispatchWatch final : public ExecutionJournal {
 public:
  explicit DispatchWatch(std::shared_ptr<ExecutionJournal> inner) : inner_(std::move(inner)) {}

  // Whether a dispatch was written through this journal.
  bool dispatched() const { return dispatched_.load(); }

  std::expected<void, std::string> begin_dispatch(FactRecord record) override;
  std::expected<void, std::string> record_outcome(FactRecord record) override;
  std::expected<void, std::string> record_outcome_unsynced(FactRecord record) override;
  std::expected<void, std::string> settle() override;
  std::expected<std::vector<FactRecord>, std::string> list_facts(
      std::string_view principal, std::string_view resource) override;
  std::optional<FactRecord> read_fact(std::string_view principal, std::string_view resource,
                                      std::string_view request_ref) override;
  std::expected<std::optional<FactRecord>, std::string> find_fact(
      std::string_view principal, std::string_view resource, std::string_view request_ref) override;
  std::expected<void, std::string> record_reconciliation(const FactRecord& listed,
                                                         json::Value reconciliation) override;
  std::expected<std::vector<bool>, std::string> begin_dispatches(
      std::vector<FactRecord> records) override;
  std::expected<std::size_t, std::string> withdraw_claims(std::vector<FactRecord> records) override;
  std::expected<void, std::string> record_outcomes(std::vector<FactRecord> records) override;

 private:
  std::shared_ptr<ExecutionJournal> inner_;
  std::atomic<bool> dispatched_{false};
};

}  // namespace kiv::ai
